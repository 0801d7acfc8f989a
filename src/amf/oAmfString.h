#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 2: a byte string behind a 16-bit length; longer texts are written cut.
class oAmfString : public oAmfValue<oAmfString, 0x400a, 2> {
public:
    oStringZ Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfString]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // The bytes decoded from UTF-8; empty when they are not valid UTF-8.
    std::u16string GetValueText() override;
};

}  // namespace zavrin
