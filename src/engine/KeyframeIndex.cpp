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

void BuildKeyframeIndex(MetaDataObject& meta, const std::vector<KeyframeEntry>& keyframes,
                        oAmfArray*& filepositions, oAmfArray*& times, bool omit, bool inPlace) {
    oAmfMixed* entries = meta.Entries();
    if (!entries) {
        filepositions = times = nullptr;
        return;
    }
    ObjList& items = entries->Items;
    const oAmfData* old = inPlace ? meta.FindValue("keyframes") : nullptr;
    const uint32_t place = old ? items.IndexOf(old) : 0;
    // Every copy goes: a second index left behind would be carried into each later run's output.
    meta.RemoveValue("keyframes");
    if (omit) return;

    oAmfObject* keyframeEntry = nullptr;
    if (place > 0) {
        keyframeEntry = Create<oAmfObject>();
        if (!keyframeEntry) throw Exception("Out of memory");
        keyframeEntry->Name.Value = "keyframes";
        items.Insert(place, keyframeEntry);
    } else {
        keyframeEntry = AppendValue<oAmfObject>(items, "keyframes");
    }
    filepositions = AppendValue<oAmfArray>(keyframeEntry->Items, "filepositions");
    times = AppendValue<oAmfArray>(keyframeEntry->Items, "times");

    // The two arrays filled at their final size.
    const auto count = static_cast<uint32_t>(keyframes.size());
    filepositions->Items.Reserve(count);
    times->Items.Reserve(count);
    for (const KeyframeEntry& keyframe : keyframes) {
        AppendNumber(times->Items, keyframe.time / 1000.0);
        AppendNumber(filepositions->Items, static_cast<double>(keyframe.fileOffset));
    }
}

void BuildKeyframeIndex(MetaDataObject& meta, oFlv& file, oAmfArray*& filepositions, oAmfArray*& times,
                        bool omit) {
    BuildKeyframeIndex(meta, Keyframes(file), filepositions, times, omit);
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
    const uint32_t at = FirstTagAtOrAfter(file, 1, static_cast<uint32_t>(time)) + 1;
    file.Tags.Insert(at, cue.get());
}

std::vector<uint64_t> KeyframePositions(oFlv& file) {
    // Each tag is measured once; the metadata tag, whose size grows with the index, included.
    return KeyframeFilePositions(file);
}

void AssignKeyframePositions(oFlv& file, oAmfArray& filepositions) {
    AssignKeyframePositions(KeyframePositions(file), filepositions);
}

void AssignKeyframePositions(const std::vector<uint64_t>& positions, oAmfArray& filepositions) {
    for (uint32_t k = 0; k < positions.size(); ++k) {
        oBase* element = filepositions.Items.Item(k + 1);
        if (element->TypeId() != oAmfNumber::kTypeId) throw Exception("Keyframe index holds an entry that is not a number");
        static_cast<oAmfNumber*>(element)->Value.Value = static_cast<double>(positions[k]);
    }
}

}  // namespace zavrin
