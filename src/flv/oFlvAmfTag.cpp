#include "flv/oFlvAmfTag.h"

#include "core/koStream.h"

namespace zavrin {

void oFlvAmfTag::Init() {
    oFlvTag::Init();
    InitMember(Amf);
    TagType.Value = kFlvScriptData;
}

void oFlvAmfTag::Done() {
    Amf.Done();
    oFlvTag::Done();
}

void oFlvAmfTag::Reset() {
    Amf.Reset();
    oFlvTag::Reset();
}

void oFlvAmfTag::CopyTo(oBase& destination) {
    oFlvTag::CopyTo(destination);
    Amf.CopyTo(CopyTarget<oFlvAmfTag>(destination).Amf);
}

void oFlvAmfTag::SaveReferences(koStream& stream) {
    oFlvTag::SaveReferences(stream);
    Amf.SaveReferences(stream);
}

void oFlvAmfTag::SaveToStream(koStream& stream) {
    oFlvTag::SaveToStream(stream);
    Amf.SaveToStream(stream);
}

void oFlvAmfTag::LoadFromStream(koStream& stream) {
    oFlvTag::LoadFromStream(stream);
    Amf.LoadFromStream(stream);
}

int oFlvAmfTag::PropertyCount() {
    return oFlvTag::PropertyCount() + 1;
}

oBase* oFlvAmfTag::PropertyAt(int index) {
    return index == oFlvTag::PropertyCount() + 1 ? &Amf : oFlvTag::PropertyAt(index);
}

std::string oFlvAmfTag::PropertyName(int index) {
    return index == oFlvTag::PropertyCount() + 1 ? "Amf" : oFlvTag::PropertyName(index);
}

uint32_t oFlvAmfTag::GetDataSize() {
    try {
        koStream scratch;
        SaveData(scratch);
        return scratch.Size();
    } catch (...) {
        return 0;
    }
}

void oFlvAmfTag::SaveData(koStream& stream) {
    Amf.WriteAmf(stream);
}

void oFlvAmfTag::LoadData(koStream& stream) {
    Amf.ReadAmf(stream);
}

}  // namespace zavrin
