#pragma once
// A whole FLV file in memory: header fields, extra header bytes and the tags in file order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/FileIdentity.h"
#include "core/oBase.h"
#include "core/oObjList.h"
#include "core/oOwning.h"
#include "core/oStreamData.h"
#include "core/oStringZ.h"
#include "core/oUI8.h"
#include "flv/FlvFormat.h"
#include "flv/FlvResync.h"
#include "flv/oFlvTagList.h"

namespace zavrin {

class oFlvTag;
class FlvSink;
class FlvReader;
class TMemoryMappedFile;
class ReadLease;
class SafeFileWriter;
class StatErr;
class DecodeBudget;
struct DecodeContext;

// Byte totals and tag counts by tag kind. Every byte sum counts a tag's written size plus the
// four-byte previous-tag size that follows it; totalBytes adds the header bytes. videoFrames and
// keyFrames split the video tags (keyframes as IsKeyframe tells); pictures counts the video tags
// that hold a coded picture, the frames of the frame rate: every video tag of the codecs without
// packet types (oFlvVideoTag::HasPacketTypes), and of the others the coded frames.
struct StreamTotals {
    uint64_t totalBytes = 0, videoBytes = 0, audioBytes = 0, dataBytes = 0, otherBytes = 0;
    uint64_t videoFrames = 0, keyFrames = 0, audioFrames = 0, dataTags = 0, otherTags = 0;
    uint64_t pictures = 0;
};

// The timing of one kind of tag (the pictures of the video, the audio tags): how many, their
// payload bytes, the first and last time, and how far apart they follow, in bounded memory: the
// spacings in whole milliseconds counted into bins, so that their median is known without
// keeping them.
struct TrackTiming {
    static constexpr uint32_t kBins = 2048;  // spacings of 1 to 2047 ms; longer ones share the last
    uint64_t tags = 0;
    uint64_t payloadBytes = 0;  // of every tag of the kind (a video sequence header too)
    uint32_t firstTime = 0, lastTime = 0;
    uint64_t spacingCount = 0;
    std::array<uint32_t, kBins> spacings{};  // bin 0 unused: tags at one time are no spacing

    void AddBytes(uint64_t bytes) { payloadBytes += bytes; }
    void AddTime(uint32_t time) {
        if (tags++ == 0) {
            firstTime = lastTime = time;
            return;
        }
        // A time going back (a join, a reordered tag) or standing still gives no spacing.
        if (time > lastTime) {
            const uint64_t gap = uint64_t{time} - lastTime;
            ++spacings[gap < kBins ? gap : kBins - 1];
            ++spacingCount;
        }
        lastTime = std::max(lastTime, time);
    }
    // The typical distance between tags in milliseconds: the mean of the spacings within one
    // millisecond of their median (timestamps rounded to the millisecond alternate between two
    // neighbours, 33 and 34 ms for 29.97 pictures a second); 0 without spacings.
    double TypicalSpacing() const;
};

struct StreamTiming {
    TrackTiming video, audio;
};

// AudioDelay's answer when the stream lacks audio or video.
constexpr int32_t kNoAudioDelay = static_cast<int32_t>(0xFF000000);

class oFlv : public oOwning<oFlv, oBase> {
  public:
    // The five properties. Flags and ExtraData hide the base object's field and accessor of the
    // same names inside this class; those stay reachable as oBase::Flags and oBase::ExtraData().
    oStringZ FileName;      // file last loaded or saved; Unassigned until then
    oUI8 Version;           // header version byte; 1 for a new object
    oUI8 Flags;             // header flags byte as read; writing rebuilds the byte from the tags
    oStreamData ExtraData;  // header bytes between byte 9 and the data offset
    oFlvTagList Tags;       // the tags in file order
    int32_t Duration = -1;  // ms, from the statistics pass; -1 until computed

    uint16_t TypeId() const override { return 0x4000; }
    std::string GetText() override { return "[FLV Object]"; }
    StringListPtr GetPropertyText(int index) override;
    void Clear() override;
    // The copy shares the tags (a copied list holds the same objects).
    void CopyTo(oBase& destination) override;
    // Native form: base record, the five members' records, Duration i32 LE.
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;

