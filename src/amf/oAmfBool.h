#pragma once
#include "amf/oAmfData.h"
#include "core/ValueObject.h"

namespace zavrin {

// The Logical of a boolean value, holding its byte as read: AMF0 writers are not all strict
// about 0 and 1, and a byte of 2 must be written back as 2.
class oLogicalByte : public oScalarValue<oLogicalByte, uint8_t, 7> {
public:
    std::string GetText() override;
    // The native form of a Logical: 00 for false, FF for true; any other byte reads as true.
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
};

// Marker 1: one byte, 0 false and 1 true, stored unchanged.
class oAmfBool : public oAmfValue<oAmfBool, 0x4009, 1> {
public:
    oLogicalByte Value;

    static constexpr std::array<const char*, 1> kOwnNames{"Value"};
    std::array<oBase*, 1> Own() { return {&Value}; }

    std::string GetText() override { return "[AmfBool]"; }
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // "True" for 1, "False" for 0, empty for any other byte.
    std::u16string GetValueText() override;
};

}  // namespace zavrin
