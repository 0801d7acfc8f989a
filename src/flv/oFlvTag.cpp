#include "flv/oFlvTag.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <atomic>

#include "core/MemoryMap.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/FlvUtils.h"

namespace zavrin {

static_assert(alignof(oFlvTag) <= BlockPool::kAlignment);

namespace {
// RawData objects alive now.
std::atomic<size_t> g_rawCount{0};

// The native record of a RawData that holds nothing: the flags given, no extra data, no
// messages, no bytes.
std::array<uint8_t, 8> EmptyRawRecord(uint16_t flags) {
    return {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8), 0, 0, 0, 0, 0, 0};
}

const char* const kHeaderCutOff = "Cannot import Tag Header. End of data encountered.";
const char* const kTruncated = "Tag data truncated. End of data encountered.";
const char* const kParseError = "Error parsing tag data.";
const char* const kNotAllParsed = "Not all data in tag parsed.";
const char* const kExporting = "Exporting Tag...";

// The type byte a typed tag is read from; -1 for a plain tag, which takes any other.
int TypedTagType(uint16_t typeId) {
    switch (typeId) {
        case kFlvAudioTagId:
            return kFlvAudio;
        case kFlvVideoTagId:
            return kFlvVideo;
        case kFlvAmfTagId:
            return kFlvScriptData;
        default:
            return -1;
    }
}

std::string ImportingText(uint64_t offset) {
    char text[64];
    std::snprintf(text, sizeof text, "Importing Tag at file offset 0x%.8" PRIX64 "...", offset);
    return text;
}
}  // namespace

std::string oFlvTag::GetText() {
    return "[FlvTag] " + std::string(" ") + TimeStamp.GetText();
}

StringListPtr oFlvTag::GetPropertyText(int index) {
    switch (index - oBase::PropertyCount()) {
        case 2: {
            const char* name = "Unknown";
            if (TagType.Value == kFlvAudio) name = "Audio";
            if (TagType.Value == kFlvVideo) name = "Video";
            if (TagType.Value == kFlvScriptData) name = "AmfData";
            return std::make_unique<StringList>(StringList{name});
        }
        case 4:
            return std::make_unique<StringList>(StringList{TimeToText(EndTime)});
        case 1:
        case 3:
        case 5:
        case 6:
            return nullptr;
        default:
            return oBase::GetPropertyText(index);
    }
}

oFlvTag::~oFlvTag() {
    if (m_raw) --g_rawCount;
}

oStreamData& oFlvTag::RawData() {
    if (m_raw) return *m_raw;
    auto raw = std::make_unique<oStreamData>();
    InitMember(*raw);
    raw->SetUnassigned(!m_rawUnmarked);
    m_raw = std::move(raw);
    m_rawUnmarked = false;
    ++g_rawCount;
    return *m_raw;
}

void oFlvTag::DropRawData(bool unassigned) noexcept {
    if (m_raw) {
        m_raw.reset();
        --g_rawCount;
    }
    m_rawUnmarked = !unassigned;
}

size_t oFlvTag::RawDataCount() {
    return g_rawCount;
}

void oFlvTag::Init() {
    Owning::Init();
    DropRawData(true);
}

void oFlvTag::Clear() {
    oBase::Clear();
    EndTime = 0;
}

void oFlvTag::Done() {
    // A finished RawData holds no bytes: only its mark is left to remember.
    if (oStreamData* raw = RawDataIfMade()) {
        raw->Done();
        DropRawData(raw->TestFlags(Unassigned));
    }
    Owning::Done();
}

void oFlvTag::Reset() {
    if (oStreamData* raw = RawDataIfMade())
        raw->Reset();
    else
        m_rawUnmarked = true;  // what a reset RawData is: empty, without the Unassigned mark
    Owning::Reset();
}

void oFlvTag::CopyTo(oBase& destination) {
    Owning::CopyTo(destination);
    auto& target = static_cast<oFlvTag&>(destination);
    // A RawData once made stays where it is for the tag's life (PropertyAt hands out its address).
    if (oStreamData* raw = RawDataIfMade()) {
        raw->CopyTo(target.RawData());
    } else if (oStreamData* targetRaw = target.RawDataIfMade()) {
        oStreamData empty;
        empty.SetUnassigned(!m_rawUnmarked);
        empty.CopyTo(*targetRaw);
    } else {
        target.DropRawData(!m_rawUnmarked);
    }
    target.EndTime = EndTime;
    target.m_inputTime = m_inputTime;
    target.m_inputHead = m_inputHead;
}

void oFlvTag::SaveReferences(koStream& stream) {
    Owning::SaveReferences(stream);
    if (oStreamData* raw = RawDataIfMade()) raw->SaveReferences(stream);
}

// Native form: base record, the six members' records, EndTime u32 LE.
void oFlvTag::SaveToStream(koStream& stream) {
    Owning::SaveToStream(stream);
    if (oStreamData* raw = RawDataIfMade()) {
        raw->SaveToStream(stream);
    } else {
        const auto record = EmptyRawRecord(m_rawUnmarked ? 0 : Unassigned);
        stream.WriteBlock(record.data(), static_cast<uint32_t>(record.size()));
    }
    stream.WriteU32LE(EndTime);
}

