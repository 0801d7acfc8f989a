#include "repair/Timeline.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/MemoryMap.h"
#include "flv/CodecHeaders.h"
#include "flv/oFlv.h"
#include "flv/oFlvVideoTag.h"
#include "repair/RepairLedger.h"

namespace zavrin {

namespace {
// The frame intervals assumed until a track has shown its own: 25 pictures a second; an AAC
// frame of 1,024 samples at 44.1 kHz.
constexpr uint32_t kVideoDefaultMs = 40, kAudioDefaultMs = 23;
// A step back of more than this many frame intervals is a restart, a smaller one a disorder.
constexpr int64_t kBackIntervals = 3;
// The other track's tags held for the judging track's next keyframe, at most: a file of one
// endless GOP must not hold them all.
constexpr size_t kMaxHeld = 4096;
// How far ahead the next tag of a track is looked for, to tell a jump from one tag out of line.
constexpr uint32_t kLookAhead = 256;
// GOPs a resent one is looked for among, and the most pictures one is looked at with.
constexpr size_t kWindowGops = 16;
constexpr size_t kMaxGopPictures = 4096;

struct Track {
    const char* name;
    uint32_t fallback;
    bool seen = false;
    int64_t last = 0;  // the time written for its last tag
    std::array<uint32_t, 8> steps{};
    uint32_t count = 0, next = 0;

    // The median of the last eight steps no larger than the threshold; the default before any.
    uint32_t Interval() const {
        if (count == 0) return fallback;
        std::array<uint32_t, 8> sorted = steps;
        std::sort(sorted.begin(), sorted.begin() + count);
        return sorted[count / 2];
    }
    void Note(int64_t out, uint32_t maxGap) {
        if (seen && out > last && out - last <= maxGap) {
            steps[next] = static_cast<uint32_t>(out - last);
            next = (next + 1) % steps.size();
            count = std::min<uint32_t>(count + 1, steps.size());
        }
        last = out;
        seen = true;
    }
    bool Breaks(int64_t step, uint32_t maxGap) const {
        return step > maxGap || step < -kBackIntervals * Interval();
    }
};

struct Held {
    uint32_t index;
    int64_t in;
    uint8_t type;
};

class TimelineStage {
  public:
    TimelineStage(oFlv& file, RepairLedger& ledger, uint32_t maxGap)
        : m_file(file), m_tags(file.Tags), m_ledger(ledger), m_maxGap(maxGap) {}

