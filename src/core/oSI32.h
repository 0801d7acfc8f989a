/*
 * Declares a signed 32-bit value object that adds text and streaming to the oScalarValue base.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oSI32 : public oScalarValue<oSI32, int32_t, 0x12> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
