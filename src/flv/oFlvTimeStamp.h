#pragma once
#include "core/ValueObject.h"

namespace zavrin {

// A tag's time in milliseconds. The FLV form read and written here is the 24-bit field of the tag
// header; the tag itself adds the upper eight bits from the byte that follows it.
class oFlvTimeStamp : public oScalarValue<oFlvTimeStamp, uint32_t, 0x4001> {
  public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;

    // Value := the next three bytes, big-endian.
    void ReadFlv(koStream& stream);
    // Bits 23-0 of Value as three bytes, big-endian.
    void WriteFlv(koStream& stream) const;
};

}  // namespace zavrin
