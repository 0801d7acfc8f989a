/*
 * Builds byte sequences for tests by appending to one vector, so the order of the chained calls is
 * the order of the bytes. Larger pieces such as AMF values and FLV tags are made from the smaller
 * integer and text appenders. Free functions turn the result into a stream for the library to
 * read, and turn streams or vectors back into bytes or hex text for comparison.
 */
#pragma once
// A tiny builder for byte fixtures: FLV headers and tags, AMF0 values, raw hex.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/koStream.h"

namespace zavrin::test {

class Bytes {
public:
    Bytes() = default;
    // "46 4C 56 01" -> bytes; blanks are ignored.
    static Bytes Hex(const std::string& hex) {
        Bytes b;
        // Holds the high digit until its partner comes; -1 means none is waiting, as 0 is a valid
        // digit.
        int nibble = -1;
        for (char c : hex) {
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                continue;
            if (nibble < 0) {
                nibble = v;
            } else {
                // For "4C" the waiting 4 becomes 0x40 and the 12 fills the low half, giving 0x4C.
                // A last digit without a partner adds no byte.
                b.data.push_back(static_cast<uint8_t>(nibble << 4 | v));
                nibble = -1;
            }
        }
        return b;
    }
    Bytes& U8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    Bytes& U16BE(uint16_t v) { return U8(v >> 8).U8(static_cast<uint8_t>(v)); }
    // Bits 31-24 are dropped: 0x01234567 gives 23 45 67.
    Bytes& U24BE(uint32_t v) { return U8(static_cast<uint8_t>(v >> 16)).U16BE(static_cast<uint16_t>(v)); }
    Bytes& U32BE(uint32_t v) { return U16BE(static_cast<uint16_t>(v >> 16)).U16BE(static_cast<uint16_t>(v)); }
    Bytes& U32LE(uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& F64BE(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        // Shifting from the top byte down gives big-endian output on any host: 1.0 becomes 3F F0
        // and six zero bytes.
        for (int i = 7; i >= 0; --i) U8(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    Bytes& Raw(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& Append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
    Bytes& Fill(size_t n, uint8_t v = 0) {
        data.insert(data.end(), n, v);
        return *this;
    }
    // AMF0 pieces
    Bytes& AmfName(const std::string& s) { return U16BE(static_cast<uint16_t>(s.size())).Raw(s); }
    Bytes& AmfNumber(double d) { return U8(0).F64BE(d); }
    Bytes& AmfBool(uint8_t b) { return U8(1).U8(b); }
    // Marker 2, a 16-bit length, then the text without a terminator: "ab" gives 02 00 02 61 62.
    Bytes& AmfString(const std::string& s) { return U8(2).AmfName(s); }
    // An empty name (length 0) followed by the end marker 9.
    Bytes& AmfEnd() { return U8(0).U8(0).U8(9); }
    // FLV pieces: the 9-byte header plus the first previous-tag size; a tag with its header.
    Bytes& FlvHeader(uint8_t flags = 0x05, uint32_t dataOffset = 9) {
        // Appends nine bytes; TagList adds any extra header bytes and the first previous-tag size
        // after them.
        return Raw("FLV").U8(1).U8(flags).U32BE(dataOffset);
    }
    Bytes& FlvTag(uint8_t type, uint32_t timestamp, const Bytes& payload, uint8_t timestampExtended = 0) {
        // The size field counts the payload without the 11 header bytes. The size that follows a
        // tag is left to the caller.
        U8(type).U24BE(static_cast<uint32_t>(payload.data.size())).U24BE(timestamp & 0xFFFFFF);
        U8(timestampExtended).U24BE(0);
        return Append(payload);
    }

    size_t size() const { return data.size(); }
    std::string str() const { return std::string(data.begin(), data.end()); }

    std::vector<uint8_t> data;
};

// An owning stream holding a copy of the bytes, positioned at 1.
inline std::unique_ptr<koStream> StreamOf(const Bytes& b) {
    auto s = std::make_unique<koStream>();
    // An empty vector may have a null data pointer, so nothing is written then.
    if (!b.data.empty()) s->WriteBlock(b.data.data(), static_cast<uint32_t>(b.data.size()));
    s->SetPosition(1);
    return s;
}

inline std::vector<uint8_t> BytesOf(const koStream& s) {
    return std::vector<uint8_t>(s.Data(), s.Data() + s.Size());
}

inline std::string HexOf(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[v[i] >> 4]);
        out.push_back(digits[v[i] & 15]);
    }
    return out;
}

}  // namespace zavrin::test
