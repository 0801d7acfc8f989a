/*
 * Gives a signed 16-bit object its text and native form.
 */
#include "core/oSI16.h"

#include "core/koStream.h"

namespace zavrin {

std::string oSI16::GetText() { return std::to_string(Value); }
void oSI16::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    // The bits pass unchanged: -2 is written as 0xFFFE and cast back on loading.
    stream.WriteU16LE(static_cast<uint16_t>(Value));
}
void oSI16::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = static_cast<int16_t>(stream.ReadU16LE());
}

}  // namespace zavrin
