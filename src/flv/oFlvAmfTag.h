#pragma once
// The script-data tag (type 18): the payload is a sequence of AMF0 values. A payload read from a
// file is kept as its bytes, checked to read whole, and its values are made on first use: nearly
// every script tag is only copied to the output, and a value object costs a hundred times the
// byte it may come from.
#include "amf/oAmf.h"
#include "amf/uAmfData.h"
#include "flv/oFlvTag.h"

namespace zavrin {

class oFlvAmfTag : public oFlvTag {
  public:
    // The payload's top-level values in payload order, made from the kept bytes on first use
    // (which cannot fail for want of budget: the values were charged when the bytes were
    // checked). The address holds for the tag's life, and from then on the values are what
    // the tag writes.
    oAmf& Amf();
    // The top-level value at a 1-based index, found without making the values; marker -1 when
    // there is none. For made values a marker is only given with the class it makes. A payload
    // kept raw is peeked in its bytes, which are what the tag writes.
    AmfPeek PeekValue(uint32_t index);
    // Whether the payload was kept raw because its values would take more memory than the
    // decoding budget had left (it reads otherwise).
    bool OverBudget() const { return m_overBudget; }
    // How much of a payload kept raw because a value of it does not read reads whole (see
    // ReadableAmfPrefix); nothing for any other tag.
    AmfReadable ReadableValues() const;
    // Makes a tag kept raw because a value of it does not read hold and write, from now on, only
    // what of it reads whole: the values before that one and, when that one is an object, mixed
    // array or typed object, its members before the one that does not read, the container then
    // closed after them. Its bytes are let go. False, and nothing changed, for any other tag.
    bool KeepReadableValues();
    // Tags whose values are made now, for tests that no tag leaves them behind.
    static size_t MadeValuesCount();

    ~oFlvAmfTag() override;

    uint16_t TypeId() const override { return kFlvAmfTagId; }
    std::string GetText() override { return "[FlvAmfTag]"; }
    StringListPtr GetPropertyText(int) override { return nullptr; }
    void Init() override;
    void Done() override;
    void Reset() override;
    // The copy's Amf shares the value objects with this one.
    void CopyTo(oBase& destination) override;
    void SaveReferences(koStream& stream) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
    int PropertyCount() override;
    oBase* PropertyAt(int index) override;
    std::string PropertyName(int index) override;
    // The kept bytes' length (writing the values gives as many), or once the values are made, the
    // length of their encoding, found by encoding; 0 if encoding fails.
    uint32_t GetDataSize() override;
    void SaveData(koStream& stream) override;
    // Into a tag holding no values: the payload is checked and kept as what writing its values
    // would give (a view of a mapped input when that is the input's bytes). A payload that does
    // not read is read into values instead, failing as reading them always has. Into a tag that
    // holds values, they are read and appended.
    void LoadData(koStream& stream, DecodeContext& context) override;

  protected:
    const TMemoryMappedFile* PayloadSource() override;

  private:
    oAmf* ValuesIfMade() { return m_values.get(); }
    std::unique_ptr<oAmf> m_values;  // the values, once made
    bool m_overBudget = false;
    // The encoded values while they are not made: what SaveData writes. Empty once they are.
    koStream m_payload;
};

}  // namespace zavrin
