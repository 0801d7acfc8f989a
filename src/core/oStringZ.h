#pragma once
#include "core/ValueObject.h"

#include <string>

namespace zavrin {

// An 8-bit string (raw bytes; UTF-8 where text is meant).
class oStringZ : public oScalarValue<oStringZ, std::string, 0x0C> {
public:
    std::string GetText() override { return Value; }
    void Done() override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

}  // namespace zavrin
