/*
 * Holds a value whose body is two bytes. AmfWalker::Body skips the same two for marker 7, so a
 * change of width must be made in both places.
 */
#pragma once
#include "amf/oAmfData.h"
#include "core/oSI16.h"

namespace zavrin {

// Marker 7: a signed 16-bit number, high byte first.
class oAmfType7 : public oAmfValue<oAmfType7, 0x400e, 7> {
public:
    oSI16 Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfType7]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    std::u16string GetValueText() override;
};

}  // namespace zavrin
