/*
 * Turns an undamaged tag list into damages and the results expected of each. RepairCases takes
 * offsets from Starts and lengths from the payload sizes, so the table follows the recording
 * instead of holding literal positions. A case's damage edits the bytes FileOf lays out for the
 * same tags, and KeptTags gives the tags that should come out of the reading. The timeline and
 * retimed members apply after that step and are not part of what KeptTags returns.
 */
#pragma once
// A table of damages to the recording of RecordingBuilder.h, each with the tags it touches and the
// ledger the repair gives: shared by the tests of the reading and of the program.
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include "flv/FlvResync.h"
#include "support/RecordingBuilder.h"

namespace zavrin {
// Declared in zavrin, outside the test namespace, so that argument-dependent lookup finds it when
// GoogleTest prints a RepairEntry.
inline std::ostream& operator<<(std::ostream& os, const RepairEntry& e) {
    return os << RepairKindName(e.kind) << " " << e.offset << "+" << e.length << " tag " << e.tag << " lost "
              << e.tagsLost << " (" << e.why << ")";
}
}  // namespace zavrin

namespace zavrin::test {

// The part of a RepairEntry that a case fixes. The why text is left out, so a change of wording
// does not fail the table.
struct Entry {
    RepairEntry::Kind kind;
    uint64_t offset, length;
    uint32_t tag, lost;
};

inline bool operator==(const Entry& a, const RepairEntry& b) {
    return a.kind == b.kind && a.offset == b.offset && a.length == b.length && a.tag == b.tag &&
           a.lost == b.tagsLost;
}

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << RepairKindName(e.kind) << " " << e.offset << "+" << e.length << " tag " << e.tag << " lost "
              << e.lost;
}

using Kind = RepairEntry::Kind;

struct RepairCase {
    const char* what;
    std::function<void(Bytes&)> damage;
    // Indices into the undamaged list. Their number can differ from the ledger's lost count: a cut
    // in the last tag names one index here, while its TagCut entry counts 0.
    std::set<size_t> lost;  // the tags the damage touched (their bytes or the size after them)
    std::vector<Entry> ledger;
    std::function<void(std::vector<TagSpec>&)> expect = nullptr;  // the kept tags otherwise
    // What the timeline stage after the reading adds to the ledger, and changes in the kept tags.
    std::vector<Entry> timeline = {};
    // Runs on the list expect has already changed. In the timestamp case tag 6 of the default
    // recording goes from 100 to 16484 ms (100 ^ 0x4000) in expect, and the same XOR here brings
    // it back to 100.
    std::function<void(std::vector<TagSpec>&)> retimed = nullptr;
};

// Big-endian, as FLV stores a tag's size; bits above the low 24 are dropped. Callers pass the
// tag's start + 1, past the type byte.
inline void SetU24(Bytes& b, size_t at, uint32_t v) {
    b.data[at] = static_cast<uint8_t>(v >> 16);
    b.data[at + 1] = static_cast<uint8_t>(v >> 8);
    b.data[at + 2] = static_cast<uint8_t>(v);
}