    // Appends the file's tags to Tags (callers use a new object). Outside batch mode a damaged
    // file gives a warning and keeps the tags read so far; in batch mode the error propagates.
    // The file, of any size, is mapped whole (payloads borrow its bytes) but read in blocks of at
    // most windowBytes (more where one tag needs it) that move forward as reading goes.
    // The file's tags and values are charged to budget, or to one sized by the file when it is
    // nullptr.
    // With a lease, the file is leased before it is read (see ReadLease): one open for writing is
    // refused with "File is being written: " + name.
    void LoadFromFile(const std::string& name, uint64_t windowBytes = kReadWindow,
                      DecodeBudget* budget = nullptr, ReadLease* lease = nullptr);
    // Called once while LoadFromFile reads, as soon as the first kInStepBytes of the file have
    // been read with every tag in step (never for a file that fails before, nor a shorter one):
    // for work worth starting only for an input that shows itself an FLV file. Empty for none.
    void WhenReadInStep(std::function<void()> call) { m_whenInStep = std::move(call); }
    static constexpr uint64_t kInStepBytes = 1u << 20;
    // Writes the file through a temporary that replaces the target only when complete.
    void SaveToFile(const std::string& name, bool overwrite, LinkPolicy links = LinkPolicy::Follow);
    // Writes the whole file into a completed temporary and hands back its writer, whose Commit
    // puts it in place (destroying the writer instead leaves the target as it is). Outside batch
    // mode a failure gives a warning and nullptr. made, when given, is the writer to use: one
    // the caller made for the same name, overwrite and links, with nothing written yet.
    std::unique_ptr<SafeFileWriter> SaveToTemporary(const std::string& name, bool overwrite,
                                                    LinkPolicy links = LinkPolicy::Follow,
                                                    std::unique_ptr<SafeFileWriter> made = nullptr);
    // The loaded file as it was when loading began (exists false before a load).
    const FileIdentity& LoadedIdentity() const { return m_loadedIdentity; }
    // Whether the loaded file's name still leads to that file, with its size and modification
    // time as they were when loading began: false once another process wrote to it, cut it,
    // appended to it or put another file in its place.
    bool InputUnchanged() const;
    // Makes the next LoadFromFile a repairing one that logs each change into log (nullptr: the
    // plain reading again). Where the plain reading finds the tag stream out of step, a tag cut by
    // the end of the file, a tag of a type the format has not, or no header at the start, the
    // repairing reading skips or recovers what it must (FlvResync.h) and reads on; elsewhere it is
    // the plain reading.
    void RepairInto(RepairLog* log) { m_repair = log; }
    // The tag at 0-based index i as its header and payload are written, and the file offset of
    // its header; false for an entry that is no tag.
    bool TagBytes(uint32_t i, std::vector<uint8_t>& bytes, uint64_t& at);
    // Makes the tag at 0-based index i a tag of the given type, read again from its bytes with
    // that type byte: a repair of a type byte damaged into the other media type. False when the
    // entry is no tag.
    bool RetypeTag(uint32_t i, uint8_t type);
    // Gives back its type to each tag of a type byte the format has not (one the repairing reading
    // kept as it was) whose first payload bytes the tracks before it now show, as the reading
    // judges them: for after other tags changed type, so that a reading of the written file finds
    // nothing more to recover. Each is logged into log; true when there was one.
    bool RecoverUnknownTypes(RepairLog& log);
    // Reads an FLV file from a stream positioned at its first byte, charging budget as
    // LoadFromFile does.
    void ReadFlv(koStream& stream, DecodeBudget* budget = nullptr);
    // The status object this file's loading, saving and metadata import report to: the
    // process-wide one until ReportTo names another (nullptr: the process-wide one again), which
    // has to outlive them.
    void ReportTo(StatErr* status) { m_status = status; }
    StatErr& Status() const;
    // Writes the object in FLV form at the stream's position.
    void WriteFlv(koStream& stream);