void oFlvTag::LoadFromStream(koStream& stream) {
    Owning::LoadFromStream(stream);
    ClearFlags(InputHeaderKept | InputSizeBefore);  // nothing was recorded for this object
    // The record of an empty RawData makes none where there is none; anything else is loaded
    // into one.
    bool empty = false;
    if (!m_raw && stream.Aligned() && stream.Remaining() >= 8) {
        const uint8_t* at = stream.Data() + (stream.Position() - 1);
        for (const bool unassigned : {true, false}) {
            if (std::memcmp(at, EmptyRawRecord(unassigned ? Unassigned : 0).data(), 8) != 0) continue;
            DropRawData(unassigned);
            stream.SetPosition(stream.Position() + 8);
            empty = true;
            break;
        }
    }
    if (!empty) RawData().LoadFromStream(stream);
    EndTime = stream.ReadU32LE();
}

int oFlvTag::PropertyCount() {
    return Owning::PropertyCount() + 1;
}

oBase* oFlvTag::PropertyAt(int index) {
    return index == Owning::PropertyCount() + 1 ? &RawData() : Owning::PropertyAt(index);
}

std::string oFlvTag::PropertyName(int index) {
    return index == Owning::PropertyCount() + 1 ? kOwnNames[5] : Owning::PropertyName(index);
}

uint32_t oFlvTag::RawSize() const {
    const oStreamData* raw = RawDataIfMade();
    return raw ? raw->Size() : 0;
}

void oFlvTag::TakeRawPayload(koStream& stream, uint32_t n) {
    oStreamData& raw = RawData();
    raw.Stream.Clear();
    raw.Assign(stream, n);
    raw.SetUnassigned(false);
}

uint32_t oFlvTag::GetDataSize() {
    return RawSize();
}

void oFlvTag::SaveData(koStream& stream) {
    if (const oStreamData* raw = RawDataIfMade()) stream.WriteBlock(raw->Bytes(), raw->Size());
}

void oFlvTag::LoadData(koStream& stream, DecodeContext&) {
    TakeRawPayload(stream, stream.Remaining());
}

// Tag layout (offsets from the type byte):
//   0      type             u8
//   1..3   payload length   u24 BE
//   4..6   timestamp        u24 BE, bits 23-0 of the time
//   7      timestamp        bits 31-24 of the time (extended timestamp)
//   8..10  stream id        kept opaque; Reserved holds bytes 7..10 as one u32 LE
//   11..   payload
void oFlvTag::ReadFlv(koStream& stream, uint64_t streamOffset) {
    DecodeContext context = DefaultDecodeContext();
    ReadFlv(stream, streamOffset, context);
}

void oFlvTag::ReadFlv(koStream& stream, uint64_t streamOffset, DecodeContext& context) {
    StatErr& status = context.status;
    // Every tag is a process, but its text is only built if something reads it.
    ProcessScope process(status, LazyText{nullptr, ImportingText, streamOffset + stream.Position() - 1u});

    try {
        TagType.ReadValue(stream);
        DataSize.Value = stream.ReadU24BE();
        TimeStamp.ReadFlv(stream);
        Reserved.ReadValue(stream);
        TimeStamp.Value |= (Reserved.Value & 0xFF) << 24;
        FileOffset.Value = streamOffset + stream.Position() - 1;
    } catch (const std::exception&) {
        status.Error(3, kHeaderCutOff, this);
    }
    if (DataSize.Value == 0) return;

    uint32_t n = DataSize.Value;
    if (stream.Remaining() < n) {
        n = stream.Remaining();
        status.Warning(6, kTruncated, this);
    }
    // What the header held, for telling later whether the tag still is the file's bytes. Only
    // for a whole tag of the type its class is made for.
    const int typed = TypedTagType(TypeId());
    if (n == DataSize.Value && (typed < 0 || TagType.Value == typed)) {
        const uint8_t lead = typed < 0 ? TagType.Value : stream.Data()[stream.Position() - 1];
        m_inputTime = TimeStamp.Value;
        m_inputHead = (Reserved.Value & 0xFFFFFF00u) | lead;
        SetFlags(InputHeaderKept);
    }
    // Decode straight from the source's memory; the payload is copied only if decoding fails.
    const char* failure = nullptr;
    {
        koStream window;  // on the stack: one heap allocation less per tag
        window.SetWindow(stream, n);
        try {
            LoadData(window, context);
            if (window.Remaining() > 0) failure = kNotAllParsed;
        } catch (...) {
            failure = kParseError;
        }
    }
    if (failure) {
        status.Warning(6, failure, this);
        TakeRawPayload(stream, n);
        SetFlags(RawPayload);
    } else {
        stream.SetPosition(stream.Position() + n);
    }
}

