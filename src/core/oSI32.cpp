/*
 * Gives a signed 32-bit object its decimal text and its native form, the value following the base
 * record.
 */
#include "core/oSI32.h"

#include "core/koStream.h"

namespace zavrin {

std::string oSI32::GetText() { return std::to_string(Value); }
void oSI32::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteI32LE(Value);
}
void oSI32::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadI32LE();
}

}  // namespace zavrin
