#include "amf/oAmfObject.h"

#include "amf/uAmfData.h"

namespace zavrin {

void oAmfObject::WriteAmfBody(koStream& stream) {
    WriteNamedMembers(stream, Items);
}

void oAmfObject::ReadAmfBody(koStream& stream) {
    AmfNestingGuard nesting;
    ReadNamedMembers(stream, Items);
}

}  // namespace zavrin