// The list needs at least 12 tags, since the cases reach at[12]. The lambdas capture by copy, so
// the cases stay valid after tags is gone.
inline std::vector<RepairCase> RepairCases(const std::vector<TagSpec>& tags) {
    const auto at = Starts(tags);
    const size_t last = tags.size() - 1;
    // Header and payload without the four-byte size that follows; skipped stretches, taken as
    // differences of at, do include it.
    const auto extent = [=](size_t i) { return uint64_t{11 + tags[i].payload.size()}; };
    const auto sizeOf = [=](size_t i) { return static_cast<uint32_t>(tags[i].payload.size()); };
    return {
        {"size up",
         [=](Bytes& b) { SetU24(b, at[7] + 1, sizeOf(7) + 9); },
         {},
         {{Kind::TagRecovered, at[7], extent(7), 7, 0}}},
        {"size down",
         [=](Bytes& b) { SetU24(b, at[7] + 1, sizeOf(7) - 9); },
         {},
         {{Kind::TagRecovered, at[7], extent(7), 7, 0}}},
        {"size far beyond the file",
         [=](Bytes& b) { b.data[at[8] + 1] = 0x7F; },
         {},
         {{Kind::TagRecovered, at[8], extent(8), 8, 0}}},
        {"size of the first tag",
         [=](Bytes& b) { SetU24(b, at[0] + 1, sizeOf(0) + 3); },
         {},
         {{Kind::TagRecovered, at[0], extent(0), 0, 0}}},
        {"size of the last tag up",
         [=](Bytes& b) { SetU24(b, at[last] + 1, sizeOf(last) + 2); },
         {},
         {{Kind::TagRecovered, at[last], extent(last), uint32_t(last), 0}}},
        {"size of the last tag down",
         [=](Bytes& b) { SetU24(b, at[last] + 1, sizeOf(last) - 6); },
         {},
         {{Kind::TagRecovered, at[last], extent(last), uint32_t(last), 0}}},
        {"type of a video tag",
         [=](Bytes& b) { b.data[at[9]] = 0x00; },
         {},
         {{Kind::TagRecovered, at[9], extent(9), 9, 0}}},
        {"type of an audio tag",
         [=](Bytes& b) { b.data[at[10]] = 0x4A; },
         {},
         {{Kind::TagRecovered, at[10], extent(10), 10, 0}}},
        {"type of the first media tag: nothing read before shows it",
         [=](Bytes& b) { b.data[at[1]] = 0x4A; },
         {},
         {},
         [=](std::vector<TagSpec>& t) { t[1].type = 0x4A; }},
        {"previous-tag size", [=](Bytes& b) { b.data[at[6] - 2] ^= 0x10; }, {}, {}},
        {"timestamp",
         [=](Bytes& b) { b.data[at[6] + 5] ^= 0x40; },
         {},
         {},
         [=](std::vector<TagSpec>& t) { t[6].time ^= 0x4000; },
         // The time is out of line with the track's tags around it: set between them, as it was.
         {{Kind::TimeClamped, at[6], 0, 6, 0}},
         [=](std::vector<TagSpec>& t) { t[6].time ^= 0x4000; }},
        {"zero run over three tags",
         [=](Bytes& b) {
             // Ends three bytes into tag 11, wiping its type and the upper two size bytes, so four
             // tags are lost and reading resumes at tag 12.
             std::fill(b.data.begin() + long(at[8] + 20), b.data.begin() + long(at[11] + 3), 0);
         },
         {8, 9, 10, 11},
         {{Kind::BytesSkipped, at[8], at[12] - at[8], 8, 4}}},
        {"zero run from the size after a tag",
         [=](Bytes& b) { std::fill(b.data.begin() + long(at[9] - 4), b.data.begin() + long(at[10] + 2), 0); },
         {8, 9, 10},
         {{Kind::BytesSkipped, at[8], at[11] - at[8], 8, 3}}},
        {"garbage run",
         [=](Bytes& b) {
             // Computed from the position, so each run plants the same bytes. It covers ten of tag
             // 7's eleven header bytes, which is why tag 7 is lost too.
             for (size_t i = at[5] + 30; i < at[7] + 10; ++i) b.data[i] = static_cast<uint8_t>(0x9D + i * 13);
         },
         {5, 6, 7},
         {{Kind::BytesSkipped, at[5], at[8] - at[5], 5, 3}}},
        {"cut in the last tag",
         [=](Bytes& b) { b.data.resize(at[last] + 20); },
         {last},
         {{Kind::TagCut, at[last], 20, uint32_t(last), 0}}},
        {"cut in the last tag's header",
         [=](Bytes& b) { b.data.resize(at[last] + 5); },
         {last},
         {{Kind::TagCut, at[last], 5, uint32_t(last), 0}}},
        {"garbage prefix",
         [=](Bytes& b) { b.data.insert(b.data.begin(), 77, 0x5A); },
         {},
         {{Kind::BytesSkipped, 0, 77, 0, 0}}},
        {"capture begun mid-stream, no header",
         [=](Bytes& b) { b.data.erase(b.data.begin(), b.data.begin() + long(at[3] + 6)); },
         {0, 1, 2, 3},
         {{Kind::BytesSkipped, 0, at[4] - at[3] - 6, 0, 0}}},
    };
}

// The tags of the recording that a case keeps, in order.
inline std::vector<TagSpec> KeptTags(const RepairCase& c, const std::vector<TagSpec>& tags) {
    std::vector<TagSpec> expected;
    // Filtering comes before expect, which therefore indexes the shortened list; the cases that
    // set expect lose no tags, so their indices still match the recording's.
    for (size_t i = 0; i < tags.size(); ++i)
        if (!c.lost.count(i)) expected.push_back(tags[i]);
    if (c.expect) c.expect(expected);
    return expected;
}

}  // namespace zavrin::test
