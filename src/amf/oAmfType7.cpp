#include "amf/oAmfType7.h"

#include "core/Platform.h"
#include "core/koStream.h"

namespace zavrin {

// Negative values keep their bits through the unsigned cast: -2 is written as FF FE, and the cast
// when reading restores it.
void oAmfType7::WriteAmfBody(koStream& stream) {
    stream.WriteU16BE(static_cast<uint16_t>(Value.Value));
}
void oAmfType7::ReadAmfBody(koStream& stream, DecodeContext&) {
    Value.Value = static_cast<int16_t>(stream.ReadU16BE());
}
std::u16string oAmfType7::GetValueText() {
    return Utf8ToUtf16(std::to_string(Value.Value));
}

}  // namespace zavrin
