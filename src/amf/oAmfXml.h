#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 15: an XML text behind a 32-bit length, never cut.
class oAmfXml : public oAmfValue<oAmfXml, 0x4012, 15> {
public:
    oStringZ Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfXml]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // The bytes decoded from UTF-8; empty when they are not valid UTF-8.
    std::u16string GetValueText() override;
};

}  // namespace zavrin
