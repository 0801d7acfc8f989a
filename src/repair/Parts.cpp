#include "repair/Parts.h"

#include <algorithm>
#include <vector>

#include "core/Exception.h"
#include "core/MemoryMap.h"
#include "core/koStream.h"
#include "flv/FlvFormat.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"
#include "repair/Headers.h"
#include "repair/RepairLedger.h"
#include "repair/Stages.h"

namespace zavrin {

namespace {

struct Track {
    bool configured = false;
    std::vector<uint8_t> config;  // of its last sequence header
    uint32_t header = kNoEntry;   // the entry of that header
};

// Where the walk stands within the part it is in: which tracks showed a frame or a header of
// their own first (a repeated header is needed only for the former).
struct PartWalk {
    bool framed = false;  // an audio or video frame since the part's start
    bool videoSeen = false, audioSeen = false;
    bool videoHeaderNeeded = false, audioHeaderNeeded = false;
    uint32_t firstTime = UINT32_MAX;
};

void Close(FilePart& part, const PartWalk& walk, uint32_t to) {
    part.to = to;
    if (!walk.videoHeaderNeeded) part.videoHeader = kNoEntry;
    if (!walk.audioHeaderNeeded) part.audioHeader = kNoEntry;
    part.firstTime = walk.firstTime == UINT32_MAX ? 0 : walk.firstTime;
}

// The type byte of a tag entry (without the filter bit).
uint8_t EntryType(const oFlvTagList::Record& r) {
    if (!oFlvTagList::IsObject(r)) return oFlvTagList::Type(r);
    const oFlvTag* tag = oFlvTagList::ObjectOf(r);
    return tag ? tag->TagType.Value & 0x1F : 0;
}

// Appends entry i of file to the part's list with the given time: a record as a record of the
// same input, an object as a copy read again from its bytes.
void Append(oFlv& file, uint32_t i, uint32_t time, oFlv& part) {
    const oFlvTagList::Record& r = file.Tags.At(i);
    oFlvTagList& tags = part.Tags;
    if (!oFlvTagList::IsObject(r)) {
        // The records lend the bytes of the file's mapping, which the part's list holds too.
        auto& source = const_cast<TMemoryMappedFile&>(*file.Tags.Source());
        const uint64_t offset = oFlvTagList::PayloadOffset(r);
        const uint32_t size = oFlvTagList::PayloadSize(r);
        if (tags.AddRecord(source, offset, size, oFlvTagList::Type(r), file.Tags.InputTime(r), r.lead, r.kept,
                           oFlvTagList::SizeBefore(r))) {
            tags.SetTime(tags.Count() - 1, time);
            return;
        }
    }
    oFlvTag* tag = oFlvTagList::ObjectOf(r);
    if (oFlvTagList::IsObject(r) && !tag) {
        tags.Add(file.Tags.Item(i + 1));  // no tag: writing the part fails on it, as the file's would
        return;
    }
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
    if (!file.TagBytes(i, bytes, at)) throw Exception("A part's tag cannot be read.");
    oFlvTag* copy = CreateFlvTag(bytes[0] & 0x1F);
    if (!copy) throw Exception("Out of memory");
    try {
        const auto stream = koStream::CreateOnMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
        copy->ReadFlv(*stream, at);
        copy->TimeStamp.Value = time;
    } catch (...) {
        Release(copy);
        throw;
    }
    tags.Add(copy);
}

}  // namespace

std::vector<FilePart> PlanParts(oFlv& file) {
    std::vector<FilePart> parts(1);
    PartWalk walk;
    Track video, audio;
    // The first of the sequence headers that follow each other up to here (script tags between
    // them count as neither), and each track's last header before it.
    uint32_t run = kNoEntry, videoBeforeRun = kNoEntry, audioBeforeRun = kNoEntry;
    PartWalk beforeRun;  // the walk as the run found it: the part before a cut at the run
    const uint32_t count = file.Tags.Count();
    for (uint32_t i = 0; i < count; ++i) {
        const oFlvTagList::Record& r = file.Tags.At(i);
        if (oFlvTagList::IsObject(r) && !oFlvTagList::ObjectOf(r)) continue;
        const CodecTag tag = ClassifyCodecTag(file, i);
        if (tag.type == 0) {
            walk.firstTime = std::min(walk.firstTime, file.Tags.Time(i));
            continue;
        }
        const bool isVideo = tag.type == kFlvVideo;
        if (!tag.header) {
            run = kNoEntry;
            if (!tag.end) {
                walk.framed = true;
                bool& seen = isVideo ? walk.videoSeen : walk.audioSeen;
                if (!seen) (isVideo ? walk.videoHeaderNeeded : walk.audioHeaderNeeded) = true;
                seen = true;
            }
            walk.firstTime = std::min(walk.firstTime, file.Tags.Time(i));
            continue;
        }
        if (run == kNoEntry) {
            run = i;
            videoBeforeRun = video.header;
            audioBeforeRun = audio.header;
            beforeRun = walk;
        }
        Track& track = isVideo ? video : audio;
        const bool changed = track.configured && tag.config != track.config;
        if (changed && !walk.framed && run == parts.back().from && parts.size() > 1) {
            parts.back().changes.push_back(i);  // another track's change in the headers it opens with
        } else if (changed && walk.framed) {
            // A new part from the run on: the run's entries are the new part's.
            Close(parts.back(), beforeRun, run);
            FilePart next;
            next.from = run;
            next.videoHeader = videoBeforeRun;
            next.audioHeader = audioBeforeRun;
            next.changed = tag.type;
            next.changes.push_back(i);
            parts.push_back(next);
            walk = PartWalk{};
            // The run's headers before this one (the rest of it is script tags, of no track).
            for (uint32_t j = run; j < i; ++j) {
                walk.firstTime = std::min(walk.firstTime, file.Tags.Time(j));
                const uint8_t type = EntryType(file.Tags.At(j));
                if (type == kFlvVideo) walk.videoSeen = true;
                if (type == kFlvAudio) walk.audioSeen = true;
            }
        }
        (isVideo ? walk.videoSeen : walk.audioSeen) = true;
        walk.firstTime = std::min(walk.firstTime, file.Tags.Time(i));
        track.configured = true;
        track.config = tag.config;
        track.header = i;
    }
    Close(parts.back(), walk, count);
    return parts;
}

oRef<oFlv> BuildPart(oFlv& file, const FilePart& part, RepairLedger& ledger, uint32_t maxGapMs) {
    oRef<oFlv> out = New<oFlv>();
    out->Version.Value = file.Version.Value;
    out->Flags.Value = file.Flags.Value;
    file.ExtraData.CopyTo(out->ExtraData);
    out->Tags.Reserve(part.to - part.from + 2);
    for (const uint32_t header : {part.videoHeader, part.audioHeader})
        if (header != kNoEntry) Append(file, header, 0, *out);
    for (uint32_t i = part.from; i < part.to; ++i) {
        const oFlvTagList::Record& r = file.Tags.At(i);
        const bool tag = !oFlvTagList::IsObject(r) || oFlvTagList::ObjectOf(r);
        Append(file, i, tag ? file.Tags.Time(i) - part.firstTime : 0, *out);
    }
    RepairLedger stages;
    RepairStages(*out, stages, maxGapMs);
    for (RepairEntry& e : stages.entries)
        if (!IsReportOnly(e.kind)) ledger.entries.push_back(std::move(e));
    return out;
}

std::string PartReason(oFlv& file, const FilePart& part, RepairLedger& ledger) {
    if (part.changed == 0) return "the recording from its start to its first configuration change";
    const std::string kept = "; kept in place";
    for (const uint32_t i : part.changes) {
        std::vector<uint8_t> bytes;
        uint64_t at = 0;
        if (!file.TagBytes(i, bytes, at)) continue;
        for (RepairEntry& e : ledger.entries) {
            const size_t end = e.why.size() >= kept.size() ? e.why.size() - kept.size() : 0;
            if (e.kind == RepairEntry::Kind::HeaderChanged && e.offset == at &&
                e.why.compare(end, kept.size(), kept) == 0)
                e.why = e.why.substr(0, end) + "; a new part begins with it";
        }
    }
    return std::string(part.changed == kFlvVideo ? "video" : "audio") + " configuration changes at " +
           Milliseconds(part.firstTime) + " of the repaired recording";
}

}  // namespace zavrin
