#pragma once
#include "core/ValueObject.h"

namespace zavrin {

class oUI8 : public oScalarValue<oUI8, uint8_t, 2> {
public:
    std::string GetText() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
    // The bare value, without the base record (tag headers use these).
    void WriteValue(koStream& stream) const;
    void ReadValue(koStream& stream);
};

}  // namespace zavrin
