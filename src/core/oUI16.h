/*
 * Declares an unsigned 16-bit value object, with text and stream form overridden over
 * oScalarValue.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oUI16 : public oScalarValue<oUI16, uint16_t, 4> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
