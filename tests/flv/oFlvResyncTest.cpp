// The repairing reading: a table of damages on one recording built in code, each giving exactly
// the tags the damage did not touch (and those it recovers), byte for byte, and exactly the ledger.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "FlvTestSupport.h"
#include "flv/oFlv.h"
#include "support/RecordingBuilder.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;

namespace zavrin {
std::ostream& operator<<(std::ostream& os, const RepairEntry& e) {
    return os << RepairKindName(e.kind) << " " << e.offset << "+" << e.length << " tag " << e.tag << " lost "
              << e.tagsLost << " (" << e.why << ")";
}
}  // namespace zavrin

namespace {

struct Entry {
    RepairEntry::Kind kind;
    uint64_t offset, length;
    uint32_t tag, lost;
};

bool operator==(const Entry& a, const RepairEntry& b) {
    return a.kind == b.kind && a.offset == b.offset && a.length == b.length && a.tag == b.tag &&
           a.lost == b.tagsLost;
}

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << RepairKindName(e.kind) << " " << e.offset << "+" << e.length << " tag " << e.tag << " lost "
              << e.lost;
}

using Kind = RepairEntry::Kind;

class FlvResyncTest : public FlvTest {
  protected:
    // Loads the bytes with the repairing reading through windows of several sizes (every way must
    // end alike) and returns what is written and the log.
    std::pair<std::vector<uint8_t>, RepairLog> Repair(const Bytes& bytes) {
        const std::string path = (scratch.Dir() / "in.flv").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
        std::vector<uint8_t> first;
        RepairLog firstLog;
        for (uint64_t bound : {oFlv::kReadWindow, uint64_t{1}, uint64_t{40}}) {
            StatErr::ResetForTests();
            SetBatchMode(true);
            RepairLog log;
            auto flv = New<oFlv>();
            flv->RepairInto(&log);
            flv->LoadFromFile(path, bound);
            const std::vector<uint8_t> written = Written(*flv);
            if (bound == oFlv::kReadWindow) {
                first = written;
                firstLog = log;
            } else {
                EXPECT_TRUE(written == first) << "window of " << bound;
                EXPECT_EQ(log.size(), firstLog.size()) << "window of " << bound;
            }
        }
        return {first, firstLog};
    }

    ScratchDir scratch;
};

void SetU24(Bytes& b, size_t at, uint32_t v) {
    b.data[at] = static_cast<uint8_t>(v >> 16);
    b.data[at + 1] = static_cast<uint8_t>(v >> 8);
    b.data[at + 2] = static_cast<uint8_t>(v);
}

