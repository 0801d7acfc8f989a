/*
 * Stores a string's bytes as read and decodes them only for display, so invalid UTF-8 is still
 * written back.
 */
#include "amf/oAmfString.h"

#include "core/Platform.h"

namespace zavrin {

void oAmfString::WriteAmfBody(koStream& stream) {
    WriteAmfShortString(stream, Value.Value);
}
void oAmfString::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = ReadAmfShortString(stream);
}
std::u16string oAmfString::GetValueText() {
    return Utf8ToUtf16(Value.Value);
}

}  // namespace zavrin
