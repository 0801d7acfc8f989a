/*
 * Declares a double value object, adding text and stream operations to what oScalarValue provides.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oFP64 : public oScalarValue<oFP64, double, 0x10> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
