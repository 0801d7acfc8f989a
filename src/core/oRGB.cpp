/*
 * Shows, clears, copies and streams a three-channel colour; each operation except the text runs
 * the oBase part first.
 */
#include "core/oRGB.h"

#include <cstdio>

#include "core/koStream.h"

namespace zavrin {

std::string oRGB::GetText() {
    char buffer[16];
    // Each channel takes two digits, so 255, 128, 0 gives "#FF8000".
    std::snprintf(buffer, sizeof buffer, "#%.2X%.2X%.2X", Red, Green, Blue);
    return buffer;
}
void oRGB::Clear() {
    oBase::Clear();
    Red = Green = Blue = 0;
}
void oRGB::CopyTo(oBase& destination) {
    oBase::CopyTo(destination);
    auto& d = CopyTarget<oRGB>(destination);
    d.Red = Red, d.Green = Green, d.Blue = Blue;
}
void oRGB::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    // LoadFromStream reads single bytes in this same order; change both together.
    const uint8_t b[3] = {Red, Green, Blue};
    stream.WriteBlock(b, 3);
}
void oRGB::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Red = stream.ReadByte();
    Green = stream.ReadByte();
    Blue = stream.ReadByte();
}

}  // namespace zavrin
