#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oUI32 : public oScalarValue<oUI32, uint32_t, 5> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
    // The bare value as 4 bytes, low byte first, without the base record.
    void WriteValue(koStream& stream) const;
    void ReadValue(koStream& stream);
};

// The same value shown as 0x%.8x.
class oUI32Hex : public oUI32 {
public:
    uint16_t TypeId() const override { return 9; }
    std::string GetText() override;
};

}  // namespace zavrin
