#pragma once
// The base of every AMF0 value: its marker byte and its name, and the frame of the encoding
// (optional name, marker, body). Concrete types supply the body.
#include <array>
#include <cstdint>
#include <string>

#include "core/DecodeContext.h"
#include "core/oBase.h"
#include "core/oOwning.h"
#include "core/oStringZ.h"
#include "core/oUI8.h"

namespace zavrin {

class oAmfData : public oBase {
public:
    oUI8 DataType;
    oStringZ Name;

    uint16_t TypeId() const override { return 0x4007; }
    std::string GetText() override;
    void Init() override;
    void Clear() override;
    void Done() override;
    void Reset() override;
    void CopyTo(oBase& destination) override;
    void SaveReferences(koStream& stream) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
    int PropertyCount() override;
    oBase* PropertyAt(int index) override;
    std::string PropertyName(int index) override;

    // The body alone; only WriteAmf and ReadAmf call these.
    virtual void WriteAmfBody(koStream& stream);
    virtual void ReadAmfBody(koStream& stream, DecodeContext& context);
    // The display text of the value.
    virtual std::u16string GetValueText();

    // [u16 name length, name bytes]  marker  body
    void WriteAmf(koStream& stream, bool withName);
    void ReadAmf(koStream& stream, bool withName, DecodeContext& context);
    // The same for a caller with no context of its own.
    void ReadAmf(koStream& stream, bool withName);
};

// A byte string behind an unsigned 16-bit big-endian length. Longer strings are written cut to
// their first 65535 bytes: the length field cannot say more.
void WriteAmfShortString(koStream& stream, const std::string& text);
std::string ReadAmfShortString(koStream& stream);
// A byte string behind an unsigned 32-bit big-endian length, never cut (long strings, XML).
void WriteAmfLongString(koStream& stream, const std::string& text);
// A length beyond the bytes that remain raises the stream's read error before anything is
// allocated for the text.
std::string ReadAmfLongString(koStream& stream);

// The pattern every concrete value type follows: its own sub-objects (Own(), kOwnNames) come
// after DataType and Name, and a new value's marker is the type's.
template <class Derived, uint16_t ID, uint8_t Marker>
class oAmfValue : public oOwning<Derived, oAmfData> {
public:
    static constexpr uint8_t kDefaultMarker = Marker;

    // The type identifier, for a switch over values told apart by TypeId().
    static constexpr uint16_t kTypeId = ID;
    uint16_t TypeId() const override { return ID; }
    void Clear() override {
        oAmfData::Clear();
        this->DataType.Value = Marker;
    }
};

}  // namespace zavrin
