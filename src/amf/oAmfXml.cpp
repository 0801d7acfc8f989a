#include "amf/oAmfXml.h"

#include <cstdint>

#include "core/Platform.h"
#include "core/koStream.h"

namespace zavrin {

void oAmfXml::WriteAmfBody(koStream& stream) {
    // A stream cannot hold 4 GiB, so a longer text could never be written whole.
    if (Value.Value.size() > UINT32_MAX) throw Exception("Out of memory");
    const uint32_t length = static_cast<uint32_t>(Value.Value.size());
    stream.WriteU32BE(length);
    stream.WriteBlock(Value.Value.data(), length);
}
void oAmfXml::ReadAmfBody(koStream& stream, DecodeContext&) {
    const uint32_t length = stream.ReadU32BE();
    Value.Value = stream.ReadChars(length);
}
std::u16string oAmfXml::GetValueText() {
    return Utf8ToUtf16(Value.Value);
}

}  // namespace zavrin
