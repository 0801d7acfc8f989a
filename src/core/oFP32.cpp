/*
 * Gives a float object its text and its native form, the base record followed by the value;
 * widening to double for the text is exact.
 */
#include "core/oFP32.h"

#include "core/FloatText.h"
#include "core/koStream.h"

namespace zavrin {

std::string oFP32::GetText() { return FloatToText(static_cast<double>(Value)); }
void oFP32::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteFP32LE(Value);
}
void oFP32::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadFP32LE();
}

}  // namespace zavrin