    void Run() {
        // The judging track is the video where there is any: most files show their first video
        // tag among the first few entries, and the search ends there.
        bool video = false;
        for (uint32_t i = 0; i < m_tags.Count() && !video; ++i) video = TypeOf(i) == kFlvVideo;
        Track* judge = video ? &m_video : &m_audio;
        Track* other = video ? &m_audio : nullptr;
        bool first = true;
        for (uint32_t i = 0; i < m_tags.Count(); ++i) {
            while (m_ahead < m_dropped.size() && m_dropped[m_ahead] < i) ++m_ahead;
            if (m_ahead < m_dropped.size() && m_dropped[m_ahead] == i) {
                ++m_ahead;  // resent: dropped
                continue;
            }
            const uint8_t type = TypeOf(i);
            if (type == 0) continue;
            const int64_t in = static_cast<int32_t>(m_tags.Time(i));
            if (type == kFlvScriptData) {
                // A script tag of a new stretch before its keyframe waits to move with it.
                const int64_t latest = std::max(m_video.last, m_audio.last);
                if (!m_held.empty() ||
                    ((m_video.seen || m_audio.seen) && judge->Breaks(in + m_offset - latest, m_maxGap)))
                    m_held.push_back({i, in, type});
                else
                    Place(i, in, std::clamp<int64_t>(in + m_offset, 0, INT32_MAX));
                continue;
            }
            // Within a stretch sent again, what is not dropped (headers, ends of sequence) waits for
            // the first picture kept.
            if (type == kFlvVideo && i < m_resume && m_resume != UINT32_MAX) {
                m_unplaced.push_back({i, in, type});
                continue;
            }
            Track& track = type == kFlvVideo ? m_video : m_audio;
            if (first) {
                first = false;
                if (in < 0 || in > m_maxGap) {
                    m_offset = -in;
                    Log(RepairEntry::Kind::StartRebased, i, in, 0,
                        "the first tag's time; the file now starts at 0");
                }
            }
            const bool breaks = track.seen && track.Breaks(in + m_offset - track.last, m_maxGap);
            // A tag held goes in file order with the others held: none of them is placed before it.
            const bool holding = &track == other && !m_held.empty();
            if (breaks && !holding && OutOfLine(i, in, type, track)) {
                Resumed(i, track);
                continue;
            }
            if (&track == judge) {
                const bool resumes = i == m_resume;
                const bool keyframe = type == kFlvVideo && IsKeyframe(i);
                // Far ahead is a jump wherever it falls: servers that glitch do so inside a GOP,
                // and no reordering of pictures steps that far. Back, only a keyframe is judged:
                // within a GOP it may be the recorder's picture order.
                const bool ahead = breaks && in + m_offset > track.last;
                if (type == kFlvAudio || keyframe || resumes || ahead) {
                    // After a discontinuity, what the new stream sent again is dropped first; the
                    // jump is then taken at the first tag it had not sent.
                    if (breaks && keyframe && !resumes && m_resume == UINT32_MAX && !m_gops.empty()) {
                        const uint32_t resume = DropResent(i);
                        if (resume != i) {
                            m_resume = resume;
                            // A sequence header there is not dropped: it goes with the first
                            // picture kept.
                            if (!std::binary_search(m_dropped.begin() + long(m_ahead), m_dropped.end(), i))
                                m_unplaced.push_back({i, in, type});
                            continue;
                        }
                    }
                    if (breaks) Jump(i, in, track, in + m_offset - track.last);
                    Settle();
                    if (keyframe && RoleOf(i).picture) {
                        m_gops.push_back(i);
                        if (m_gops.size() > kWindowGops + 1) m_gops.pop_front();
                    }
                }
            } else if (&track == other) {
                if (m_held.empty() && breaks) {
                    m_held.push_back({i, in, type});
                    continue;
                }
                if (!m_held.empty()) {
                    m_held.push_back({i, in, type});
                    if (m_held.size() >= kMaxHeld) Settle();
                    continue;
                }
            }
            Follow(i, in, track);
            Resumed(i, track);
        }
        Settle();
        for (const Held& h : m_unplaced)
            Place(h.index, h.in, m_video.last);  // all after them was sent before
        std::sort(m_dropped.begin(), m_dropped.end());
        m_tags.DeleteAt(m_dropped);
    }