    // The bytes of the input one read of LoadFromFile brings in.
    static constexpr uint64_t kReadWindow = 1u << 20;
    // Inputs of at least fromBytes are read ahead in windows of windowBytes by helper threads,
    // where the machine has a core to spare and the bytes are in the page cache. Tests set it for
    // small files and windows, and back.
    static constexpr uint64_t kReadAheadFrom = 64u << 20;
    static constexpr uint32_t kReadAheadWindow = 4u << 20;
    static void SetReadAhead(uint64_t fromBytes, uint32_t windowBytes);
    // Where the tags are walked ahead instead (the helpers each walking a segment of the file), the
    // segments are twice the window long, or segmentBytes when it is not 0: tests set it for
    // small files, and back to 0.
    static void SetWalkSegment(uint64_t segmentBytes);
    // How many tags loads in this process took from the helpers' walk.
    static uint64_t TagsWalked();
    // Tells the loads that this many processes run loads at once (-j): each starts fewer helper
    // threads, so that together they do not take many times the processors.
    static void ShareProcessors(unsigned processes);

    // Bytes before the first tag in a written file: the header and the first previous-tag size.
    uint32_t HeaderSize() const { return kFlvHeaderSize + kFlvTagSizeFieldSize + ExtraData.Size(); }
    bool HasVideo() const { return Flags.Value & kFlvHasVideo; }
    bool HasAudio() const { return Flags.Value & kFlvHasAudio; }
    bool HasScriptData() const { return Flags.Value & kFlvHasScriptData; }

    // Statistics over the tag list as it stands. Times are full 32-bit tag times in ms.
    uint32_t TagCount();
    // The tag at 1-based position i; nullptr for an entry that is not a tag.
    oFlvTag* TagAt(uint32_t i);
    // Picture size decoded from the first video tag; 0 x 0 when there is none or it cannot be read.
    // When the first tag is of a codec with packet types (AVC, HEVC, enhanced) and gives none, the
    // first later tag of the same codec that gives one: the size is in a sequence header or a key
    // frame, which need not come first.
    void GetPictureSize(int32_t& width, int32_t& height);
    // The frames a second the video's sequence header before its first picture states (the VUI
    // timing of H.264, the VPS or SPS timing of HEVC); 0 when the first video codec is another,
    // or the header states none.
    double StatedFrameRate();
    // Sample rate, sample size in bits and channels of the sound, from the first non-empty audio
    // tag: the AudioSpecificConfig of AAC, the frame header of MP3, the identification header of
    // Opus, else the flags byte (and the fixed rates of the codecs whose flags cannot say them).
    // False without audio.
    struct SoundFormat {
        uint32_t sampleRate = 0;
        uint32_t sampleSize = 16;
        uint32_t channels = 0;
    };
    bool GetSoundFormat(SoundFormat& format);
    // The time of the last tag of the list (not necessarily the largest); 0 for an empty list.
    uint32_t LastTimeStamp();
    // Sets the EndTime of every audio, video and script-data tag, and Duration: the largest of
    // the end of the last audio tag's sound, the last video tag's time and the last script tag's.
    void ComputeEndTimes();
    // Duration once ComputeEndTimes has found one; LastTimeStamp otherwise.
    int32_t GetDuration();
    void GetStreamTotals(StreamTotals& totals);
    // Codec of the first video tag (an enhanced tag's FourCC as a big-endian number); -1 without
    // video.
    int64_t VideoCodecId();
    // Sound format of the first audio tag that has a payload (an enhanced tag's FourCC as a
    // big-endian number); -1 without one.
    int64_t AudioCodecId();
    // Time of the last keyframe; 0 without keyframes.
    uint32_t LastKeyframeTimeStamp();
    // First video time minus first audio time, 0 when video starts first; kNoAudioDelay when
    // either kind is missing.
    int32_t AudioDelay();
    // Whether the last video tag is a keyframe (true without video). Tags that IsKeyframe never
    // counts (ends of sequence, metadata, commands, unreadable headers) are passed over.
    bool CanSeekToEnd();

