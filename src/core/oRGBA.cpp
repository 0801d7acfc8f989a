/*
 * Shows, clears, copies and streams a colour with an alpha channel, stored after the base record
 * as four bytes, Alpha last.
 */
#include "core/oRGBA.h"

#include <cstdio>

#include "core/koStream.h"

namespace zavrin {

std::string oRGBA::GetText() {
    // The text takes 16 characters and a terminator, so a 16-byte buffer would cut its last digit.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "#%.2X%.2X%.2X Alpha:%.2X", Red, Green, Blue, Alpha);
    return buffer;
}
void oRGBA::Clear() {
    oBase::Clear();
    Red = Green = Blue = 0;
    // Zero here would make each newly created object transparent, since Create runs Clear.
    Alpha = 255;
}
void oRGBA::CopyTo(oBase& destination) {
    oBase::CopyTo(destination);
    auto& d = CopyTarget<oRGBA>(destination);
    d.Red = Red, d.Green = Green, d.Blue = Blue, d.Alpha = Alpha;
}
void oRGBA::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    const uint8_t b[4] = {Red, Green, Blue, Alpha};
    stream.WriteBlock(b, 4);
}
void oRGBA::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Red = stream.ReadByte();
    Green = stream.ReadByte();
    Blue = stream.ReadByte();
    Alpha = stream.ReadByte();
}

}  // namespace zavrin
