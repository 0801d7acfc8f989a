/*
 * Declares a four-channel colour object that is separate from oRGB, not derived from it.
 */
#pragma once
#include "core/oBase.h"

namespace zavrin {

class oRGBA : public oBase {
public:
    // Same values as Clear sets, so plain construction also gives opaque black.
    uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 255;

    uint16_t TypeId() const override { return 0x0B; }
    std::string GetText() override;
    void Clear() override;  // opaque black
    void CopyTo(oBase& destination) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
