#pragma once
#include "amf/oAmfData.h"
#include "core/oObjList.h"

namespace zavrin {

// Marker 16: the class name behind a 16-bit length, then named members up to the end sequence.
class oAmfCustom : public oAmfValue<oAmfCustom, 0x4013, 16> {
public:
    oStringZ ClassName;
    ObjList Items;

    static constexpr std::array<const char*, 2> kOwnNames{"ClassName", "Items"};
    std::array<oBase*, 2> Own() { return {&ClassName, &Items}; }

    std::string GetText() override { return "[AmfCustom]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // The class name decoded from UTF-8; empty when it is not valid UTF-8.
    std::u16string GetValueText() override;
};

}  // namespace zavrin
