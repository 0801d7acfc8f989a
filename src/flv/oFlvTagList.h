#pragma once
// The tag list of a file object. A tag read from a mapped file whose object would hold nothing
// but what its header and first payload byte say (an audio or video tag read whole and without
// a fault) is kept as a 16-byte record instead of an object of about 300 bytes: a file of a million
// small tags would otherwise spend most of its memory on objects nobody looks at. The object of
// such a tag is made, from the file's bytes, the first time a caller asks for it (Item, an edit,
// the native form, a copy), and kept from then on; the passes over every tag (statistics,
// keyframes, writing) read the records without making objects.
//
// To its callers the list behaves as an ObjList of tags (the same operations, text and native
// form): which entries are records is not visible, apart from memory and speed.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/StatErr.h"
#include "core/oBase.h"
#include "flv/oFlvTag.h"

namespace zavrin {

class TMemoryMappedFile;
class oFlvAudioTag;
class oFlvVideoTag;
struct VideoRole;

class oFlvTagList : public oBase {
  public:
    // What a record keeps of a tag read from the list's file. The rest of its header (the stream
    // id) is read again from the file with the tag when its object is made.
    struct Record {
        // Record: the payload's file offset in bits 63-27, its length in bits 26-3, then
        // kSizeBefore, kVideo and kRecord (bit 0, always set). Object: the object's address, whose
        // bit 0 is clear (objects are aligned).
        uint64_t word;
        uint32_t time;  // TimeStamp, extended byte included
        // EndTime: 0 when it is 0, else EndTime - time + 1. An end time this cannot hold (before
        // the tag's time, or more than 65 s after it) goes into the tag's object, made for it.
        uint16_t end;
        uint8_t lead;  // the first payload byte: the sound or video flags
        uint8_t kept;  // what the typed tag's LoadData keeps in its data's OwnerByte
    };
    static_assert(sizeof(Record) == 16);

    oFlvTagList() = default;
    ~oFlvTagList() override;
    oFlvTagList(const oFlvTagList&) = delete;
    oFlvTagList& operator=(const oFlvTagList&) = delete;

    uint16_t TypeId() const override { return 1; }  // an object list to every reader of types
    std::string GetText() override;
    void Init() override;
    void Done() override;
    void Reset() override;
    void CopyTo(oBase& destination) override;
    void SaveReferences(koStream& stream) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;

    // The operations of ObjList, 1-based. Item makes the object of a recorded tag.
    uint32_t Count() const { return m_count; }
    oBase* Item(uint32_t index);
    void Add(oBase* object);
    void Insert(uint32_t index, oBase* object);
    void Delete(uint32_t index);
    oBase* Extract(uint32_t index);
    uint32_t IndexOf(const oBase* object) const;
    void Reserve(uint32_t n);
    // Removes, in one pass that keeps the order of the rest, every entry for which drop returns
    // true, and releases each once the list is consistent again. drop sees every entry that is an
    // object; a recorded tag is offered (its object made) only when its type byte is offerType:
    // a pass that looks for script tags makes no objects of the audio and video tags.
    template <class Predicate>
    uint32_t DeleteWhere(uint8_t offerType, Predicate&& drop);
    // Removes the entries at the 0-based indices given (ascending, each once) in one pass.
    uint32_t DeleteAt(const std::vector<uint32_t>& indices);

    // Appends a recorded tag of the file lent (the list holds the mapping from the first record
    // on). False when the tag cannot be recorded: another file than the one recorded before, or
    // an offset beyond what a record holds; the caller keeps an object instead.
    // Inline: the loader adds one for every tag.
    // type is 8 (audio) or 9 (video); lead is the first payload byte.
    bool AddRecord(TMemoryMappedFile& file, uint64_t payloadOffset, uint32_t size, uint8_t type,
                   uint32_t time, uint8_t lead, uint8_t kept, bool sizeBefore) {
        if (!CanRecord(file, payloadOffset, size)) return false;
        Grow(m_count + 1);
        if (!m_source) AttachSource(file);
        m_recordTypes |= TypeBit(type);
        Record& r = m_records[m_count++];
        r.word = payloadOffset << kOffsetShift | uint64_t{size} << kSizeShift |
                 (sizeBefore ? kSizeBefore : 0) | (type == 9 ? kVideo : 0) | kRecord;
        r.time = time;
        r.end = 0;
        r.lead = lead;
        r.kept = kept;
        return true;
    }

