#pragma once
// An independent walk over the bytes of an FLV file: where each tag stands, found without the
// library's reader, so that tests can check what the reader and the writer did.
#include <cstdint>
#include <string>
#include <vector>

namespace zavrin::test {

// One tag of a written file, found by walking its bytes (not through the library's reader).
struct WrittenTag {
    uint8_t type;
    uint64_t offset;   // of the tag header
    uint32_t size;     // header and payload
    uint32_t trailer;  // the previous-tag size that follows it
};

struct WrittenFile {
    uint64_t headerBytes = 0;  // header with its extra bytes and the first previous-tag size
    std::vector<WrittenTag> tags;
    bool complete = false;  // the walk ended exactly at the end of the file
    // Sum of size + 4 over the tags of one type.
    uint64_t Bytes(uint8_t type) const {
        uint64_t sum = 0;
        for (const auto& tag : tags)
            if (tag.type == type) sum += tag.size + 4;
        return sum;
    }
};

inline WrittenFile WalkFlv(const std::string& bytes) {
    WrittenFile out;
    const auto byte = [&bytes](uint64_t at) -> uint32_t { return static_cast<unsigned char>(bytes[at]); };
    const auto be = [&byte](uint64_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | byte(at + i);
        return v;
    };
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return out;
    out.headerBytes = be(5, 4) + 4;
    uint64_t at = out.headerBytes;
    while (at + 11 <= bytes.size()) {
        const uint32_t size = 11 + be(at + 1, 3);
        if (at + size + 4 > bytes.size()) return out;
        out.tags.push_back({static_cast<uint8_t>(byte(at)), at, size, be(at + size, 4)});
        at += size + 4;
    }
    out.complete = at == bytes.size();
    return out;
}

}  // namespace zavrin::test
