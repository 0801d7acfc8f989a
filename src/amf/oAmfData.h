#pragma once
// The base of every AMF0 value: its marker byte and its name, and the frame of the encoding
// (optional name, marker, body). Concrete types supply the body.
#include <array>
#include <cstdint>
#include <string>

#include "core/oBase.h"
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
    virtual void ReadAmfBody(koStream& stream);
    // The display text of the value.
    virtual std::u16string GetValueText();

    // [u16 name length, name bytes]  marker  body
    void WriteAmf(koStream& stream, bool withName);
    void ReadAmf(koStream& stream, bool withName);
};

// A byte string behind an unsigned 16-bit big-endian length. Longer strings are written cut to
// their first 65535 bytes: the length field cannot say more.
void WriteAmfShortString(koStream& stream, const std::string& text);
std::string ReadAmfShortString(koStream& stream);

// The pattern every concrete value type follows. Derived lists its own sub-objects in property
// order with Own() and their property names in kOwnNames; they come after DataType and Name in
// every operation, and Reset and Done handle them before the base's.
template <class Derived, uint16_t ID, uint8_t Marker>
class oAmfValue : public oAmfData {
public:
    static constexpr uint8_t kDefaultMarker = Marker;

    // The type identifier, for a switch over values told apart by TypeId().
    static constexpr uint16_t kTypeId = ID;
    uint16_t TypeId() const override { return ID; }
    void Init() override {
        oAmfData::Init();
        for (oBase* member : Self().Own()) InitMember(*member);
    }
    void Clear() override {
        oAmfData::Clear();
        DataType.Value = Marker;
    }
    void Done() override {
        for (oBase* member : Self().Own()) member->Done();
        oAmfData::Done();
    }
    void Reset() override {
        for (oBase* member : Self().Own()) member->Reset();
        oAmfData::Reset();
    }
    void CopyTo(oBase& destination) override {
        Derived& target = CopyTarget<Derived>(destination);  // refuses other types before any change
        oAmfData::CopyTo(target);
        const auto source = Self().Own();
        const auto members = target.Own();
        for (size_t i = 0; i < source.size(); ++i) source[i]->CopyTo(*members[i]);
    }
    void SaveReferences(koStream& stream) override {
        oAmfData::SaveReferences(stream);
        for (oBase* member : Self().Own()) member->SaveReferences(stream);
    }
    void SaveToStream(koStream& stream) override {
        oAmfData::SaveToStream(stream);
        for (oBase* member : Self().Own()) member->SaveToStream(stream);
    }
    void LoadFromStream(koStream& stream) override {
        oAmfData::LoadFromStream(stream);
        for (oBase* member : Self().Own()) member->LoadFromStream(stream);
    }
    int PropertyCount() override { return oAmfData::PropertyCount() + OwnCount(); }
    oBase* PropertyAt(int index) override {
        const int own = OwnIndex(index);
        return own ? Self().Own()[own - 1] : oAmfData::PropertyAt(index);
    }
    std::string PropertyName(int index) override {
        const int own = OwnIndex(index);
        return own ? Derived::kOwnNames[own - 1] : oAmfData::PropertyName(index);
    }

protected:
    // The index of an own property ("Value" is 1), or 0 for any other index.
    int OwnIndex(int index) {
        const int own = index - oAmfData::PropertyCount();
        return own >= 1 && own <= OwnCount() ? own : 0;
    }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    static constexpr int OwnCount() { return static_cast<int>(Derived::kOwnNames.size()); }
};

}  // namespace zavrin
