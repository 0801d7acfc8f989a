#pragma once
// The tag writer the generated benchmark inputs share: one FLV tag and its previous-tag size.
#include <cstdint>
#include <vector>

#include "core/koStream.h"

namespace zavrin::bench {

//   type u8, payload length u24 BE, time u24 BE + its upper byte, stream id u24, payload,
//   previous-tag size u32 BE
inline void Tag(koStream& out, uint8_t type, uint32_t time, const std::vector<uint8_t>& payload) {
    out.WriteByte(type);
    out.WriteU24BE(static_cast<uint32_t>(payload.size()));
    out.WriteU24BE(time & 0xFFFFFF);
    out.WriteByte(static_cast<uint8_t>(time >> 24));
    out.WriteU24BE(0);
    out.WriteBlock(payload.data(), static_cast<uint32_t>(payload.size()));
    out.WriteU32BE(static_cast<uint32_t>(11 + payload.size()));
}

}  // namespace zavrin::bench
