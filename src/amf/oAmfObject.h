#pragma once
#include "amf/oAmfData.h"
#include "core/oObjList.h"

namespace zavrin {

// Marker 3: named members up to the end sequence 00 00 09.
class oAmfObject : public oAmfValue<oAmfObject, 0x400b, 3> {
public:
    ObjList Items;

    static constexpr std::array<const char*, 1> kOwnNames{"Items"};
    std::array<oBase*, 1> Own() { return {&Items}; }

    std::string GetText() override { return "[AmfObject]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
};

}  // namespace zavrin
