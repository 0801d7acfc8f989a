#pragma once
#include "amf/oAmfData.h"

namespace zavrin {

// Marker 13, "unsupported": a value that stands for one the writer could not encode; no body.
class oAmfUnsupported : public oAmfValue<oAmfUnsupported, 0x4016, 13> {
  public:
    static constexpr std::array<const char*, 0> kOwnNames{};
    std::array<oBase*, 0> Own() { return {}; }

    std::string GetText() override { return "[AmfUnsupported]"; }
    std::u16string GetValueText() override { return u"[unsupported]"; }
};

}  // namespace zavrin
