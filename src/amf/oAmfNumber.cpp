/*
 * Moves a number between its eight-byte AMF form and a double, and formats it for display without
 * changing the stored value.
 */
#include "amf/oAmfNumber.h"

#include "core/FloatText.h"
#include "core/Platform.h"
#include "core/koStream.h"

namespace zavrin {

void oAmfNumber::WriteAmfBody(koStream& stream) {
    stream.WriteFP64BE(Value.Value);
}
void oAmfNumber::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = stream.ReadFP64BE();
}
std::u16string oAmfNumber::GetValueText() {
    return Utf8ToUtf16(FloatToText(Value.Value));
}

}  // namespace zavrin
