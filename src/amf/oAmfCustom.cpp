#include "amf/oAmfCustom.h"

#include "amf/uAmfData.h"
#include "core/Platform.h"

namespace zavrin {

void oAmfCustom::WriteAmfBody(koStream& stream) {
    WriteAmfShortString(stream, ClassName.Value);
    WriteNamedMembers(stream, Items);
}

void oAmfCustom::ReadAmfBody(koStream& stream) {
    AmfNestingGuard nesting;
    ClassName.Value = ReadAmfShortString(stream);
    ReadNamedMembers(stream, Items);
}

std::u16string oAmfCustom::GetValueText() {
    return Utf8ToUtf16(ClassName.Value);
}

}  // namespace zavrin
