#pragma once
#include "amf/oAmfData.h"
#include "core/oObjList.h"

namespace zavrin {

// Marker 8: a 32-bit element count, then named members up to the end sequence. The count is
// written from the members actually present and ignored when read.
class oAmfMixed : public oAmfValue<oAmfMixed, 0x400f, 8> {
public:
    ObjList Items;

    static constexpr std::array<const char*, 1> kOwnNames{"Items"};
    std::array<oBase*, 1> Own() { return {&Items}; }

    std::string GetText() override { return "[AmfMixed]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
};

}  // namespace zavrin
