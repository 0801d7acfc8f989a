/*
 * Reads and writes a typed object as its class name followed by its named members.
 */
#include "amf/oAmfCustom.h"

#include "amf/uAmfData.h"
#include "core/Platform.h"

namespace zavrin {

void oAmfCustom::WriteAmfBody(koStream& stream) {
    WriteAmfShortString(stream, ClassName.Value);
    WriteNamedMembers(stream, Items);
}

void oAmfCustom::ReadAmfBody(koStream& stream, DecodeContext& context) {
    // Taken before any read; its destructor gives the level back even when a member throws.
    AmfNestingGuard nesting(context);
    ClassName.Value = ReadAmfShortString(stream);
    ReadNamedMembers(stream, Items, context);
}

std::u16string oAmfCustom::GetValueText() {
    return Utf8ToUtf16(ClassName.Value);
}

}  // namespace zavrin
