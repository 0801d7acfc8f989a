#pragma once
#include "amf/oAmfData.h"
#include "core/oObjList.h"

namespace zavrin {

// Marker 10: a 32-bit element count, then that many unnamed values; no end sequence.
class oAmfArray : public oAmfValue<oAmfArray, 0x4010, 10> {
public:
    ObjList Items;

    static constexpr std::array<const char*, 1> kOwnNames{"Items"};
    std::array<oBase*, 1> Own() { return {&Items}; }

    std::string GetText() override { return "[AmfArray]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
};

}  // namespace zavrin
