// The resynchronising reading: how a damaged file is read on past its damage when a repair is asked
// for. Runs only where the plain reading would fail or keep what it cannot trust, so that the
// reading of an undamaged file is the plain one, byte for byte and at its speed.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/DecodeContext.h"
#include "core/Exception.h"
#include "core/MemoryMap.h"
#include "core/koStream.h"
#include "flv/FlvResync.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"

namespace zavrin {

namespace {
uint32_t U24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | U24(p + 1);
}
uint32_t TimeAt(const uint8_t* header) {
    return U24(header + 4) | static_cast<uint32_t>(header[7]) << 24;
}

// A time that a tag after a damaged region may have: near the start (a recorder that restarted),
// or within the range read so far, later by at most what the bytes between could hold at the
// file's rate so far, with a minute's room.
bool PlausibleTime(const ResyncScan& scan, uint64_t p, uint32_t time) {
    constexpr uint32_t kRestart = 10000, kSlack = 60000;
    if (!scan.timed || time <= kRestart) return true;
    if (uint64_t{time} + kRestart < scan.lastTime) return false;
    const double perByte = scan.timedAt > 0 ? double(scan.lastTime) / double(scan.timedAt) : 0;
    const double span = p > scan.timedAt ? double(p - scan.timedAt) * perByte * 2 : 0;
    return double(time) <= double(scan.lastTime) + kSlack + span;
}

std::string Text(const char* format, uint64_t a, uint64_t b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string TypeWhy(uint8_t byte, uint8_t type) {
    return Text("type byte 0x%02" PRIX64 " is no tag type; the payload is ", byte) +
           (type == kFlvAudio ? "an audio tag's" : "a video tag's");
}
// The pages of the mapping that a search read through, let go again as the reading lets go the
// pages behind it: a payload view that reads them later faults them back in.
void ReleaseSearched(const TMemoryMappedFile& file, uint64_t from, uint64_t to) {
    const uint64_t page = TMemoryMappedFile::PageSize();
    const uint64_t first = (from + page - 1) / page * page, last = to / page * page;
    if (last > first) file.LetGo(first, last - first);
}
}  // namespace

const char* RepairKindName(RepairEntry::Kind kind) {
    switch (kind) {
        case RepairEntry::Kind::BytesSkipped:
            return "bytes-skipped";
        case RepairEntry::Kind::TagRecovered:
            return "tag-recovered";
        case RepairEntry::Kind::TagCut:
            return "tag-cut";
        case RepairEntry::Kind::HeaderSkipped:
            return "header-skipped";
        case RepairEntry::Kind::TimeJump:
            return "time-jump";
        case RepairEntry::Kind::StartRebased:
            return "start-rebased";
        case RepairEntry::Kind::TimeClamped:
            return "time-clamped";
        case RepairEntry::Kind::GopDropped:
            return "gop-dropped";
        case RepairEntry::Kind::OverlapTrimmed:
            return "overlap-trimmed";
        case RepairEntry::Kind::MetaDataDropped:
            return "metadata-dropped";
        case RepairEntry::Kind::HeaderMoved:
            return "header-moved";
        case RepairEntry::Kind::HeaderChanged:
            return "header-changed";
        case RepairEntry::Kind::EndOfSequence:
            return "end-of-sequence";
    }
    return "";
}

bool ResyncTypeByte(uint8_t type) {
    const uint8_t kind = type & 0x1F;
    return (type & 0xC0) == 0 && (kind == 8 || kind == 9 || kind == 18);
}

bool ResyncTagAt(const ResyncScan& scan, uint64_t p, uint64_t& next, bool sizesOnly) {
    if (p + kFlvRecordHeadSize > scan.length) return false;
    const uint8_t* record = scan.data + p;
    if (!sizesOnly && (!ResyncTypeByte(record[4]) || (record[12] | record[13] | record[14]) != 0))
        return false;
    const uint32_t n = U24(record + 5);
    const uint64_t end = p + kFlvRecordHeadSize + n;
    if (end + 4 <= scan.length) {
        const uint32_t size = U32(scan.data + end);
        if (size != 11 + n && !(scan.zeroSizes && size == 0)) return false;
    } else if (end != scan.length) {
        return false;
    }
    if (!PlausibleTime(scan, p, TimeAt(record + 4))) return false;
    next = end;
    return true;
}

uint64_t FindTrustworthy(const ResyncScan& scan, uint64_t from) {
    // Most bytes of a damaged region are rejected by their type byte alone: zeros always, other
    // bytes 250 times in 256.
    for (uint64_t p = from; p + kFlvRecordHeadSize <= scan.length; ++p) {
        if (!ResyncTypeByte(scan.data[p + 4])) continue;
        uint64_t next;
        if (!ResyncTagAt(scan, p, next)) continue;
        if (next + 4 >= scan.length) return p;  // the tag ends the file exactly
        uint64_t after;
        if (ResyncTagAt(scan, next, after)) return p;
        // A second tag that the end of the file cuts: the first one's size showed it whole.
        const uint8_t* second = scan.data + next;
        if (next + kFlvRecordHeadSize <= scan.length && ResyncTypeByte(second[4]) &&
            (second[12] | second[13] | second[14]) == 0 &&
            next + kFlvRecordHeadSize + U24(second + 5) > scan.length)
            return p;
    }
    return scan.length;
}

uint32_t EmbeddedHeaderAt(const uint8_t* data, uint64_t length, uint64_t at) {
    if (at + kFlvHeaderSize + 4 > length) return 0;
    const uint8_t* p = data + at;
    if (p[0] != 'F' || p[1] != 'L' || p[2] != 'V' || p[3] != 1) return 0;
    const uint32_t dataOffset = U32(p + 5);
    if (dataOffset < kFlvHeaderSize || dataOffset > (1u << 20) || at + dataOffset + 4 > length) return 0;
    return dataOffset;
}

// ---------------------------------------------------------------------------------------------
// The reading's side in the file object

ResyncScan oFlv::ScanFrom(const TMemoryMappedFile& file, uint64_t at) {
    ResyncScan scan;
    scan.data = file.view;
    scan.length = file.Length();
    scan.zeroSizes = m_zeroSizes;
    scan.timedAt = at;
    // The times kept so far, from the last entries: a file's times are in order but for the
    // interleaving of its tracks.
    const uint32_t count = Tags.Count();
    for (uint32_t i = count; i > 0 && count - i < 64; --i) {
        uint8_t type;
        uint32_t time;
        if (!EntryTime(i - 1, type, time)) continue;
        scan.lastTime = scan.timed ? std::max(scan.lastTime, time) : time;
        scan.timed = true;
    }
    return scan;
}

bool oFlv::EntryTime(uint32_t i, uint8_t& type, uint32_t& time) {
    const oFlvTagList::Record& r = Tags.At(i);
    if (!oFlvTagList::IsObject(r)) {
        type = oFlvTagList::Type(r);
        time = r.time;
        return true;
    }
    const oFlvTag* tag = oFlvTagList::ObjectOf(r);
    if (!tag) return false;
    type = tag->TagType.Value & 0x1F;
    time = tag->TimeStamp.Value;
    return true;
}

uint32_t oFlv::LastKeptSize() {
    if (Tags.Count() == 0) return 0;
    const oFlvTagList::Record& r = Tags.At(Tags.Count() - 1);
    if (!oFlvTagList::IsObject(r)) return oFlvTagList::PayloadSize(r);
    const oFlvTag* tag = oFlvTagList::ObjectOf(r);
    return tag ? tag->DataSize.Value : 0;
}

// How many tags a skipped region took, from the times on both sides of it: for audio and for video,
// the frames missing between the last one kept before and the first one after, at the track's own
// interval (over its last 32 tags before the region, or its first two after it). A dropped tag
// counts at least itself.
uint32_t oFlv::LostTags(const ResyncScan& scan, uint64_t resume, uint32_t dropped, uint64_t& walked) {
    struct Track {
        uint32_t count = 0, last = 0, first = 0;
        uint32_t after = 0;  // tags seen after the region (up to 2), and their times
        uint32_t afterTime = 0, afterNext = 0;
    } tracks[2];  // audio, video
    const uint32_t count = Tags.Count();
    for (uint32_t i = count; i > 0 && count - i < 256; --i) {
        uint8_t type;
        uint32_t time;
        if (!EntryTime(i - 1, type, time) || (type != kFlvAudio && type != kFlvVideo)) continue;
        Track& t = tracks[type == kFlvVideo];
        if (t.count == 32) continue;
        if (t.count == 0) t.last = time;
        t.first = time;
        ++t.count;
    }
    uint64_t p = resume;
    for (int n = 0; n < 64 && p < scan.length; ++n) {
        uint64_t next;
        if (!ResyncTagAt(scan, p, next)) break;
        const uint8_t type = scan.data[p + 4] & 0x1F;
        if (type == kFlvAudio || type == kFlvVideo) {
            Track& t = tracks[type == kFlvVideo];
            if (t.after < 2) (t.after == 0 ? t.afterTime : t.afterNext) = TimeAt(scan.data + p + 4);
            if (t.after < 2) ++t.after;
        }
        p = next;
    }
    walked = p;
    uint32_t lost = 0;
    for (const Track& t : tracks) {
        if (t.count == 0 || t.after == 0 || t.afterTime <= t.last) continue;
        double interval = 0;
        if (t.count >= 2 && t.last > t.first)
            interval = double(t.last - t.first) / double(t.count - 1);
        else if (t.after == 2 && t.afterNext > t.afterTime)
            interval = double(t.afterNext - t.afterTime);
        if (interval <= 0) continue;
        const long frames = std::lround(double(t.afterTime - t.last) / interval) - 1;
        if (frames > 0) lost += static_cast<uint32_t>(frames);
    }
    return std::max(lost, dropped);
}

namespace {
// The type a payload shows by its first bytes, given those of the last audio tag before it (-1:
// none) and of the last video tag (nullptr: none): audio when its sound flags are the audio tag's
// (a track keeps one format, rate and size), video when it has the video tag's codec and a frame
// type of 1 to 5 (an enhanced header: the same codec FourCC). 0 when neither or both fit.
uint8_t TypeOfLead(const uint8_t* payload, uint32_t n, int lastAudio, const uint8_t* lastVideo,
                   uint32_t lastVideoSize) {
    const bool audio = lastAudio >= 0 && payload[0] == lastAudio;
    bool video = false;
    if (lastVideo) {
        const uint8_t lead = payload[0];
        if (lastVideo[0] & kVideoEnhancedBit) {
            const uint8_t frame = (lead >> kVideoFrameTypeShift) & 0x07;
            video = (lead & kVideoEnhancedBit) && frame >= 1 && frame <= 5 && n >= 5 && lastVideoSize >= 5 &&
                    std::memcmp(payload + 1, lastVideo + 1, 4) == 0;
        } else {
            const uint8_t frame = lead >> kVideoFrameTypeShift;
            video = (lead & kVideoCodecMask) == (lastVideo[0] & kVideoCodecMask) && frame >= 1 && frame <= 5;
        }
    }
    if (audio == video) return 0;
    return audio ? kFlvAudio : kFlvVideo;
}
}  // namespace

// The type of a tag whose type byte alone is damaged, from its first payload bytes and the tracks
// read so far (TypeOfLead).
uint8_t oFlv::RecoveredType(const TMemoryMappedFile& file, const uint8_t* payload, uint32_t n) {
    if (n == 0) return 0;
    int lastAudio = -1;
    const uint8_t* lastVideo = nullptr;
    uint32_t lastVideoSize = 0;
    const uint32_t count = Tags.Count();
    for (uint32_t i = count; i > 0 && count - i < 256 && (lastAudio < 0 || !lastVideo); --i) {
        const oFlvTagList::Record& r = Tags.At(i - 1);
        uint8_t type;
        uint64_t offset;
        uint32_t size;
        if (!oFlvTagList::IsObject(r)) {
            type = oFlvTagList::Type(r);
            offset = oFlvTagList::PayloadOffset(r);
            size = oFlvTagList::PayloadSize(r);
        } else if (const oFlvTag* tag = oFlvTagList::ObjectOf(r)) {
            type = tag->TagType.Value;
            offset = tag->FileOffset.Value;
            size = tag->DataSize.Value;
        } else {
            continue;
        }
        if (size == 0 || offset + size > file.Length()) continue;
        if (type == kFlvAudio && lastAudio < 0) lastAudio = file.view[offset];
        if (type == kFlvVideo && !lastVideo) {
            lastVideo = file.view + offset;
            lastVideoSize = size;
        }
    }
    return TypeOfLead(payload, n, lastAudio, lastVideo, lastVideoSize);
}

bool oFlv::RecoverUnknownTypes(RepairLog& log) {
    bool recovered = false;
    for (uint32_t u = 0; u < Tags.Count(); ++u) {
        const oFlvTagList::Record& r = Tags.At(u);
        const oFlvTag* unknown = oFlvTagList::IsObject(r) ? oFlvTagList::ObjectOf(r) : nullptr;
        if (!unknown || ResyncTypeByte(static_cast<uint8_t>(unknown->TagType.Value))) continue;
        std::vector<uint8_t> bytes;
        RepairEntry entry;
        if (!TagBytes(u, bytes, entry.offset) || bytes.size() <= 11) continue;
        // The tracks before it as they are written: what a reading of the written file finds. A
        // record's payload is in the mapping; an object's is as it writes it.
        int lastAudio = -1;
        std::vector<uint8_t> lastVideo;
        for (uint32_t i = u; i > 0 && u - i < 256 && (lastAudio < 0 || lastVideo.empty()); --i) {
            const oFlvTagList::Record& e = Tags.At(i - 1);
            const oFlvTag* tag = oFlvTagList::IsObject(e) ? oFlvTagList::ObjectOf(e) : nullptr;
            if (oFlvTagList::IsObject(e) && !tag) continue;
            const uint8_t type = tag ? static_cast<uint8_t>(tag->TagType.Value) : oFlvTagList::Type(e);
            if ((type != kFlvAudio || lastAudio >= 0) && (type != kFlvVideo || !lastVideo.empty())) continue;
            std::vector<uint8_t> payload;
            if (tag) {
                uint64_t at;
                if (!TagBytes(i - 1, payload, at) || payload.size() <= 11) continue;
                payload.erase(payload.begin(), payload.begin() + 11);
            } else if (oFlvTagList::PayloadSize(e) > 0) {
                const uint8_t* p = Tags.Source()->view + oFlvTagList::PayloadOffset(e);
                payload.assign(p, p + std::min<uint32_t>(oFlvTagList::PayloadSize(e), 5));
            } else {
                continue;
            }
            if (type == kFlvAudio)
                lastAudio = payload[0];
            else
                lastVideo = std::move(payload);
        }
        const uint32_t n = static_cast<uint32_t>(bytes.size() - 11);
        const uint8_t type = TypeOfLead(bytes.data() + 11, n, lastAudio,
                                        lastVideo.empty() ? nullptr : lastVideo.data(),
                                        static_cast<uint32_t>(lastVideo.size()));
        if (type == 0 || !RetypeTag(u, type)) continue;
        entry.kind = RepairEntry::Kind::TagRecovered;
        entry.length = bytes.size();
        entry.tag = u;
        entry.why = TypeWhy(bytes[0], type);
        log.push_back(std::move(entry));
        recovered = true;
    }
    return recovered;
}

// Adds the tag whose header is at h with n payload bytes and the given type, whatever its header
// says of them: it is read from a copy of its bytes with the header set right, so that it is
// written as the tag it was.
void oFlv::AddRecoveredTag(TMemoryMappedFile& file, uint64_t h, uint32_t n, uint8_t type,
                           DecodeContext& context) {
    std::vector<uint8_t> bytes(file.view + h, file.view + h + 11 + n);
    bytes[0] = type;
    bytes[1] = static_cast<uint8_t>(n >> 16);
    bytes[2] = static_cast<uint8_t>(n >> 8);
    bytes[3] = static_cast<uint8_t>(n);
    if (context.budget && !context.budget->TryCharge(sizeof(oFlvTag) + uint64_t{n}))
        throw Exception("Too many tags for the memory a file of this size may take.");
    oFlvTag* tag = CreateFlvTag(type);
    if (!tag) throw Exception("Out of memory");
    Tags.Add(tag);
    const auto stream = koStream::CreateOnMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
    tag->ReadFlv(*stream, h, context);
}

// The bytes of the tag at 0-based index i (header and payload) and its file offset; false for an
// entry that is no tag.
bool oFlv::TagBytes(uint32_t i, std::vector<uint8_t>& bytes, uint64_t& at) {
    const oFlvTagList::Record& r = Tags.At(i);
    if (!oFlvTagList::IsObject(r)) {
        const TMemoryMappedFile* file = Tags.Source();
        at = oFlvTagList::PayloadOffset(r) - 11;
        bytes.assign(file->view + at, file->view + at + 11 + oFlvTagList::PayloadSize(r));
        return true;
    }
    oFlvTag* tag = oFlvTagList::ObjectOf(r);
    if (!tag) return false;
    koStream out;
    tag->WriteFlv(out);
    bytes.assign(out.Data(), out.Data() + out.Size());
    at = tag->FileOffset.Value >= 11 ? tag->FileOffset.Value - 11 : 0;
    return true;
}

bool oFlv::RetypeTag(uint32_t i, uint8_t type) {
    std::vector<uint8_t> bytes;
    uint64_t at;
    if (!TagBytes(i, bytes, at) || bytes.size() < 11) return false;
    bytes[0] = type;
    oFlvTag* tag = CreateFlvTag(type);
    if (!tag) throw Exception("Out of memory");
    const auto stream = koStream::CreateOnMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
    tag->ReadFlv(*stream, at);
    Tags.Delete(i + 1);
    Tags.Insert(i + 1, tag);
    return true;
}

void oFlv::Log(RepairEntry::Kind kind, uint64_t offset, uint64_t length, uint32_t lost, std::string why) {
    RepairEntry entry;
    entry.kind = kind;
    entry.offset = offset;
    entry.length = length;
    entry.tag = Tags.Count();
    entry.tagsLost = lost;
    entry.why = std::move(why);
    m_repair->push_back(std::move(entry));
}

// The tag whose header is at h is not to be trusted as it stands (read: it is the list's last
// entry). The stream is trustworthy again at the first position FindTrustworthy finds after the
// tag's header; when the previous-tag size there (or the file's last one, when there is none)
// counts the bytes back to h, the tag is kept with that true size (and its type, when its type
// byte is what was damaged and RecoveredType shows it). Otherwise everything from h up to that
// position is skipped. Returns the record offset to read on from: the file's length at the end.
uint64_t oFlv::Resync(TMemoryMappedFile& file, uint64_t h, bool read, DecodeContext& context) {
    const uint8_t* data = file.view;
    const uint64_t length = file.Length();
    if (read) Tags.Delete(Tags.Count());
    const ResyncScan scan = ScanFrom(file, h);
    const uint64_t q = FindTrustworthy(scan, h + 11);
    const uint64_t end = q < length ? q : (length >= 4 ? length - 4 : 0);
    const bool headerWhole = h + 11 <= length;
    const uint32_t claimed = headerWhole ? U24(data + h + 1) : 0;
    if (headerWhole && end >= h + 11 && end + 4 <= length && U32(data + end) == end - h &&
        end - h - 11 <= kMaxFlvPayload) {
        const uint32_t n = static_cast<uint32_t>(end - h - 11);
        uint8_t type = data[h];
        if (!ResyncTypeByte(type)) type = RecoveredType(file, data + h + 11, n);
        if (type != 0) {
            std::string why = type != data[h] ? TypeWhy(data[h], type) : std::string();
            if (claimed != n)
                why = Text("size field says %" PRIu64
                           " bytes; the previous-tag size after the tag shows %" PRIu64,
                           claimed, n) +
                      (why.empty() ? "" : "; " + why);
            // (A tag read again as it was is no change.)
            if (!why.empty()) Log(RepairEntry::Kind::TagRecovered, h, 11 + uint64_t{n}, 0, why);
            AddRecoveredTag(file, h, n, type, context);
            return q;
        }
    }
    if (q >= length && (!headerWhole || h + 11 + uint64_t{claimed} > length)) {
        Log(RepairEntry::Kind::TagCut, h, length - h, 0,
            Text("the file ends %" PRIu64 " bytes into a tag of %" PRIu64 " bytes", length - h,
                 11 + uint64_t{claimed}));
        return length;
    }
    const uint64_t resume = q < length ? q + 4 : length;
    uint64_t walked;
    const uint32_t lost = LostTags(scan, q, read ? 1 : 0, walked);
    ReleaseSearched(file, h, walked);
    Log(RepairEntry::Kind::BytesSkipped, h, resume - h, lost,
        q < length ? std::string("no tag in step: the stream is in step again after these bytes")
                   : std::string("no tag in step up to the end of the file"));
    return q;
}

// A tag whose type byte the format does not allow: a second file's header (files joined), which
// is skipped; a tag whose size is shown right by the previous-tag size after it and by the tag
// after that, whose type RecoveredType shows, which is kept as that type; any other tag in step is
// read as the plain reading reads it. Anything else is out of step: Resync. False when the tag is
// left to the plain reading, else true with the record offset to read on from in resume.
bool oFlv::RepairUnknownType(TMemoryMappedFile& file, uint64_t h, uint64_t& resume, DecodeContext& context) {
    const uint8_t* data = file.view;
    const uint64_t length = file.Length();
    if (const uint32_t header = EmbeddedHeaderAt(data, length, h)) {
        Log(RepairEntry::Kind::HeaderSkipped, h, header + 4, 0,
            "a second FLV header: files joined one after the other");
        resume = h + header;
        return true;
    }
    // The tag is in step by the sizes alone: its own, the previous-tag size after it and the next
    // tag's, whatever that tag's type, stream id and time. The next tag's header is no part of that
    // judgement: the timeline's repair moves times and drops tags, so that a tag the plain reading
    // kept may follow, and a repair of the written file must find the tag in step as this one did.
    ResyncScan scan = ScanFrom(file, h);
    scan.timed = false;
    const uint64_t end = h + 11 + (h + 4 <= length ? U24(data + h + 1) : 0);
    uint64_t after;
    const bool inStep = end + 4 <= length && U32(data + end) == end - h &&
                        (end + 4 == length || ResyncTagAt(scan, end, after, true));
    if (!inStep) {
        resume = Resync(file, h, false, context);
        return true;
    }
    const uint32_t n = static_cast<uint32_t>(end - h - 11);
    const uint8_t type = RecoveredType(file, data + h + 11, n);
    if (type == 0) return false;
    Log(RepairEntry::Kind::TagRecovered, h, 11 + uint64_t{n}, 0, TypeWhy(data[h], type));
    AddRecoveredTag(file, h, n, type, context);
    resume = end;
    return true;
}

// A file that does not begin with an FLV header. The bytes before the first header it holds are
// skipped (true, at is where the header begins); without one, those before its first trustworthy
// tag (false, at is that tag's record, or the file's length when there is none), and the file is
// read as if it had a header that the writing makes from the tags.
bool oFlv::RepairStart(TMemoryMappedFile& file, uint64_t& at) {
    const uint8_t* data = file.view;
    const uint64_t length = file.Length();
    const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    const std::string_view signature("FLV\x01", 4);
    for (size_t p = bytes.find(signature); p != std::string_view::npos; p = bytes.find(signature, p + 1)) {
        if (EmbeddedHeaderAt(data, length, p) == 0) continue;
        at = p;
        Log(RepairEntry::Kind::BytesSkipped, 0, at, 0, "bytes before the FLV header");
        return true;
    }
    ResyncScan scan;
    scan.data = data;
    scan.length = length;
    at = FindTrustworthy(scan, 0);
    if (at >= length) {
        scan.zeroSizes = true;
        at = FindTrustworthy(scan, 0);
        m_zeroSizes = at < length;
    }
    if (at < length)
        Log(RepairEntry::Kind::BytesSkipped, 0, at + 4, 0,
            "no FLV header: the bytes before the first tag in step; a header is made from the tags");
    return false;
}

}  // namespace zavrin
