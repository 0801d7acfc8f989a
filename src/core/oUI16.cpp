/*
 * Gives an unsigned 16-bit object its decimal text and native form; loading mirrors the order of
 * saving.
 */
#include "core/oUI16.h"

#include "core/koStream.h"

namespace zavrin {

std::string oUI16::GetText() { return std::to_string(Value); }
void oUI16::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteU16LE(Value);
}
void oUI16::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadU16LE();
}

}  // namespace zavrin
