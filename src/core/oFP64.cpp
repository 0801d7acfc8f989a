/*
 * Gives a double object its text and native form.
 */
#include "core/oFP64.h"

#include "core/FloatText.h"
#include "core/koStream.h"

namespace zavrin {

std::string oFP64::GetText() { return FloatToText(Value); }
void oFP64::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    // Must stay paired with ReadFP64Swapped below; changing one alone would garble stored values.
    stream.WriteFP64Swapped(Value);
}
void oFP64::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadFP64Swapped();
}

}  // namespace zavrin