  private:
    uint8_t TypeOf(uint32_t i) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r)) return oFlvTagList::Type(r);
        const oFlvTag* tag = oFlvTagList::ObjectOf(r);
        if (!tag) return 0;
        // Any other type is kept as a tag too, and moves with the timeline as a script tag does.
        const uint8_t type = tag->TagType.Value & 0x1F;
        return type == kFlvAudio || type == kFlvVideo ? type : kFlvScriptData;
    }
    bool IsKeyframe(uint32_t i) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        uint8_t lead = r.lead;
        if (oFlvTagList::IsObject(r)) {
            const auto* tag = dynamic_cast<const oFlvVideoTag*>(oFlvTagList::ObjectOf(r));
            if (!tag) return false;
            lead = static_cast<uint8_t>(tag->VideoFlags.Value);
        }
        return (lead >> 4 & 0x07) == 1;  // the enhanced form keeps the frame type in the same bits
    }
    // The role of video entry i: whether it holds a picture, and a keyframe one. A sequence header
    // or an end of sequence holds none: it is no part of a GOP's content.
    VideoRole RoleOf(uint32_t i) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r)) return oFlvVideoTag::RoleOfKept(r.lead, r.kept);
        const auto* tag = dynamic_cast<const oFlvVideoTag*>(oFlvTagList::ObjectOf(r));
        return tag ? tag->Role() : VideoRole{};
    }
    uint64_t OffsetOf(uint32_t i) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        const uint64_t payload = oFlvTagList::IsObject(r) ? oFlvTagList::ObjectOf(r)->FileOffset.Value
                                                          : oFlvTagList::PayloadOffset(r);
        return payload >= 11 ? payload - 11 : 0;
    }

    // Once the first picture kept after a stretch sent again is placed, what waited for it goes at
    // its time.
    void Resumed(uint32_t i, const Track& track) {
        if (&track != &m_video || m_resume == UINT32_MAX || i < m_resume) return;
        for (const Held& h : m_unplaced) Place(h.index, h.in, track.last);
        m_unplaced.clear();
        m_resume = UINT32_MAX;
    }
    // Whether audio entry i holds coded sound rather than a sequence header: a record does, but
    // for the enhanced form's other packet types; an object (an AAC configuration, a recovered tag)
    // is read.
    bool IsSoundFrame(uint32_t i) {
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r)) return (r.lead >> 4) != 9 || (r.lead & 0x0F) == 1;
        const auto [payload, n] = Payload(i, m_scratchA);
        if (!payload) return false;
        const AudioTagHeader h = ParseAudioTagHeader(payload, n);
        return h.ok && !h.isSequenceHeader && !h.isEndOfSequence && !h.isMultichannelConfig;
    }
    // The payload of entry i: a view of the mapping for a record, else the tag's bytes in scratch.
    std::pair<const uint8_t*, size_t> Payload(uint32_t i, std::vector<uint8_t>& scratch) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r))
            return {m_tags.Source()->view + oFlvTagList::PayloadOffset(r), oFlvTagList::PayloadSize(r)};
        uint64_t at;
        if (!m_file.TagBytes(i, scratch, at) || scratch.size() < 11) return {nullptr, 0};
        return {scratch.data() + 11, scratch.size() - 11};
    }
    uint32_t SizeOf(uint32_t i) const {
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r)) return oFlvTagList::PayloadSize(r);
        const oFlvTag* tag = oFlvTagList::ObjectOf(r);
        return tag ? tag->DataSize.Value : 0;
    }
    // Whether entries a and b hold the same payload: sizes first, the bytes only when they agree.
    bool SameContent(uint32_t a, uint32_t b) {
        if (TypeOf(a) != TypeOf(b) || SizeOf(a) != SizeOf(b)) return false;
        const auto [pa, na] = Payload(a, m_scratchA);
        const auto [pb, nb] = Payload(b, m_scratchB);
        return pa && pb && na == nb && std::memcmp(pa, pb, na) == 0;
    }
    // The pictures from begin on up to the next keyframe picture after the first (or end), and
    // where that next one is.
    std::vector<uint32_t> Pictures(uint32_t begin, uint32_t end, uint32_t& next) const {
        std::vector<uint32_t> gop;
        next = end;
        for (uint32_t j = begin; j < end && gop.size() < kMaxGopPictures; ++j) {
            if (TypeOf(j) != kFlvVideo) continue;
            const VideoRole role = RoleOf(j);
            if (!role.picture) continue;
            if (!gop.empty() && role.keyframe) {
                next = j;
                break;
            }
            gop.push_back(j);
        }
        return gop;
    }
    bool SameRun(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t n) {
        if (a.size() < n || b.size() < n) return false;
        for (size_t k = 0; k < n; ++k)
            if (!SameContent(a[k], b[k])) return false;
        return true;
    }

    // The keyframe at i follows a discontinuity. GOPs from there whose pictures are, tag by tag,
    // those of one of the last GOPs written are dropped, with the sound among them that was
    // written before too; a GOP that begins with all the pictures of the last GOP written (cut by
    // the disconnection) loses those. Returns the first picture kept: i when nothing is resent.
    uint32_t DropResent(uint32_t i) {
        // The sound written in the window, by payload size, for the sound resent with the pictures.
        std::unordered_multimap<uint32_t, uint32_t> sound;
        for (uint32_t j = m_gops.front(); j < i; ++j)
            if (TypeOf(j) == kFlvAudio) sound.emplace(SizeOf(j), j);
        const auto dropSound = [&](uint32_t j) {
            if (!IsSoundFrame(j)) return false;  // a header stays: the headers' stage judges it
            const auto [from, to] = sound.equal_range(SizeOf(j));
            for (auto it = from; it != to; ++it)
                if (SameContent(it->second, j)) {
                    sound.erase(it);
                    return true;
                }
            return false;
        };
        uint32_t at = i;
        while (at < m_tags.Count()) {
            uint32_t next;
            const std::vector<uint32_t> gop = Pictures(at, m_tags.Count(), next);
            if (gop.empty()) break;
            size_t same = 0;  // pictures of gop sent before
            RepairEntry::Kind kind = RepairEntry::Kind::GopDropped;
            for (size_t g = m_gops.size(); g-- > 0 && same == 0;) {
                uint32_t end;
                const auto old = Pictures(m_gops[g], g + 1 < m_gops.size() ? m_gops[g + 1] : i, end);
                if (old.size() == gop.size() && SameRun(old, gop, gop.size())) same = gop.size();
            }
            if (same == 0) {
                uint32_t end;
                const auto last = Pictures(m_gops.back(), i, end);
                if (last.empty() || last.size() >= gop.size() || !SameRun(last, gop, last.size())) break;
                same = last.size();
                kind = RepairEntry::Kind::OverlapTrimmed;
            }
            const uint32_t stop = same < gop.size() ? gop[same] : next;
            RepairEntry entry;
            entry.kind = kind;
            entry.offset = OffsetOf(at);
            entry.tag = at;
            for (uint32_t j = at; j < stop; ++j) {
                const uint8_t type = TypeOf(j);
                // Headers and ends of sequence stay: the headers' stage judges them.
                if ((type == kFlvVideo && RoleOf(j).picture) || (type == kFlvAudio && dropSound(j))) {
                    m_dropped.push_back(j);
                    entry.length += 11 + SizeOf(j);
                    ++entry.tagsLost;
                }
            }
            // The sound of the new stream held before its keyframe may have been sent before too.
            if (at == i)
                std::erase_if(m_held, [&](const Held& h) {
                    if (h.type != kFlvAudio || !dropSound(h.index)) return false;
                    m_dropped.push_back(h.index);
                    entry.length += 11 + SizeOf(h.index);
                    ++entry.tagsLost;
                    return true;
                });
            entry.why =
                kind == RepairEntry::Kind::GopDropped
                    ? "a GOP of " + GroupedNumber(gop.size()) + " pictures sent again after a discontinuity"
                    : "the first " + GroupedNumber(same) +
                          " pictures after a discontinuity repeat the last " + "ones written";
            m_ledger.entries.push_back(std::move(entry));
            if (kind == RepairEntry::Kind::OverlapTrimmed) return stop;
            at = next;
        }
        // Dropped ahead of the walk, in order: the walk skips them as it meets them.
        std::sort(m_dropped.begin() + static_cast<long>(m_ahead), m_dropped.end());
        return at;
    }

    // The judging track's step at tag i is a jump: from here on the track goes on one frame
    // interval after its last tag.
    void Jump(uint32_t i, int64_t in, const Track& track, int64_t step) {
        const uint32_t interval = track.Interval();
        const int64_t recorded = track.last - m_offset;
        m_offset = track.last + interval - in;
        std::string why = std::string(track.name) + " at " + Milliseconds(in) + " after " +
                          Milliseconds(recorded) + " (" +
                          (step > 0 ? Milliseconds(step) + " forward" : Milliseconds(-step) + " back") +
                          "); continued one frame interval (" + Milliseconds(interval) + ") after " +
                          Milliseconds(track.last);
        Log(RepairEntry::Kind::TimeJump, i, in, in + m_offset, std::move(why));
    }
    // Tag i of track steps as far as a jump, but the track's next tag is in line with the one
    // before it again: the time of tag i alone is wrong (damaged), and is set between the two.
    bool OutOfLine(uint32_t i, int64_t in, uint8_t type, Track& track) {
        const uint32_t end = std::min(m_tags.Count(), i + kLookAhead);
        uint32_t j = i + 1;
        while (j < end && TypeOf(j) != type) ++j;
        if (j >= end) return false;
        const int64_t next = static_cast<int32_t>(m_tags.Time(j)) + m_offset;
        const int64_t out = in + m_offset;
        if (track.Breaks(next - track.last, m_maxGap) || !track.Breaks(next - out, m_maxGap)) return false;
        const int64_t fixed =
            std::min<int64_t>(next > track.last ? (track.last + next) / 2 : track.last, INT32_MAX);
        Log(RepairEntry::Kind::TimeClamped, i, in, fixed,
            std::string(track.name) + " tag out of line with the tags before and after it (" +
                Milliseconds(track.last) + ", " + Milliseconds(next) + "); set between them");
        Place(i, in, fixed);
        track.Note(fixed, m_maxGap);
        return true;
    }
    // The tags held since the other track's own step are placed with the offset as it now is.
    void Settle() {
        for (const Held& h : m_held) {
            if (h.type == kFlvScriptData)
                Place(h.index, h.in, std::clamp<int64_t>(h.in + m_offset, 0, INT32_MAX));
            else
                Follow(h.index, h.in, h.type == kFlvVideo ? m_video : m_audio);
        }
        m_held.clear();
    }
    // Tag i of track goes at its time plus the offset, not before the track's last tag.
    void Follow(uint32_t i, int64_t in, Track& track) {
        int64_t out = std::min<int64_t>(in + m_offset, INT32_MAX);
        const int64_t floor = track.seen ? track.last : 0;
        if (out < floor) {
            Log(RepairEntry::Kind::TimeClamped, i, in, floor,
                std::string(track.name) + " tag earlier than the one before it (" + Milliseconds(track.last) +
                    "); set to its time");
            out = floor;
        }
        Place(i, in, out);
        track.Note(out, m_maxGap);
    }
    // Times are read as signed 32-bit numbers, so none is written above the largest of them: a
    // second repair reads what the first wrote.
    void Place(uint32_t i, int64_t in, int64_t out) {
        if (out != in) m_tags.SetTime(i, static_cast<uint32_t>(out));
    }
    void Log(RepairEntry::Kind kind, uint32_t i, int64_t from, int64_t to, std::string why) {
        RepairEntry entry;
        entry.kind = kind;
        entry.offset = OffsetOf(i);
        entry.tag = i;
        entry.timeFrom = from;
        entry.timeTo = to;
        entry.why = std::move(why);
        m_ledger.entries.push_back(std::move(entry));
    }

    oFlv& m_file;
    oFlvTagList& m_tags;
    RepairLedger& m_ledger;
    const int64_t m_maxGap;
    int64_t m_offset = 0;  // what every tag's recorded time gets added
    Track m_video{"video", kVideoDefaultMs};
    Track m_audio{"audio", kAudioDefaultMs};
    std::vector<Held> m_held;
    std::deque<uint32_t> m_gops;      // the keyframes of the last GOPs written, and of the current one
    std::vector<uint32_t> m_dropped;  // entries resent, dropped at the end
    size_t m_ahead = 0;               // the first of m_dropped the walk has not met
    uint32_t m_resume = UINT32_MAX;   // the first picture kept after a resent stretch
    std::vector<Held> m_unplaced;     // video of a resent stretch not dropped, placed with that picture
    std::vector<uint8_t> m_scratchA, m_scratchB;
};
}  // namespace

void RepairTimeline(oFlv& file, RepairLedger& ledger, uint32_t maxGapMs) {
    TimelineStage(file, ledger, maxGapMs).Run();
}

}  // namespace zavrin
