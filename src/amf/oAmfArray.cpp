#include "amf/oAmfArray.h"

#include "amf/uAmfData.h"
#include "core/koStream.h"

namespace zavrin {

void oAmfArray::WriteAmfBody(koStream& stream) {
    const uint32_t n = Items.Count();
    stream.WriteU32BE(n);
    for (uint32_t i = 1; i <= n; ++i) AmfItem(Items, i).WriteAmf(stream, false);
}

// The count comes from the file: nothing is reserved by it. Every element takes at least its
// marker byte, so a count the data cannot hold runs out of data and fails.
void oAmfArray::ReadAmfBody(koStream& stream, DecodeContext& context) {
    AmfNestingGuard nesting(context);
    const uint32_t n = stream.ReadU32BE();
    for (uint32_t i = 0; i < n; ++i) ReadUnnamedValue(stream, Items, context);
}

}  // namespace zavrin
