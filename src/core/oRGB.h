/*
 * Declares a colour of three 8-bit channels, derived straight from oBase and so bringing its own
 * Clear and CopyTo.
 */
#pragma once
#include "core/oBase.h"

namespace zavrin {

class oRGB : public oBase {
public:
    uint8_t Red = 0, Green = 0, Blue = 0;

    uint16_t TypeId() const override { return 0x0A; }
    std::string GetText() override;
    void Clear() override;
    void CopyTo(oBase& destination) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
