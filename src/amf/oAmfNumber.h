/*
 * Holds a numeric value. AmfItem casts to this class on the type identifier alone, so no class
 * outside this one may return 0x4008 from TypeId().
 */
#pragma once
#include "amf/oAmfData.h"
#include "core/oFP64.h"

namespace zavrin {

// Marker 0: an IEEE 754 double, most significant byte first.
class oAmfNumber : public oAmfValue<oAmfNumber, 0x4008, 0> {
public:
    oFP64 Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfNumber]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    std::u16string GetValueText() override;
};

}  // namespace zavrin
