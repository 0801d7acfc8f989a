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
}  // namespace

void RepairTrackTypes(oFlv& file, RepairLedger& ledger) {
    oFlvTagList& tags = file.Tags;
    std::array<uint32_t, 256> audioLeads{};
    std::array<uint32_t, 16> videoCodecs{};
    uint32_t audio = 0, video = 0;
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        const oFlvTagList::Record& r = tags.At(i);
        if (oFlvTagList::IsObject(r)) continue;
        if (oFlvTagList::Type(r) == kFlvAudio) {
            ++audioLeads[r.lead];
            ++audio;
        } else {
            if (!(r.lead & kVideoEnhancedBit)) ++videoCodecs[r.lead & kVideoCodecMask];
            ++video;
        }
    }
    const int audioLead = Signature(audioLeads, audio);
    const int videoCodec = Signature(videoCodecs, video);
    // A track too small for a signature may be nothing but strays of the other one.
    const bool toVideo = videoCodec >= 0 && (audioLead >= 0 || audio < kFewTags);
    const bool toAudio = audioLead >= 0 && (videoCodec >= 0 || video < kFewTags);
    if (audioLead >= 0 && videoCodec >= 0 && VideoOfCodec(static_cast<uint8_t>(audioLead), videoCodec)) return;
    std::vector<std::pair<uint32_t, uint8_t>> strays;
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        const oFlvTagList::Record& r = tags.At(i);
        if (oFlvTagList::IsObject(r)) continue;
        if (oFlvTagList::Type(r) == kFlvAudio && toVideo && r.lead != audioLead && VideoOfCodec(r.lead, videoCodec))
            strays.emplace_back(i, kFlvVideo);
        else if (oFlvTagList::Type(r) == kFlvVideo && toAudio && r.lead == audioLead &&
                 !VideoOfCodec(r.lead, videoCodec))
            strays.emplace_back(i, kFlvAudio);
    }
    for (const auto& [i, type] : strays) {
        const oFlvTagList::Record& r = tags.At(i);
        RepairEntry entry;
        entry.kind = RepairEntry::Kind::TagRecovered;
        entry.offset = oFlvTagList::PayloadOffset(r) - 11;
        entry.length = 11 + uint64_t{oFlvTagList::PayloadSize(r)};
        entry.tag = i;
        char why[120];
        std::snprintf(why, sizeof why, "type byte says %s; the payload is a %s tag's (flags byte 0x%02X)",
                      type == kFlvVideo ? "audio" : "video", type == kFlvVideo ? "video" : "audio", r.lead);
        entry.why = why;
        if (file.RetypeRecord(i, type)) ledger.entries.push_back(std::move(entry));
    }
}

}  // namespace zavrin
