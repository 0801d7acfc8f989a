/*
 * Declares a signed 16-bit value object; its text and stream operations are its only own code.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oSI16 : public oScalarValue<oSI16, int16_t, 0x11> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