    // Whether AddRecord would take a tag of the file at payloadOffset of size payload bytes.
    bool CanRecord(const TMemoryMappedFile& file, uint64_t payloadOffset, uint32_t size) const {
        return (!m_source || m_source == &file) && payloadOffset <= kMaxRecordOffset &&
               size <= kMaxFlvPayload && m_count < UINT32_MAX;
    }

    // ------------------------------------------------------------------------------------------
    // The passes over every tag: 0-based, no object made.
    const Record& At(uint32_t i) const { return m_records[i]; }
    static bool IsObject(const Record& r) { return !(r.word & kRecord); }
    // The entry as a tag object: the object of an object entry that is a tag; nullptr for a
    // record or an object that is no tag.
    static oFlvTag* ObjectOf(const Record& r) { return IsObject(r) ? TagOrNull(ObjectAt(r)) : nullptr; }
    // What a record holds (not for an object entry).
    static uint64_t PayloadOffset(const Record& r) { return r.word >> kOffsetShift; }
    static uint32_t PayloadSize(const Record& r) {
        return static_cast<uint32_t>(r.word >> kSizeShift) & 0xFFFFFF;
    }
    static bool SizeBefore(const Record& r) { return r.word & kSizeBefore; }
    static uint8_t Type(const Record& r) { return r.word & kVideo ? 9 : 8; }
    static uint32_t EndTimeOf(const Record& r) { return r.end ? r.time + (r.end - 1u) : 0; }
    // EndTime of entry i (a record's or its object's); the entry must be a tag.
    // Inline: the statistics set an end time for every tag.
    uint32_t EndTime(uint32_t i) const {
        const Record& r = m_records[i];
        return IsObject(r) ? ObjectOf(r)->EndTime : EndTimeOf(r);
    }
    void SetEndTime(uint32_t i, uint32_t value) {
        Record& r = m_records[i];
        if (IsObject(r)) {
            ObjectOf(r)->EndTime = value;
        } else if (value == 0) {
            r.end = 0;
        } else if (value >= r.time && value - r.time < 0xFFFF) {
            r.end = static_cast<uint16_t>(value - r.time + 1);
        } else {
            SetEndTimeOfObject(i, value);
        }
    }
    // The time of entry i, a tag (a record's or its object's).
    uint32_t Time(uint32_t i) const {
        const Record& r = m_records[i];
        return IsObject(r) ? ObjectOf(r)->TimeStamp.Value : r.time;
    }
    // Sets the time of entry i, a tag. A record keeps it, and is written with it in the place of
    // the time its input bytes hold (the writer looks only while Retimed is true).
    void SetTime(uint32_t i, uint32_t value) {
        Record& r = m_records[i];
        if (IsObject(r)) {
            ObjectOf(r)->TimeStamp.Value = value;
        } else if (r.time != value) {
            r.time = value;  // an end time is kept as a distance from the time: it moves along
            m_retimed = true;
        }
    }
    bool Retimed() const { return m_retimed; }
    // The time a record's tag has in the input's bytes.
    uint32_t InputTime(const Record& r) const;
    // The mapped file the records were read from (nullptr without records).
    const TMemoryMappedFile* Source() const { return m_source; }
    // A recorded tag's object made afresh from the file and not kept (the caller holds the one
    // reference): for a look at a tag that should not cost memory for the rest of the run.
    oRef<oFlvTag> Peek(uint32_t i) const;
    // The heap one record takes, the list's growth included.
    static constexpr uint64_t kRecordFootprint = sizeof(Record) * 3 / 2;

