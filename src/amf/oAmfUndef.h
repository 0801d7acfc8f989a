/*
 * An undefined value has no body, like null, but its own marker and type keep the two apart when
 * written back.
 */
#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 6: no body.
class oAmfUndef : public oAmfValue<oAmfUndef, 0x400d, 6> {
public:
    static constexpr std::array<const char*, 0> kOwnNames{};
    std::array<oBase*, 0> Own() { return {}; }

    std::string GetText() override { return "[AmfUndef]"; }
    std::u16string GetValueText() override { return u"[undefined]"; }
};

}  // namespace zavrin
