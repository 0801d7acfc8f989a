#pragma once
// The optional extra-data block of an object: a byte array of at most 65535 bytes with a
// 1-based position.
#include <cstdint>
#include <vector>

namespace zavrin {

class koExtraData {
public:
    void SetLength(uint16_t n);  // keeps the first min(old, n) bytes; position unchanged
    void SetPosition(uint16_t n);  // 1..length + 1, else "Error 1003"
    void Clear() { SetLength(0); }
    void Done() { Clear(); }

    uint16_t Length() const { return static_cast<uint16_t>(data.size()); }
    uint16_t Position() const { return position; }

    std::vector<uint8_t> data;
    uint16_t position = 1;
};

}  // namespace zavrin
