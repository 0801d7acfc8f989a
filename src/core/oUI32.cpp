/*
 * Gives unsigned 32-bit objects their decimal or hexadecimal text, and streams the value with or
 * without the base record.
 */
#include "core/oUI32.h"

#include <cstdio>

#include "core/koStream.h"

namespace zavrin {

std::string oUI32::GetText() { return std::to_string(Value); }
void oUI32::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteU32LE(Value);
}
void oUI32::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadU32LE();
}
void oUI32::WriteValue(koStream& stream) const { stream.WriteU32LE(Value); }
void oUI32::ReadValue(koStream& stream) { Value = stream.ReadU32LE(); }

std::string oUI32Hex::GetText() {
    char buffer[16];
    // Pads to eight digits: 255 gives "0x000000FF". Only the text differs from oUI32; the stream
    // form is inherited.
    std::snprintf(buffer, sizeof buffer, "0x%.8X", Value);
    return buffer;
}

}  // namespace zavrin
