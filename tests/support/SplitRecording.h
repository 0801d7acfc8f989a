#pragma once
// Recordings whose codec configuration changes at a reconnect, for the tests of --split: stretches
// of H.264 pictures (a real parameter set of the stretch's picture size) and AAC sound, each
// opening with the sequence headers the recorder sent again, their times going on without a jump.
#include <cstdint>
#include <vector>

#include "support/RecordingBuilder.h"

namespace zavrin::test {

// An H.264 sequence parameter set (baseline, frame pictures, no cropping) of width x height, both
// multiples of 16, with its emulation prevention bytes.
inline std::vector<uint8_t> BaselineSps(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bits;
    const auto put = [&](uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bits.push_back(static_cast<uint8_t>((v >> i) & 1));
    };
    const auto ue = [&](uint64_t v) {
        unsigned len = 0;
        while (((v + 1) >> len) > 1) ++len;
        put(0, len);
        put(v + 1, len + 1);
    };
    put(0x67, 8);
    put(66, 8);  // profile
    put(0, 8);
    put(30, 8);  // level
    ue(0);       // parameter set id
    ue(0);       // frame numbers of 4 bits
    ue(2);       // picture order from the frame numbers
    ue(1);       // one reference frame
    put(0, 1);
    ue(width / 16 - 1);
    ue(height / 16 - 1);
    put(1, 1);  // frame pictures only
    put(1, 1);
    put(0, 1);  // no cropping
    put(0, 1);  // no VUI
    put(1, 1);  // the stop bit
    while (bits.size() % 8) bits.push_back(0);
    std::vector<uint8_t> bytes;
    int zeros = 0;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>(b << 1 | bits[i + j]);
        if (zeros >= 2 && b <= 3) {
            bytes.push_back(3);
            zeros = 0;
        }
        bytes.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return bytes;
}

inline TagSpec AvcSequenceHeader(uint32_t time, uint32_t width, uint32_t height) {
    const std::vector<uint8_t> sps = BaselineSps(width, height);
    Bytes b = Bytes::Hex("17 00 00 00 00 01 42 00 1E FF E1");
    b.U16BE(static_cast<uint16_t>(sps.size()));
    for (uint8_t v : sps) b.U8(v);
    b.Append(Bytes::Hex("01 00 04 68 CE 38 80"));
    return {9, time, b};
}

// The AudioSpecificConfig of AAC LC, stereo, at 44.1 kHz or 48 kHz.
inline TagSpec AacSequenceHeader(uint32_t time, uint32_t rate) {
    return {8, time, rate == 48000 ? Bytes::Hex("AF 00 11 90") : Bytes::Hex("AF 00 12 10")};
}

// One stretch of a recording: from start on, a picture every 40 ms (a keyframe every fifth) and
// an AAC frame every 23 ms from 10 ms after start, in time order, after the headers the recorder
// sent for it (either may be left out: a track that goes on without one).
struct SplitStretch {
    uint32_t start = 0;
    uint32_t pictures = 10;
    uint32_t width = 640, height = 368;
    uint32_t rate = 44100;
    bool videoHeader = true, audioHeader = true;
    uint8_t seed = 0;  // the payloads' first seed: the same stretch recorded elsewhere holds the same bytes
};

inline std::vector<TagSpec> SplitRecording(const std::vector<SplitStretch>& stretches) {
    std::vector<TagSpec> tags;
    for (const SplitStretch& s : stretches) {
        uint8_t seed = s.seed;
        if (s.audioHeader) tags.push_back(AacSequenceHeader(s.start, s.rate));
        if (s.videoHeader) tags.push_back(AvcSequenceHeader(s.start, s.width, s.height));
        uint32_t sound = s.start + 10;
        for (uint32_t p = 0; p < s.pictures; ++p) {
            const uint32_t t = s.start + 40 * p;
            const bool key = p % 5 == 0;
            tags.push_back(
                {9, t, Bytes().U8(key ? 0x17 : 0x27).U8(1).U24BE(0).Append(Filler(0x65, 24, ++seed))});
            for (; sound < t + 40; sound += 23)
                tags.push_back({8, sound, Bytes::Hex("AF 01").Append(Filler(0x21, 14, ++seed))});
        }
    }
    return tags;
}

// The time right after a stretch: where the next one goes on without a jump.
inline uint32_t After(const SplitStretch& s) {
    return s.start + 40 * s.pictures;
}

}  // namespace zavrin::test