TEST_F(FlvResyncTest, EachDamageKeepsEveryTagItDidNotTouchAndLogsWhatChanged) {
    const auto tags = Recording();
    const auto at = Starts(tags);
    const size_t last = tags.size() - 1;
    const auto extent = [&](size_t i) { return uint64_t{11 + tags[i].payload.size()}; };
    const auto sizeOf = [&](size_t i) { return static_cast<uint32_t>(tags[i].payload.size()); };
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::set<size_t> lost;  // the tags the damage touched (their bytes or the size after them)
        std::vector<Entry> ledger;
        std::function<void(std::vector<TagSpec>&)> expect = nullptr;  // the kept tags otherwise
    } cases[] = {
        {"size up", [&](Bytes& b) { SetU24(b, at[7] + 1, sizeOf(7) + 9); }, {},
         {{Kind::TagRecovered, at[7], extent(7), 7, 0}}},
        {"size down", [&](Bytes& b) { SetU24(b, at[7] + 1, sizeOf(7) - 9); }, {},
         {{Kind::TagRecovered, at[7], extent(7), 7, 0}}},
        {"size far beyond the file", [&](Bytes& b) { b.data[at[8] + 1] = 0x7F; }, {},
         {{Kind::TagRecovered, at[8], extent(8), 8, 0}}},
        {"size of the first tag", [&](Bytes& b) { SetU24(b, at[0] + 1, sizeOf(0) + 3); }, {},
         {{Kind::TagRecovered, at[0], extent(0), 0, 0}}},
        {"size of the last tag up", [&](Bytes& b) { SetU24(b, at[last] + 1, sizeOf(last) + 2); }, {},
         {{Kind::TagRecovered, at[last], extent(last), uint32_t(last), 0}}},
        {"size of the last tag down", [&](Bytes& b) { SetU24(b, at[last] + 1, sizeOf(last) - 6); }, {},
         {{Kind::TagRecovered, at[last], extent(last), uint32_t(last), 0}}},
        {"type of a video tag", [&](Bytes& b) { b.data[at[9]] = 0x00; }, {},
         {{Kind::TagRecovered, at[9], extent(9), 9, 0}}},
        {"type of an audio tag", [&](Bytes& b) { b.data[at[10]] = 0x4A; }, {},
         {{Kind::TagRecovered, at[10], extent(10), 10, 0}}},
        {"type of the first media tag: nothing read before shows it", [&](Bytes& b) { b.data[at[1]] = 0x4A; },
         {}, {}, [&](std::vector<TagSpec>& t) { t[1].type = 0x4A; }},
        {"previous-tag size", [&](Bytes& b) { b.data[at[6] - 2] ^= 0x10; }, {}, {}},
        {"timestamp", [&](Bytes& b) { b.data[at[6] + 5] ^= 0x40; }, {}, {},
         [&](std::vector<TagSpec>& t) { t[6].time ^= 0x4000; }},
        {"zero run over three tags",
         [&](Bytes& b) { std::fill(b.data.begin() + long(at[8] + 20), b.data.begin() + long(at[11] + 3), 0); },
         {8, 9, 10, 11}, {{Kind::BytesSkipped, at[8], at[12] - at[8], 8, 4}}},
        {"zero run from the size after a tag",
         [&](Bytes& b) { std::fill(b.data.begin() + long(at[9] - 4), b.data.begin() + long(at[10] + 2), 0); },
         {8, 9, 10}, {{Kind::BytesSkipped, at[8], at[11] - at[8], 8, 3}}},
        {"garbage run",
         [&](Bytes& b) {
             for (size_t i = at[5] + 30; i < at[7] + 10; ++i) b.data[i] = static_cast<uint8_t>(0x9D + i * 13);
         },
         {5, 6, 7}, {{Kind::BytesSkipped, at[5], at[8] - at[5], 5, 3}}},
        {"cut in the last tag", [&](Bytes& b) { b.data.resize(at[last] + 20); }, {last},
         {{Kind::TagCut, at[last], 20, uint32_t(last), 0}}},
        {"cut in the last tag's header", [&](Bytes& b) { b.data.resize(at[last] + 5); }, {last},
         {{Kind::TagCut, at[last], 5, uint32_t(last), 0}}},
        {"garbage prefix", [&](Bytes& b) { b.data.insert(b.data.begin(), 77, 0x5A); }, {},
         {{Kind::BytesSkipped, 0, 77, 0, 0}}},
        {"capture begun mid-stream, no header",
         [&](Bytes& b) { b.data.erase(b.data.begin(), b.data.begin() + long(at[3] + 6)); }, {0, 1, 2, 3},
         {{Kind::BytesSkipped, 0, at[4] - at[3] - 6, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = FileOf(tags);
        c.damage(damaged);
        const auto [written, log] = Repair(damaged);
        std::vector<TagSpec> expected;
        for (size_t i = 0; i < tags.size(); ++i)
            if (!c.lost.count(i)) expected.push_back(tags[i]);
        if (c.expect) c.expect(expected);
        EXPECT_EQ(TagsOf(written), expected);
        ASSERT_EQ(log.size(), c.ledger.size());
        for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(c.ledger[i], log[i]);
    }
}

// Files joined one after the other: the second header is skipped and every tag of both kept.
TEST_F(FlvResyncTest, ASecondHeaderIsSkipped) {
    const auto tags = Recording(6);
    const Bytes one = FileOf(tags);
    Bytes joined = one;
    joined.Append(one);
    const auto [written, log] = Repair(joined);
    std::vector<TagSpec> expected = tags;
    expected.insert(expected.end(), tags.begin(), tags.end());
    EXPECT_EQ(TagsOf(written), expected);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ((Entry{Kind::HeaderSkipped, one.size(), 13, uint32_t(tags.size()), 0}), log[0]);
}

// An undamaged file reads exactly as without the repair, with nothing logged; so does a file the
// repair wrote.
TEST_F(FlvResyncTest, AFileWithNothingToRepairReadsAsThePlainReadingReadsIt) {
    Bytes damaged = FileOf(Recording());
    std::fill(damaged.data.begin() + 300, damaged.data.begin() + 420, 0);
    const auto [repaired, log] = Repair(damaged);
    ASSERT_EQ(log.size(), 1u);
    for (const std::vector<uint8_t>& bytes : {FileOf(Recording()).data, repaired}) {
        Bytes file;
        file.data = bytes;
        auto plain = New<oFlv>();
        ASSERT_EQ(ReadInto(*plain, file), "");
        const auto [again, none] = Repair(file);
        EXPECT_TRUE(again == Written(*plain));
        EXPECT_TRUE(none.empty());
    }
}

// Where every previous-tag size is 0, a zeroed region is skipped by the looser rule: tags in a
// row, each of a type and stream id a muxer writes.
TEST_F(FlvResyncTest, FilesWithoutSizesResynchroniseOnTagsInARow) {
    const auto tags = Recording(12);
    Bytes file = FlvStart(0x05);
    for (const TagSpec& t : tags) file.FlvTag(t.type, t.time, t.payload).U32BE(0);
    const auto at = Starts(tags);
    std::fill(file.data.begin() + long(at[4] + 14), file.data.begin() + long(at[6] + 2), 0);
    const auto [written, log] = Repair(file);
    std::vector<TagSpec> expected = tags;
    expected.erase(expected.begin() + 4, expected.begin() + 7);
    EXPECT_EQ(TagsOf(written), expected);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ((Entry{Kind::BytesSkipped, at[4], at[7] - at[4], 4, 3}), log[0]);
}

}  // namespace
