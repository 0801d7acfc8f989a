#pragma once
#include "core/ValueObject.h"

namespace zavrin {

// A byte offset in a file of any size, shown as 0x%.8X: eight hexadecimal digits below 4 GiB,
// more above. Native form: the value as 8 bytes, low byte first.
class oFlvFileOffset : public oScalarValue<oFlvFileOffset, uint64_t, 0x4014> {
  public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
