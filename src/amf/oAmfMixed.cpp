#include "amf/oAmfMixed.h"

#include "amf/uAmfData.h"
#include "core/koStream.h"

namespace zavrin {

void oAmfMixed::WriteAmfBody(koStream& stream) {
    stream.WriteU32BE(Items.Count());
    WriteNamedMembers(stream, Items);
}

void oAmfMixed::ReadAmfBody(koStream& stream, DecodeContext& context) {
    AmfNestingGuard nesting(context);
    stream.ReadU32BE();  // writers disagree about this count; the members themselves decide
    ReadNamedMembers(stream, Items, context);
}

}  // namespace zavrin
