#include "engine/KeyframeIndex.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "engine/MetaDataObject.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"

namespace zavrin {

namespace {

constexpr uint16_t kAmfNumberId = 0x4008;  // the type identifier of oAmfNumber

// Creates a value, names it and appends it to a list (which then holds the only reference).
template <class T>
T* AppendValue(ObjList& list, const char* name) {
    T* value = Create<T>();
    if (!value) throw Exception("Out of memory");
    value->Name.Value = name;
    list.Add(value);
    return value;
}

void AppendNumber(ObjList& list, double number) {
    AppendValue<oAmfNumber>(list, "")->Value.Value = number;
}

}  // namespace

void BuildKeyframeIndex(MetaDataObject& meta, const std::vector<const oFlvTag*>& keyframes,
                        oAmfArray*& filepositions, oAmfArray*& times, bool omit) {
    oAmfMixed* entries = meta.Entries();
    if (!entries) {
        filepositions = times = nullptr;
        return;
    }
    ObjList& items = entries->Items;
    // Every copy goes: a second index left behind would be carried into each later run's output.
    meta.RemoveValue("keyframes");
    if (omit) return;

    auto* keyframeEntry = AppendValue<oAmfObject>(items, "keyframes");
    filepositions = AppendValue<oAmfArray>(keyframeEntry->Items, "filepositions");
    times = AppendValue<oAmfArray>(keyframeEntry->Items, "times");

    // The two arrays filled at their final size.
    const auto count = static_cast<uint32_t>(keyframes.size());
    filepositions->Items.Reserve(count);
    times->Items.Reserve(count);
    for (const oFlvTag* tag : keyframes) {
        AppendNumber(times->Items, tag->TimeStamp.Value / 1000.0);
        AppendNumber(filepositions->Items, tag->FileOffset.Value);
    }
}

void BuildKeyframeIndex(MetaDataObject& meta, oFlv& file, oAmfArray*& filepositions, oAmfArray*& times,
                        bool omit) {
    std::vector<const oFlvTag*> keyframes;
    const TagSlots tags(file.Tags);
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        const oFlvTag* tag = tags[i];
        if (tag && IsKeyframe(*tag)) keyframes.push_back(tag);
    }
    BuildKeyframeIndex(meta, keyframes, filepositions, times, omit);
}

void InsertMetaTags(MetaDataObject& meta, oFlv& file, bool lastSecond) {
    if (!meta.MetaTag) return;
    oRef<oFlvAmfTag> copy(Create<oFlvAmfTag>());
    if (!copy) throw Exception("Out of memory");
    meta.MetaTag->CopyTo(*copy);
    file.Tags.Insert(1, copy.get());
    if (!lastSecond) return;

    const int64_t time = std::max<int64_t>(int64_t{file.LastTimeStamp()} - 1000, 0);
    oRef<oFlvAmfTag> cue(Create<oFlvAmfTag>());
    if (!cue) throw Exception("Out of memory");
    cue->TimeStamp.Value = static_cast<uint32_t>(time);
    AppendValue<oAmfString>(cue->Amf().DataList, "")->Value.Value = "onLastSecond";
    AppendValue<oAmfMixed>(cue->Amf().DataList, "");

    // The cue goes in front of the first tag after the metadata tag that is at least as late as
    // it: the metadata tag stays first even when the cue's time is 0, in a stream of a second or
    // less.
    const TagSlots tags(file.Tags);
    uint32_t at = tags.Count() + 1;
    for (uint32_t i = 1; i < tags.Count(); ++i) {
        const oFlvTag* tag = tags[i];
        if (tag && tag->TimeStamp.Value >= time) {
            at = i + 1;
            break;
        }
    }
    file.Tags.Insert(at, cue.get());
}

std::vector<uint64_t> KeyframePositions(oFlv& file) {
    // Each tag is measured once; the metadata tag, whose size grows with the index, included.
    std::vector<uint64_t> positions;
    uint64_t position = 9 + uint64_t{file.ExtraData.Size()};
    const TagSlots tags(file.Tags);
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        oFlvTag* tag = tags[i];
        if (!tag) throw Exception("Tag list holds an entry that is not a tag");
        position += 4;  // the previous-tag size in front of the tag
        if (IsKeyframe(*tag)) positions.push_back(position);
        position += tag->FlvSize();
    }
    return positions;
}

void AssignKeyframePositions(oFlv& file, oAmfArray& filepositions) {
    AssignKeyframePositions(KeyframePositions(file), filepositions);
}

void AssignKeyframePositions(const std::vector<uint64_t>& positions, oAmfArray& filepositions) {
    for (uint32_t k = 0; k < positions.size(); ++k) {
        oBase* element = filepositions.Items.Item(k + 1);
        if (element->TypeId() != kAmfNumberId) throw Exception("Keyframe index holds an entry that is not a number");
        static_cast<oAmfNumber*>(element)->Value.Value = static_cast<double>(positions[k]);
    }
}

}  // namespace zavrin
