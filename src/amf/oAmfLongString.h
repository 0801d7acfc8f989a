#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 12: a byte string behind a 32-bit length, never cut. A type of its own, so that a long
// string is written back in its own form (marker and length) however short its text is.
class oAmfLongString : public oAmfValue<oAmfLongString, 0x4015, 12> {
  public:
    oStringZ Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfLongString]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // The bytes decoded from UTF-8; empty when they are not valid UTF-8.
    std::u16string GetValueText() override;
};

}  // namespace zavrin
