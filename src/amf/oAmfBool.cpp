/*
 * Keeps a boolean's byte unchanged through AMF reading and writing, while the native form reduces
 * it to true or false.
 */
#include "amf/oAmfBool.h"

#include "core/Platform.h"
#include "core/Texts.h"
#include "core/koStream.h"

namespace zavrin {

std::string oLogicalByte::GetText() {
    return Value ? texts::True : texts::False;
}
void oLogicalByte::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    // A byte of 2 is saved as FF and loads as 1, so only the AMF form keeps it.
    stream.WriteByte(Value ? 0xFF : 0x00);
}
void oLogicalByte::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadByte() != 0 ? 1 : 0;
}

void oAmfBool::WriteAmfBody(koStream& stream) {
    stream.WriteByte(Value.Value);
}
void oAmfBool::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = stream.ReadByte();
}
std::u16string oAmfBool::GetValueText() {
    switch (Value.Value) {
        case 0:
            return Utf8ToUtf16(texts::False);
        case 1:
            return Utf8ToUtf16(texts::True);
        default:
            // A 2 has no text here, though oLogicalByte::GetText calls it true.
            return std::u16string();
    }
}

}  // namespace zavrin
