/*
 * Gives an unsigned 8-bit object its text and streams its byte with or without the base record.
 */
#include "core/oUI8.h"

#include "core/koStream.h"

namespace zavrin {

// The byte is promoted to int, so 65 gives "65", not a letter.
std::string oUI8::GetText() { return std::to_string(Value); }
void oUI8::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteByte(Value);
}
void oUI8::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadByte();
}
void oUI8::WriteValue(koStream& stream) const { stream.WriteByte(Value); }
void oUI8::ReadValue(koStream& stream) { Value = stream.ReadByte(); }

}  // namespace zavrin
