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

// The entries of a tag list read straight from its slots, 0-based: for the passes that visit
// every tag. Valid while the list is not changed.
class TagSlots {
  public:
    explicit TagSlots(const ObjList& list) : m_slots(list.Items.Data()), m_count(list.Count()) {}
    uint32_t Count() const { return m_count; }
    // The entry at index i (< Count()) as a tag; nullptr for an entry that is not a tag.
    oFlvTag* operator[](uint32_t i) const {
        oBase* item;
        std::memcpy(&item, m_slots + size_t{i} * sizeof item, sizeof item);
        return AsTag(item);
    }

  private:
    const uint8_t* m_slots;
    uint32_t m_count;
};

// One walk over the tags that does what ComputeEndTimes and GetStreamTotals do, and collects the
// keyframes in list order: every pass touches each of a million tags, so the metadata
// computation walks them once where it can.
void ScanTags(oFlv& file, StreamTotals& totals, std::vector<const oFlvTag*>& keyframes);

}  // namespace zavrin