void oFlvTag::HeaderBytes(uint8_t (&header)[11], uint32_t payloadSize) const {
    const uint32_t time = TimeStamp.Value;
    const uint32_t reserved = (Reserved.Value & 0xFFFFFF00u) | time >> 24;
    header[0] = TagType.Value;
    header[1] = static_cast<uint8_t>(payloadSize >> 16);
    header[2] = static_cast<uint8_t>(payloadSize >> 8);
    header[3] = static_cast<uint8_t>(payloadSize);
    header[4] = static_cast<uint8_t>(time >> 16);
    header[5] = static_cast<uint8_t>(time >> 8);
    header[6] = static_cast<uint8_t>(time);
    for (int i = 0; i < 4; ++i) header[7 + i] = static_cast<uint8_t>(reserved >> (8 * i));
}

void oFlvTag::WriteFlv(koStream& stream) {
    WriteFlv(stream, StatErr::Instance());
}

void oFlvTag::WriteFlv(koStream& stream, StatErr& status) {
    ProcessScope process(status, LazyText{kExporting});
    const bool raw = TestFlags(RawPayload);
    const uint32_t size = raw ? RawSize() : GetDataSize();
    // A longer payload would wrap the 24-bit length and corrupt every tag after it.
    if (size > kMaxFlvPayload)
        throw Exception("Tag data of " + std::to_string(size) +
                        " bytes exceeds the FLV limit of 16777215 bytes.");
    uint8_t header[11];
    HeaderBytes(header, size);
    stream.WriteBlock(header, sizeof header);
    if (raw) {
        oFlvTag::SaveData(stream);  // the kept bytes, whatever the tag's type
        return;
    }
    const uint32_t start = stream.Position();
    SaveData(stream);
    if (stream.Position() - start != size) throw Exception("Tag data size changed while writing.");
}

const TMemoryMappedFile* oFlvTag::RawSource() const {
    const oStreamData* raw = RawDataIfMade();
    const TMemoryMappedFile* file = raw ? raw->Stream.Lender() : nullptr;
    if (!file || raw->Size() != DataSize.Value || raw->Stream.Capacity() != DataSize.Value ||
        raw->Bytes() != file->view + FileOffset.Value)
        return nullptr;
    return file;
}

const TMemoryMappedFile* oFlvTag::PayloadSource() {
    return TypeId() == kFlvTagId ? RawSource() : nullptr;
}

// The payload is the file's own bytes when it is a view of them of the length read (a view keeps
// its length until it is changed, when it becomes a copy): DataSize is then the one read, and the
// header is the file's when the other fields are what they were.
const TMemoryMappedFile* oFlvTag::UnchangedSource() {
    if (!TestFlags(InputHeaderKept)) return nullptr;
    const TMemoryMappedFile* file = TestFlags(RawPayload) ? RawSource() : PayloadSource();
    const uint64_t offset = FileOffset.Value;
    if (!file || !file->mapped || offset < 11 || offset + DataSize.Value > file->Length()) return nullptr;
    const int typed = TypedTagType(TypeId());
    const uint8_t type = typed < 0 ? static_cast<uint8_t>(m_inputHead) : static_cast<uint8_t>(typed);
    if (TagType.Value != type || TimeStamp.Value != m_inputTime ||
        (Reserved.Value & 0xFFFFFF00u) != (m_inputHead & 0xFFFFFF00u))
        return nullptr;
    return file;
}

uint64_t oFlvTag::FlvSize() {
    return 11 + static_cast<uint64_t>(TestFlags(RawPayload) ? RawSize() : GetDataSize());
}

// ---------------------------------------------------------------------------------------------
// Audio and video: flags byte + data

void oFlvMediaTag::Init() {
    Owning::Init();
    TagType.Value = TagLayout().tagType;
    FlagsMember().SetUnassigned(true);
}

void oFlvMediaTag::Reset() {
    Owning::Reset();
    FlagsMember().SetUnassigned(true);
}

void oFlvMediaTag::CopyTo(oBase& destination) {
    // Audio into video would pass the cast: both are media tags.
    if (destination.TypeId() != TypeId()) throw Exception("CopyTo: destination of another type");
    Owning::CopyTo(destination);
}

uint32_t oFlvMediaTag::GetDataSize() {
    return HasFlagsByte() ? 1 + DataMember().Size() : 0;
}

void oFlvMediaTag::SaveData(koStream& stream) {
    if (!HasFlagsByte()) return;
    FlagsMember().WriteValue(stream);
    stream.WriteBlock(DataMember().Bytes(), DataMember().Size());
}

const TMemoryMappedFile* oFlvMediaTag::PayloadSource() {
    const TMemoryMappedFile* file = DataMember().Stream.Lender();
    const uint64_t offset = FileOffset.Value;
    const koStream& data = DataMember().Stream;
    if (!file || !HasFlagsByte() || data.Size() + 1 != DataSize.Value || data.Capacity() != data.Size() ||
        offset >= file->Length() || data.Data() != file->view + offset + 1 ||
        FlagsMember().Value != InputLeadByte())
        return nullptr;
    return file;
}

void oFlvMediaTag::LoadData(koStream& stream, DecodeContext&) {
    FlagsMember().ReadValue(stream);  // an empty payload fails here and is kept raw
    FlagsMember().SetUnassigned(false);
    DataMember().Stream.Clear();
    DataMember().Assign(stream, stream.Remaining());
}

}  // namespace zavrin
