#pragma once
// The resynchronising reading of a damaged file, asked for by giving oFlv::RepairInto a log: where
// the plain reading finds the tag stream out of step (or would keep a cut or unknown tag), it looks
// for the next place where the stream can be trusted again and reads on from there. What it changes
// is logged entry by entry; the ledger above the reader (src/repair) reports the entries.
#include <cstdint>
#include <string>
#include <vector>

namespace zavrin {

// One change the repairing reading made to what the file holds.
struct RepairEntry {
    // The first four are the reading's; then the timeline's (src/repair/Timeline.h) and the
    // headers' (src/repair/Headers.h).
    enum class Kind {
        BytesSkipped,
        TagRecovered,
        TagCut,
        HeaderSkipped,
        TimeJump,
        StartRebased,
        TimeClamped,
        GopDropped,
        OverlapTrimmed,
        MetaDataDropped,
        HeaderMoved,
        HeaderChanged,
        EndOfSequence
    };
    Kind kind = Kind::BytesSkipped;
    uint64_t offset = 0;  // the input's offset of the first byte concerned
    uint64_t length = 0;  // how many bytes
    // The tag touched, as its position from 0 in the tags read: the recovered tag; for bytes or a
    // header skipped, the first tag kept after them; for a cut tag, the place it would have had.
    uint32_t tag = 0;
    uint32_t tagsLost = 0;  // tags whose bytes were skipped (see LostTags in oFlvResync.cpp)
    // A timeline entry's tag time as recorded and as written, in ms (a recorded time may be
    // negative: the 32 bits read as signed).
    int64_t timeFrom = 0, timeTo = 0;
    std::string why;
};

using RepairLog = std::vector<RepairEntry>;

// The entry kind as the reports name it: "bytes-skipped", "tag-recovered", "tag-cut",
// "header-skipped", "time-jump", "start-rebased", "time-clamped", "header-moved", "header-changed",
// "end-of-sequence", "gop-dropped", "overlap-trimmed",
// "metadata-dropped".
const char* RepairKindName(RepairEntry::Kind kind);

// What the search for a trustworthy position knows of the file read so far.
struct ResyncScan {
    const uint8_t* data = nullptr;  // the whole file
    uint64_t length = 0;
    bool zeroSizes = false;  // the file's writer puts 0 in every previous-tag size
    bool timed = false;      // tags were kept before: times must fit the range so far
    uint32_t lastTime = 0;   // the largest time kept so far
    uint64_t timedAt = 0;    // the offset the search starts at, for the times a gap may span
};

// Whether the byte is the type of a tag that the format allows: audio, video or script data, with
// the filter bit set or not, and the reserved bits clear.
bool ResyncTypeByte(uint8_t type);

// Whether the record at file offset p (its previous-tag size field) holds a tag that is followed
// by a matching previous-tag size, or ends the file exactly; next is then the record after it.
// With sizesOnly, the sizes alone are judged: any type byte, stream id and time count.
bool ResyncTagAt(const ResyncScan& scan, uint64_t p, uint64_t& next, bool sizesOnly = false);

// The record offset of the first position at or after from where the stream can be trusted again:
// a tag followed by its size and a second tag that is too (or that is the file's cut last tag), or
// a tag that ends the file exactly; each of a type the format allows, stream id 0, and a plausible
// time. The file's length when there is none.
uint64_t FindTrustworthy(const ResyncScan& scan, uint64_t from);

// The length of an FLV header (its data offset) beginning at file offset at: a second file joined
// to the first. 0 when there is none.
uint32_t EmbeddedHeaderAt(const uint8_t* data, uint64_t length, uint64_t at);

}  // namespace zavrin
