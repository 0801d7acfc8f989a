#pragma once
// One FLV tag: the 11-byte header kept in value objects, and the payload. The typed tags (audio,
// video, script data) decode the payload through LoadData/SaveData/GetDataSize; this type keeps
// any other payload as plain bytes in RawData, which only tags that need it have.
#include <array>
#include <memory>
#include <cstdint>

#include "core/BlockPool.h"
#include "core/DecodeContext.h"
#include "core/oBase.h"
#include "core/oOwning.h"
#include "core/oStreamData.h"
#include "core/oUI32.h"
#include "core/oUI8.h"
#include "flv/FlvFormat.h"
#include "flv/oFlvFileOffset.h"
#include "flv/oFlvTimeStamp.h"

namespace zavrin {

class TMemoryMappedFile;

// Flag bit: the payload failed to decode and RawData holds it instead of the typed fields.
constexpr uint16_t RawPayload = 0x0800;
// Flag bit: the tag was read whole from a file, and what its header held there was recorded
// (UnchangedSource compares with that instead of reading the file again).
constexpr uint16_t InputHeaderKept = 0x0400;
// Flag bit: the previous-tag size before the tag in the file it was read from is the size of the
// tag read before it there (11 + its DataSize).
constexpr uint16_t InputSizeBefore = 0x0200;

// The type identifiers of the tag family.
inline constexpr uint16_t kFlvTagId = 0x4002, kFlvVideoTagId = 0x4003, kFlvAudioTagId = 0x4004,
                          kFlvAmfTagId = 0x4006;

class oFlvTag : public oOwning<oFlvTag, oBase> {
  public:
    oFlvFileOffset FileOffset;  // 0-based offset of the first payload byte in the file read from
    oUI8 TagType;               // 8 audio, 9 video, 18 script data, anything else kept as is
    oUI32 DataSize;  // payload length as read; writing neither uses nor changes it

  private:
    uint32_t m_inputTime = 0;  // TimeStamp as read (with InputHeaderKept)

  public:
    oFlvTimeStamp TimeStamp;  // milliseconds, extended byte included

  private:
    // As read (with InputHeaderKept): header bytes 8..10 in the upper three bytes, and in the
    // lowest the type byte of a plain tag or the first payload byte of a typed one.
    uint32_t m_inputHead = 0;

  public:
    oUI32 Reserved;        // header bytes 7..10 as read, byte 7 least significant
    uint32_t EndTime = 0;  // last millisecond the tag covers; set by the statistics pass

    // The payload as bytes (untyped tags, or typed ones that failed), the sixth property. Nearly
    // no audio or video tag ever uses it, so it is made empty and Unassigned on first use; its
    // address holds for the tag's life. Read paths use RawDataIfMade, which makes nothing: a tag
    // without it behaves as one whose RawData is empty.
    oStreamData& RawData();
    oStreamData* RawDataIfMade() { return m_raw.get(); }
    const oStreamData* RawDataIfMade() const { return m_raw.get(); }
    // RawData objects alive now in the process, for tests that no tag leaves one behind.
    static size_t RawDataCount();

    ~oFlvTag() override;

    // A file holds hundreds of thousands of tags: they come from the block pool.
    static void* operator new(size_t size) { return BlockPool::Allocate(size); }
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        return BlockPool::Allocate(size, std::nothrow);
    }
    static void operator delete(void* block, size_t size) noexcept { BlockPool::Free(block, size); }

    uint16_t TypeId() const override { return kFlvTagId; }
    std::string GetText() override;
    StringListPtr GetPropertyText(int index) override;
    void Init() override;
    void Clear() override;
    void Done() override;
    void Reset() override;
    void CopyTo(oBase& destination) override;
    void SaveReferences(koStream& stream) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;
    // RawData follows the owned members.
    int PropertyCount() override;
    oBase* PropertyAt(int index) override;
    std::string PropertyName(int index) override;
    // What was recorded on reading a file stays out of the native form.
    uint16_t UnrecordedFlags() const override { return Written | InputHeaderKept | InputSizeBefore; }

    // The payload operations of the tag family. LoadData gets a stream holding exactly the
    // payload and should consume all of it (it may raise); SaveData writes the payload and nothing
    // else; GetDataSize is the number of bytes SaveData would write now. The context is the
    // reading's (its status object, the budget that values read are charged to).
    virtual uint32_t GetDataSize();
    virtual void SaveData(koStream& stream);
    virtual void LoadData(koStream& stream, DecodeContext& context);

