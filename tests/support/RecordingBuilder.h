#pragma once
// A small recording built in code, for the tests of the repair: a script tag, then video and audio
// tags in turn at steady intervals, and a walk over a written file's tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/ByteBuilder.h"

namespace zavrin::test {

struct TagSpec {
    uint8_t type;
    uint32_t time;
    Bytes payload;
};

inline bool operator==(const TagSpec& a, const TagSpec& b) {
    return a.type == b.type && a.time == b.time && a.payload.data == b.payload.data;
}

inline std::ostream& operator<<(std::ostream& os, const TagSpec& t) {
    return os << "{type " << int(t.type) << ", time " << t.time << ", " << t.payload.size() << " bytes}";
}

// Payload bytes with no zero and no tag type byte: only what a case plants looks like a tag.
inline Bytes Filler(uint8_t lead, size_t n, uint8_t seed) {
    Bytes b;
    b.U8(lead);
    for (size_t i = 1; i < n; ++i) b.U8(static_cast<uint8_t>(0x30 + (i * 7 + seed) % 64));
    return b;
}

// A script tag, then video (codec 2, every 40 ms) and MP3 audio (every 40 ms, 20 ms after each
// picture) in turn: each track at a steady interval, so that the tags a region took can be counted
// from the times around it.
inline std::vector<TagSpec> Recording(size_t media = 24) {
    // The script tag is no onMetaData: a run of the program adds its own in front.
    std::vector<TagSpec> tags{{18, 0, Bytes().AmfString("onTextData").U8(5)}};
    for (size_t i = 0; i < media; ++i) {
        const uint32_t frame = static_cast<uint32_t>(i / 2);
        if (i % 2 == 0)
            tags.push_back(
                {9, 40 * frame, Filler(frame % 5 == 0 ? 0x12 : 0x22, 50 + i * 3 % 23, uint8_t(i))});
        else
            tags.push_back({8, 40 * frame + 20, Filler(0x2E, 20 + i % 7, uint8_t(i))});
    }
    return tags;
}

inline Bytes FileOf(const std::vector<TagSpec>& tags) {
    Bytes b;
    b.FlvHeader(0x05).U32BE(0);
    for (const TagSpec& t : tags)
        b.FlvTag(t.type, t.time, t.payload, static_cast<uint8_t>(t.time >> 24))
            .U32BE(static_cast<uint32_t>(11 + t.payload.size()));
    return b;
}

// File offsets of each tag's type byte, and of the end of the file's bytes of each tag (after the
// previous-tag size that follows it).
inline std::vector<size_t> Starts(const std::vector<TagSpec>& tags) {
    std::vector<size_t> at;
    size_t offset = 13;
    for (const TagSpec& t : tags) {
        at.push_back(offset);
        offset += 11 + t.payload.size() + 4;
    }
    at.push_back(offset);  // one past the last: the file's length
    return at;
}

// A written file with its metadatadate (the time of the run: an eight-byte number and a two-byte
// zone) zeroed, for comparing the outputs of two runs.
inline std::string WithoutDate(std::string flv) {
    const std::string key = std::string("\x00\x0cmetadatadate\x0b", 15);
    const size_t at = flv.find(key);
    if (at != std::string::npos && at + key.size() + 10 <= flv.size())
        flv.replace(at + key.size(), 10, std::string(10, '\0'));
    return flv;
}

inline uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The tags of a written file, checked on the way: every previous-tag size is that of the tag
// before (0 before the first).
inline std::vector<TagSpec> TagsOf(const std::vector<uint8_t>& file) {
    std::vector<TagSpec> tags;
    EXPECT_GE(file.size(), 13u);
    size_t at = 9;
    uint32_t size = 0;
    while (at + 4 < file.size()) {
        EXPECT_EQ(U32At(file, at), size) << "at " << at;
        const uint32_t n = U32At(file, at + 4) & 0xFFFFFF;
        TagSpec t{file[at + 4], (U32At(file, at + 8) >> 8) | uint32_t{file[at + 11]} << 24, {}};
        t.payload.data.assign(file.begin() + long(at + 15), file.begin() + long(at + 15 + n));
        tags.push_back(t);
        size = 11 + n;
        at += 15 + n;
    }
    EXPECT_EQ(at + 4, file.size());
    return tags;
}

}  // namespace zavrin::test
