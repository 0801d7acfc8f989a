#pragma once
#include "core/ValueObject.h"

namespace zavrin {

// 8.8 fixed point: the value is Value / 256.
class oFixed16 : public oScalarValue<oFixed16, uint16_t, 6> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