    // Reads one tag whose type byte is at the stream's position; leaves the position after the
    // payload (or at the end when the payload was cut off).
    // Messages go to the context's status object.
    void ReadFlv(koStream& stream, DecodeContext& context) { ReadFlv(stream, 0, context); }
    // The same for a stream that is a window of a file starting at streamOffset in it: FileOffset
    // and the process text count from the file's start.
    void ReadFlv(koStream& stream, uint64_t streamOffset, DecodeContext& context);
    // For a caller with no context of its own: messages go to the process-wide status object.
    void ReadFlv(koStream& stream, uint64_t streamOffset = 0);
    // Appends the tag in FLV form. A payload over 16,777,215 bytes cannot be described by the
    // header: the write raises before anything is written.
    void WriteFlv(koStream& stream, StatErr& status);
    void WriteFlv(koStream& stream);  // in the process-wide status object
    // The number of bytes WriteFlv writes.
    uint64_t FlvSize();
    // The mapped file this tag was read from, when what WriteFlv would write now is still that
    // file's own bytes (its 11 + DataSize bytes from FileOffset - 11 on); nullptr otherwise. The
    // writer then lets the kernel copy them. Tells it from what was recorded on reading, without
    // reading the file.
    const TMemoryMappedFile* UnchangedSource();

  private:
    friend class oOwning<oFlvTag, oBase>;
    std::unique_ptr<oStreamData> m_raw;  // RawData once made
    // Without m_raw: the RawData not made has lost its Unassigned mark, as Reset leaves it.
    bool m_rawUnmarked = false;

    // The bytes RawData holds (0 when it was never made), and the payload's n bytes kept there.
    uint32_t RawSize() const;
    void TakeRawPayload(koStream& stream, uint32_t n);
    // Forgets the RawData: it reads as an empty one again, Unassigned unless unassigned is false.
    void DropRawData(bool unassigned) noexcept;

    // The owned members stored in the tag, in property order; RawData follows them.
    std::array<oBase*, 5> Own() { return {&FileOffset, &TagType, &DataSize, &TimeStamp, &Reserved}; }
    static constexpr std::array<const char*, 6> kOwnNames{"FileOffset", "TagType",  "DataSize",
                                                          "TimeStamp",  "Reserved", "RawData"};

    void HeaderBytes(uint8_t (&header)[11], uint32_t payloadSize) const;
    // RawData when it is a view of the input at FileOffset, DataSize bytes long.
    const TMemoryMappedFile* RawSource() const;

  protected:
    // The mapped file when the payload (unless it is kept raw) is a view of the input at
    // FileOffset; nullptr for payloads that are decoded and encoded again.
    virtual const TMemoryMappedFile* PayloadSource();
    // The first payload byte as read (with InputHeaderKept, for a typed tag).
    uint8_t InputLeadByte() const { return static_cast<uint8_t>(m_inputHead); }
};

// What audio and video tags share: a payload made of one flags byte and the data after it. The
// typed tag declares the two members under its own names and hands them over here through
// accessors (which cost a tag no storage, unlike references).
class oFlvMediaTag : public oOwning<oFlvMediaTag, oFlvTag> {
  public:
    void Init() override;
    void Reset() override;
    void CopyTo(oBase& destination) override;
    // The flags byte and the data. A payload that was only the flags byte is written back with
    // it (the flags member loses its Unassigned mark when a payload is read into it); a new tag
    // without data writes nothing.
    uint32_t GetDataSize() override;
    void SaveData(koStream& stream) override;
    void LoadData(koStream& stream, DecodeContext& context) override;

  protected:
    const TMemoryMappedFile* PayloadSource() override;

    struct Layout {
        uint8_t tagType;
        const char* flagsName;
        const char* dataName;
    };
    // A constant of the typed tag, found through the table rather than kept in every tag.
    virtual const Layout& TagLayout() const = 0;
    virtual oUI8& FlagsMember() = 0;
    virtual oStreamData& DataMember() = 0;

  private:
    friend class oOwning<oFlvMediaTag, oFlvTag>;
    bool HasFlagsByte() { return DataMember().Size() > 0 || !FlagsMember().TestFlags(Unassigned); }
    std::array<oBase*, 2> Own() { return {&FlagsMember(), &DataMember()}; }
    std::string OwnName(int i) const { return i == 0 ? TagLayout().flagsName : TagLayout().dataName; }
};

}  // namespace zavrin
