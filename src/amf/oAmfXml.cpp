/*
 * Keeps the XML as raw bytes without parsing it; the encoding matters only for the display text.
 */
#include "amf/oAmfXml.h"

#include "core/Platform.h"

namespace zavrin {

void oAmfXml::WriteAmfBody(koStream& stream) {
    WriteAmfLongString(stream, Value.Value);
}
void oAmfXml::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = ReadAmfLongString(stream);
}
std::u16string oAmfXml::GetValueText() {
    return Utf8ToUtf16(Value.Value);
}

}  // namespace zavrin
