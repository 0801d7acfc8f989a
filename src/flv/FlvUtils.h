#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/oObjList.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"

namespace zavrin {

// Milliseconds as hours:minutes:seconds:millis ("01:02:03:004"); hours are not wrapped at 24.
std::string TimeToText(uint32_t ms);

// The object as a tag, told by its type identifier (passes over millions of tags would spend much
// of their time in a dynamic_cast); nullptr when it is none (or nullptr).
inline oFlvTag* AsTag(oBase* item) {
    switch (item ? item->TypeId() : 0) {
        case kFlvTagId:
        case kFlvVideoTagId:
        case kFlvAudioTagId:
        case kFlvAmfTagId:
            return static_cast<oFlvTag*>(item);
        default:
            return nullptr;
    }
}

// A keyframe as the keyframe index needs it: its time and the file offset of its payload in the
// file it was read from.
struct KeyframeEntry {
    uint32_t time;
    uint64_t fileOffset;
};

// One walk over the tags that does what ComputeEndTimes and GetStreamTotals do, and collects the
// keyframes in list order: every pass touches each of a million tags, so the metadata
// computation walks them once where it can.
// With timing, also the timing of the pictures and of the audio tags.
void ScanTags(oFlv& file, StreamTotals& totals, std::vector<KeyframeEntry>& keyframes,
              StreamTiming* timing = nullptr);
// The keyframes of the list as it stands, in list order.
std::vector<KeyframeEntry> Keyframes(oFlv& file);
// The offsets, in the file a save writes from the list as it stands, of the header of every
// keyframe tag in list order. Raises when the list holds an entry that is not a tag.
std::vector<uint64_t> KeyframeFilePositions(oFlv& file);
// The 0-based index of the first tag from index from on whose time is at least time; the count
// when there is none.
uint32_t FirstTagAtOrAfter(oFlv& file, uint32_t from, uint32_t time);

}  // namespace zavrin
