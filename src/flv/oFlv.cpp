#include "flv/oFlv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/FlvUtils.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

oFlvTag* CreateFlvTag(uint8_t tagType) {
    switch (tagType) {
        case kFlvAudio:
            return Create<oFlvAudioTag>();
        case kFlvVideo:
            return Create<oFlvVideoTag>();
        case kFlvScriptData:
            return Create<oFlvAmfTag>();
        default:
            return Create<oFlvTag>();
    }
}

StringListPtr oFlv::GetPropertyText(int index) {
    switch (index - oBase::PropertyCount()) {
        case 3: {
            auto lines = std::make_unique<StringList>();
            if (Flags.Value & kFlvHasVideo) lines->push_back("Video tags are present.");
            if (Flags.Value & kFlvHasAudio) lines->push_back("Audio tags are present.");
            if (Flags.Value & kFlvHasScriptData) lines->push_back("Amf Data tags are present.");
            return lines;
        }
        case 1:
        case 2:
        case 4:
        case 5:
            return nullptr;
        default:
            return oBase::GetPropertyText(index);
    }
}

void oFlv::Init() {
    oBase::Init();
    for (oBase* member : Own()) InitMember(*member);
}

void oFlv::Clear() {
    oBase::Clear();
    FileName.Value.clear();
    FileName.SetUnassigned(true);
    Version.Value = 1;
    Duration = -1;
}

void oFlv::Done() {
    for (oBase* member : Own()) member->Done();
    oBase::Done();
}

void oFlv::Reset() {
    for (oBase* member : Own()) member->Reset();
    oBase::Reset();
}

// The copy shares the tags (a copied list holds the same objects).
void oFlv::CopyTo(oBase& destination) {
    oBase::CopyTo(destination);
    auto& target = CopyTarget<oFlv>(destination);
    const auto source = Own(), copy = target.Own();
    for (size_t i = 0; i < source.size(); ++i) source[i]->CopyTo(*copy[i]);
    target.Duration = Duration;
}

void oFlv::SaveReferences(koStream& stream) {
    oBase::SaveReferences(stream);
    for (oBase* member : Own()) member->SaveReferences(stream);
}

// Native form: base record, the five members' records, Duration i32 LE.
void oFlv::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    for (oBase* member : Own()) member->SaveToStream(stream);
    stream.WriteI32LE(Duration);
}

void oFlv::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    for (oBase* member : Own()) member->LoadFromStream(stream);
    Duration = stream.ReadI32LE();
}

int oFlv::PropertyCount() {
    return oBase::PropertyCount() + static_cast<int>(kOwnNames.size());
}

oBase* oFlv::PropertyAt(int index) {
    const int own = index - oBase::PropertyCount();
    return own >= 1 && own <= 5 ? Own()[own - 1] : oBase::PropertyAt(index);
}

std::string oFlv::PropertyName(int index) {
    const int own = index - oBase::PropertyCount();
    return own >= 1 && own <= 5 ? kOwnNames[own - 1] : oBase::PropertyName(index);
}


}  // namespace zavrin