  private:
    static constexpr uint64_t kRecord = 0x01, kVideo = 0x02, kSizeBefore = 0x04;
    static constexpr int kSizeShift = 3, kOffsetShift = 27;
    // A record holds a payload offset of 37 bits: a file of 128 GiB. Tags beyond are objects.
    static constexpr uint64_t kMaxRecordOffset = (uint64_t{1} << (64 - kOffsetShift)) - 1;
    // A bit for each type byte a record was ever made of: audio, video, script data, any other.
    static constexpr uint8_t TypeBit(uint8_t type) {
        return type == 8 ? 1 : type == 9 ? 2 : type == 18 ? 4 : 8;
    }

    static oFlvTag* TagOrNull(oBase* object);
    // Room for need entries behind the front gap. Inline: the loader adds a record per tag.
    void Grow(uint32_t need) {
        if (uint64_t{m_front} + need > m_ready) Enlarge(need);
    }
    // Makes room for need entries: the pages of a large block brought in ahead, or a larger block.
    void Enlarge(uint32_t need);
    void Reallocate(uint32_t need);
    // Entries whose pages a large block brings in at a time: 1 MiB.
    static constexpr uint32_t kPrefaultStep = (1u << 20) / sizeof(Record);
    // An end time that a record cannot hold, set in the object made of it.
    void SetEndTimeOfObject(uint32_t i, uint32_t value);
    // The list holds the mapping its records lend from.
    void AttachSource(TMemoryMappedFile& file);
    void Put(uint32_t i, oBase* object);
    void MakeObject(uint32_t i);
    oFlvTag* ReadObject(const Record& r) const;
    void MakeAllObjects();
    void ReleaseAll();
    static oBase* ObjectAt(const Record& r) {
        oBase* object;
        std::memcpy(&object, &r.word, sizeof object);
        return object;
    }
    // Slides the kept entries down over the dropped ones (indices ascending) and releases those.
    uint32_t Compact(const std::vector<uint32_t>& dropping);

    // The records live in one block from m_block on: m_front unused ones, then m_count entries from
    // m_records on, then room up to m_capacity. Removing or adding an entry moves the shorter side,
    // so that the metadata tag taken out at the front and put back there moves no other record.
    Record* m_block = nullptr;
    size_t m_largeBytes = 0;  // a large block's bytes (BlockPool::ResizeLarge), 0 for a heap block
    Record* m_records = nullptr;
    uint32_t m_front = 0;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    // Entries from m_block on whose pages are in: all of a heap block; of a large block, those
    // brought in so far, ahead of the entries made.
    uint32_t m_ready = 0;
    // Opens a gap of one entry before 0-based index i, or closes the entry at i.
    void OpenAt(uint32_t i);
    void CloseAt(uint32_t i);
    uint32_t m_objects = 0;       // entries that are objects
    uint8_t m_recordTypes = 0;    // TypeBit of every record made
    bool m_retimed = false;       // a record's time was set (SetTime)
    TMemoryMappedFile* m_source = nullptr;
    // What reading a record again into an object reports to. Those bytes were read whole once and
    // have nothing to report; a status object of the list's own keeps the reading from touching
    // anyone else's, and one for all of them spares each its own.
    mutable StatErr m_rereading;
};

template <class Predicate>
uint32_t oFlvTagList::DeleteWhere(uint8_t offerType, Predicate&& drop) {
    // Ask first, change after: a predicate that fails leaves the list as it was.
    std::vector<uint32_t> dropping;
    // Without records of the type offered, the walk ends at the last object: in most files the
    // objects (script tags, configurations) come first, and the walk ends after a few entries.
    const bool recordsOffered = (m_recordTypes & TypeBit(offerType)) != 0;
    uint32_t objectsLeft = m_objects;
    for (uint32_t i = 0; i < m_count && (recordsOffered || objectsLeft > 0); ++i) {
        if (!IsObject(m_records[i])) {
            if (Type(m_records[i]) != offerType) continue;
            MakeObject(i);
        } else {
            --objectsLeft;
        }
        if (drop(ObjectAt(m_records[i]))) dropping.push_back(i);
    }
    return Compact(dropping);
}

}  // namespace zavrin
