#include "core/oStringZ.h"

#include "core/koStream.h"

namespace zavrin {

void oStringZ::Done() {
    std::string().swap(Value);
    oBase::Done();
}
// The native form ends at the first 0 byte, so a string with an inner 0 comes back cut there.
void oStringZ::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteStringZ(Value);
}
void oStringZ::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadStringZ();
}

}  // namespace zavrin
