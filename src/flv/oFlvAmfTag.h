#pragma once
// The script-data tag (type 18): the payload is a sequence of AMF0 values, held decoded in Amf.
#include "amf/oAmf.h"
#include "flv/oFlvTag.h"

namespace zavrin {

class oFlvAmfTag : public oFlvTag {
  public:
    oAmf Amf;  // the payload's top-level values in payload order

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
    // The length of the encoding, found by encoding; 0 if encoding fails.
    uint32_t GetDataSize() override;
    void SaveData(koStream& stream) override;
    void LoadData(koStream& stream) override;
};

}  // namespace zavrin
