/*
 * A null value is its marker alone; the empty body methods inherited from oAmfData read and write
 * nothing after it.
 */
#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 5: no body.
class oAmfNull : public oAmfValue<oAmfNull, 0x400c, 5> {
public:
    static constexpr std::array<const char*, 0> kOwnNames{};
    std::array<oBase*, 0> Own() { return {}; }

    std::string GetText() override { return "[AmfNull]"; }
    std::u16string GetValueText() override { return u"[null]"; }
};

}  // namespace zavrin
