/*
 * Declares a boolean value object with its own text and stream form on top of oScalarValue.
 */
#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oLogical : public oScalarValue<oLogical, bool, 7> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
