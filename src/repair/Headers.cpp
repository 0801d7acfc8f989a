#include "repair/Headers.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MemoryMap.h"
#include "flv/CodecHeaders.h"
#include "flv/oFlv.h"
#include "flv/oFlvVideoTag.h"
#include "repair/RepairLedger.h"

namespace zavrin {

namespace {
constexpr uint32_t kNone = UINT32_MAX;

struct Track {
    const char* name;
    uint32_t firstFrame = kNone;  // the entry of its first frame
    bool configured = false;
    std::vector<uint8_t> config;  // the codec data of its last sequence header
};

// What an audio or video tag is to this stage.
struct Kind {
    bool header = false, end = false;
    std::vector<uint8_t> config;
};

class HeaderStage {
  public:
    HeaderStage(oFlv& file, RepairLedger& ledger) : m_file(file), m_tags(file.Tags), m_ledger(ledger) {}

    void Run() {
        std::vector<uint32_t> ends;  // end-of-sequence tags, reported when pictures follow
        uint32_t lastPicture = kNone;
        for (uint32_t i = 0; i < m_tags.Count(); ++i) {
            uint8_t type = 0;
            const Kind kind = Classify(i, type);
            if (type == 0) continue;
            Track& track = type == kFlvVideo ? m_video : m_audio;
            if (kind.end) {
                ends.push_back(i);
                continue;
            }
            if (!kind.header) {
                if (track.firstFrame == kNone) track.firstFrame = i;
                if (type == kFlvVideo) lastPicture = i;
                continue;
            }
            if (!track.configured) {
                if (track.firstFrame != kNone) Move(i, track);
                track.configured = true;
                track.config = kind.config;
            } else if (kind.config != track.config) {
                Log(RepairEntry::Kind::HeaderChanged, i,
                    std::string(track.name) + " configuration differs from the one before; kept in place");
                track.config = kind.config;
            }
        }
        for (uint32_t i : ends)
            if (lastPicture != kNone && i < lastPicture)
                Log(RepairEntry::Kind::EndOfSequence, i, "end of sequence followed by more pictures; kept");
    }

    // The type of entry i (0 for no audio or video tag) and whether it is a sequence header (with
    // its codec data) or an end of sequence. A recorded frame is told from its record alone; only
    // the few tags that may be headers are read.
    Kind Classify(uint32_t i, uint8_t& type) {
        Kind kind;
        const oFlvTagList::Record& r = m_tags.At(i);
        if (!oFlvTagList::IsObject(r)) {
            type = oFlvTagList::Type(r);
            if (type == kFlvVideo) {
                if (!oFlvVideoTag::HasPacketTypes(r.lead) || oFlvVideoTag::RoleOfKept(r.lead, r.kept).picture)
                    return kind;
            } else if ((r.lead >> 4) != 9 || (r.lead & 0x0F) == 1) {
                // An AAC configuration is kept as an object, other classic sound has none; the
                // enhanced form names coded frames (packet type 1) in its first byte.
                return kind;
            }
        } else {
            const oFlvTag* tag = oFlvTagList::ObjectOf(r);
            const uint8_t t = tag ? tag->TagType.Value & 0x1F : 0;
            if (t != kFlvAudio && t != kFlvVideo) return kind;
            type = t;
        }
        std::vector<uint8_t> bytes;
        uint64_t at;
        if (!m_file.TagBytes(i, bytes, at) || bytes.size() <= 11) return kind;
        const uint8_t* payload = bytes.data() + 11;
        const size_t n = bytes.size() - 11;
        size_t offset = 0, size = 0;
        uint32_t codec = 0;
        if (type == kFlvVideo) {
            const VideoTagHeader h = ParseVideoTagHeader(payload, n);
            if (!h.ok) return kind;
            kind.header = h.isSequenceHeader;
            kind.end = h.isEndOfSequence;
            codec = h.enhanced ? h.fourcc : h.codecId;
            offset = h.dataOffset;
            size = h.dataSize;
        } else {
            const AudioTagHeader h = ParseAudioTagHeader(payload, n);
            if (!h.ok) return kind;
            kind.header = h.isSequenceHeader;
            codec = h.enhanced ? h.fourcc : h.soundFormat;
            offset = h.dataOffset;
            size = h.dataSize;
        }
        if (kind.header && offset <= n)
            kind.config = DecoderConfiguration(codec, payload + offset, std::min(n, offset + size) - offset);
        return kind;
    }

  private:
    // The header at entry i goes in front of its track's first frame, with that frame's time.
    void Move(uint32_t i, Track& track) {
        const uint32_t to = track.firstFrame;
        const uint32_t time = m_tags.Time(to);
        Log(RepairEntry::Kind::HeaderMoved, i,
            std::string(track.name) + " sequence header " + GroupedNumber(i - to) +
                " entries after its track's first frame; moved in front of it");
        oBase* header = m_tags.Extract(i + 1);
        m_tags.Insert(to + 1, header);
        m_tags.SetTime(to, time);
        // The entries from the frame on moved one place on.
        for (Track* t : {&m_video, &m_audio})
            if (t->firstFrame != kNone && t->firstFrame >= to) ++t->firstFrame;
    }

    void Log(RepairEntry::Kind kind, uint32_t i, std::string why) {
        RepairEntry entry;
        entry.kind = kind;
        std::vector<uint8_t> bytes;
        m_file.TagBytes(i, bytes, entry.offset);
        entry.length = bytes.size();
        entry.tag = i;
        entry.why = std::move(why);
        m_ledger.entries.push_back(std::move(entry));
    }

    oFlv& m_file;
    oFlvTagList& m_tags;
    RepairLedger& m_ledger;
    Track m_video{"video"};
    Track m_audio{"audio"};
};
}  // namespace

void RepairHeaders(oFlv& file, RepairLedger& ledger) {
    HeaderStage(file, ledger).Run();
}

CodecTag ClassifyCodecTag(oFlv& file, uint32_t i) {
    RepairLedger unused;
    CodecTag tag;
    Kind kind = HeaderStage(file, unused).Classify(i, tag.type);
    tag.header = kind.header;
    tag.end = kind.end;
    tag.config = std::move(kind.config);
    return tag;
}

}  // namespace zavrin