  private:
    friend class oOwning<oFlv, oBase>;
    // The owned members in property order, and their property names.
    std::array<oBase*, 5> Own() { return {&FileName, &Version, &Flags, &ExtraData, &Tags}; }
    static constexpr std::array<const char*, 5> kOwnNames{"FileName", "Version", "Flags", "ExtraData",
                                                          "Tags"};

    std::string m_loadedFrom;  // the file whose bytes the tags may borrow
    std::function<void()> m_whenInStep;
    StatErr* m_status = nullptr;  // nullptr: the process-wide status object
    FileIdentity m_loadedIdentity;
    RepairLog* m_repair = nullptr;  // the repairing reading's log; nullptr: the plain reading
    bool m_zeroSizes = false;       // the repairing reading found a file whose sizes are all 0
    bool m_sizesShown = false;      // ... or one whose last size shows its last tag

    void ReadHeader(koStream& stream, StatErr& status);
    // Reads the tags from the stream's position on; with windows, the stream is their current
    // window, which they move forward whenever the next tag does not lie whole in it.
    void ReadTags(koStream& stream, FlvReader* reader, DecodeContext& context);
    bool RecordTag(koStream& stream, FlvReader& reader, bool sizeBeforeRight, uint32_t& size, DecodeContext& context);
    uint32_t RecordRun(koStream& stream, FlvReader& reader, uint32_t& lastSize, uint64_t& nextProgress,
                       DecodeContext& context);
    uint32_t TakeWalked(FlvReader& reader, uint64_t& at, uint32_t& lastSize, uint64_t& nextProgress,
                        DecodeContext& context);
    // The repairing reading (oFlvResync.cpp).
    uint64_t Resync(TMemoryMappedFile& file, uint64_t h, bool read, DecodeContext& context);
    bool RepairUnknownType(TMemoryMappedFile& file, uint64_t h, uint64_t& resume, DecodeContext& context);
    bool RepairStart(TMemoryMappedFile& file, uint64_t& at);
    ResyncScan ScanFrom(const TMemoryMappedFile& file, uint64_t at);
    bool EntryTime(uint32_t i, uint8_t& type, uint32_t& time);
    uint32_t LastKeptSize();
    uint32_t LostTags(const ResyncScan& scan, uint64_t resume, uint32_t dropped, uint64_t& walked);
    uint8_t RecoveredType(const TMemoryMappedFile& file, const uint8_t* payload, uint32_t n);
    void AddRecoveredTag(TMemoryMappedFile& file, uint64_t h, uint32_t n, uint8_t type, DecodeContext& context);
    void Log(RepairEntry::Kind kind, uint64_t offset, uint64_t length, uint32_t lost, std::string why);
    // ReadFlv of a mapped file, read through windows; cut tells whether the file was found cut
    // shorter while it was read.
    void ReadMappedFlv(TMemoryMappedFile& file, uint64_t windowBytes, bool& cut, DecodeContext& context);
    // The flags byte a written file carries: which kinds of tags it holds.
    uint8_t WrittenFlags();
    // Writes the file at the stream's position, or through a sink that empties the stream into a
    // file between tags and may copy unchanged tags from the input instead.
    void WriteFlvTo(koStream& stream, FlvSink* sink);
};

// What the loader refuses in a file that begins with these 9 bytes (its first refusal, in the
// words it gives), or nullptr when the header is one it reads: for a stream that must be checked
// before it is copied anywhere.
const char* FlvHeaderFault(const uint8_t* header);

// A new, empty tag object for a tag type byte: audio, video, script data or a plain tag.
oFlvTag* CreateFlvTag(uint8_t tagType);

// A video tag whose frame type is 1 (enhanced: bits 6-4 of the flags). For the codecs with packet
// types (oFlvVideoTag::HasPacketTypes), never a tag whose header cannot be read, an end of
// sequence, enhanced metadata or a command: seeking there finds no picture. A sequence header
// with frame type 1 stays a keyframe, the first entry of the index, as players expect.
bool IsKeyframe(const oFlvTag& tag);

}  // namespace zavrin
