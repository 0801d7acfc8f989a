/*
 * Declares a float value object that replaces only its text and stream operations; Value comes
 * from oScalarValue.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oFP32 : public oScalarValue<oFP32, float, 0x0F> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
