/*
 * Gives a boolean object its text and its one-byte native form after the base record.
 */
#include "core/oLogical.h"

#include "core/Texts.h"
#include "core/koStream.h"

namespace zavrin {

std::string oLogical::GetText() { return Value ? texts::True : texts::False; }
void oLogical::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteByte(Value ? 0xFF : 0x00);
}
void oLogical::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    // Any nonzero byte loads as true, so 0x01 is saved again as 0xFF.
    Value = stream.ReadByte() != 0;
}

}  // namespace zavrin
