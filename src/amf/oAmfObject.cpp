/*
 * Reads and writes an object as named members.
 */
#include "amf/oAmfObject.h"

#include "amf/uAmfData.h"

namespace zavrin {

void oAmfObject::WriteAmfBody(koStream& stream) {
    WriteNamedMembers(stream, Items);
}

void oAmfObject::ReadAmfBody(koStream& stream, DecodeContext& context) {
    // Bounds the recursion, since members may be objects themselves.
    AmfNestingGuard nesting(context);
    ReadNamedMembers(stream, Items, context);
}

}  // namespace zavrin
