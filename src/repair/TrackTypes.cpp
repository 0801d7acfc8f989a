#include "repair/TrackTypes.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "flv/oFlv.h"
#include "repair/RepairLedger.h"

namespace zavrin {

namespace {
constexpr uint32_t kFewTags = 8;

// The value most of count entries share, when at least 8 and nine in ten do; -1 otherwise.
template <size_t N>
int Signature(const std::array<uint32_t, N>& counts, uint32_t count) {
    size_t best = 0;
    for (size_t i = 1; i < N; ++i)
        if (counts[i] > counts[best]) best = i;
    const uint64_t shared = counts[best];
    return shared >= kFewTags && shared * 10 >= uint64_t{count} * 9 ? static_cast<int>(best) : -1;
}

bool VideoOfCodec(uint8_t lead, int codec) {
    const uint8_t frame = lead >> kVideoFrameTypeShift;
    return !(lead & kVideoEnhancedBit) && (lead & kVideoCodecMask) == codec && frame >= 1 && frame <= 5;
}

// The retyping itself; true when a tag was retyped.
bool RetypeStrays(oFlv& file, RepairLedger& ledger) {
    oFlvTagList& tags = file.Tags;
    // Each audio or video tag's type and first payload byte: a record holds them, the few objects
    // (configurations, recovered tags) give them as they are written.
    struct Media {
        uint32_t index;
        uint8_t type, lead;
    };
    std::vector<Media> media;
    media.reserve(tags.Count());
    std::array<uint32_t, 256> audioLeads{};
    std::array<uint32_t, 16> videoCodecs{};
    uint32_t audio = 0, video = 0;
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        const oFlvTagList::Record& r = tags.At(i);
        Media m{i, 0, 0};
        if (!oFlvTagList::IsObject(r)) {
            m.type = oFlvTagList::Type(r);
            m.lead = r.lead;
        } else if (const oFlvTag* tag = oFlvTagList::ObjectOf(r);
                   tag && (tag->TagType.Value == kFlvAudio || tag->TagType.Value == kFlvVideo)) {
            std::vector<uint8_t> bytes;
            uint64_t at;
            if (!file.TagBytes(i, bytes, at) || bytes.size() < 12) continue;
            m.type = bytes[0];
            m.lead = bytes[11];
        } else {
            continue;
        }
        media.push_back(m);
        if (m.type == kFlvAudio) {
            ++audioLeads[m.lead];
            ++audio;
        } else {
            if (!(m.lead & kVideoEnhancedBit)) ++videoCodecs[m.lead & kVideoCodecMask];
            ++video;
        }
    }
    const int audioLead = Signature(audioLeads, audio);
    const int videoCodec = Signature(videoCodecs, video);
    // A track too small for a signature may be nothing but strays of the other one.
    const bool toVideo = videoCodec >= 0 && (audioLead >= 0 || audio < kFewTags);
    const bool toAudio = audioLead >= 0 && (videoCodec >= 0 || video < kFewTags);
    if (audioLead >= 0 && videoCodec >= 0 && VideoOfCodec(static_cast<uint8_t>(audioLead), videoCodec))
        return false;
    bool retyped = false;
    for (const Media& m : media) {
        uint8_t type = 0;
        if (m.type == kFlvAudio && toVideo && m.lead != audioLead && VideoOfCodec(m.lead, videoCodec))
            type = kFlvVideo;
        else if (m.type == kFlvVideo && toAudio && m.lead == audioLead && !VideoOfCodec(m.lead, videoCodec))
            type = kFlvAudio;
        if (type == 0) continue;
        std::vector<uint8_t> bytes;
        RepairEntry entry;
        entry.kind = RepairEntry::Kind::TagRecovered;
        if (!file.TagBytes(m.index, bytes, entry.offset)) continue;
        entry.length = bytes.size();
        entry.tag = m.index;
        char why[120];
        std::snprintf(why, sizeof why, "type byte says %s; the payload is a %s tag's (flags byte 0x%02X)",
                      type == kFlvVideo ? "audio" : "video", type == kFlvVideo ? "video" : "audio", m.lead);
        entry.why = why;
        if (!file.RetypeTag(m.index, type)) continue;
        ledger.entries.push_back(std::move(entry));
        retyped = true;
    }
    return retyped;
}
}  // namespace

void RepairTrackTypes(oFlv& file, RepairLedger& ledger) {
    // A tag of no tag type that the reading kept was judged on the tracks before it as they were
    // read: once some of them are retyped, it is judged again, as a repair of the written file
    // would judge it; and the tags it recovers count in the tracks' signatures.
    while (RetypeStrays(file, ledger) && file.RecoverUnknownTypes(ledger.entries)) {
    }
}

}  // namespace zavrin
