/*
 * Moves the text as raw bytes and decodes it only for display, so invalid UTF-8 is still written
 * back unchanged.
 */
#include "amf/oAmfLongString.h"

#include "core/Platform.h"

namespace zavrin {

void oAmfLongString::WriteAmfBody(koStream& stream) {
    WriteAmfLongString(stream, Value.Value);
}
void oAmfLongString::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = ReadAmfLongString(stream);
}
std::u16string oAmfLongString::GetValueText() {
    return Utf8ToUtf16(Value.Value);
}

}  // namespace zavrin
