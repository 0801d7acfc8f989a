/*
 * Shows a 64-bit file offset as hexadecimal text and stores it after the base record as two 32-bit
 * halves, in an order that saving and loading must share.
 */
#include "flv/oFlvFileOffset.h"

#include <cinttypes>
#include <cstdio>

#include "core/koStream.h"

namespace zavrin {

std::string oFlvFileOffset::GetText() {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%.8" PRIX64, Value);
    return buffer;
}

void oFlvFileOffset::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    // 0x123456789 is written as 0x23456789, then 0x1.
    stream.WriteU32LE(static_cast<uint32_t>(Value));
    stream.WriteU32LE(static_cast<uint32_t>(Value >> 32));
}

void oFlvFileOffset::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    const uint64_t low = stream.ReadU32LE();
    Value = low | static_cast<uint64_t>(stream.ReadU32LE()) << 32;
}

}  // namespace zavrin
