// The repairing reading: a table of damages on one recording built in code, each giving exactly
// the tags the damage did not touch (and those it recovers), byte for byte, and exactly the ledger.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "FlvTestSupport.h"
#include "flv/oFlv.h"
#include "support/RecordingBuilder.h"
#include "support/RepairDamages.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

class FlvResyncTest : public FlvTest {
  protected:
    // Loads the bytes with the repairing reading through windows of several sizes (every way must
    // end alike) and returns what is written and the log.
    std::pair<std::vector<uint8_t>, RepairLog> Repair(const Bytes& bytes) {
        const std::string path = (scratch.Dir() / "in.flv").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::vector<uint8_t> first;
        RepairLog firstLog;
        // The last two with the tags walked ahead by helper threads, in segments of 64 and 300 bytes.
        for (const auto& [bound, segment] : {std::pair{oFlv::kReadWindow, uint64_t{0}}, std::pair{uint64_t{1}, uint64_t{0}},
                                             std::pair{uint64_t{40}, uint64_t{0}}, std::pair{uint64_t{4096}, uint64_t{64}},
                                             std::pair{uint64_t{4096}, uint64_t{300}}}) {
            StatErr::ResetForTests();
            SetBatchMode(true);
            if (segment) {
                oFlv::SetReadAhead(0, 4096);
                oFlv::SetWalkSegment(segment);
            }
            RepairLog log;
            auto flv = New<oFlv>();
            flv->RepairInto(&log);
            flv->LoadFromFile(path, bound);
            oFlv::SetReadAhead(oFlv::kReadAheadFrom, oFlv::kReadAheadWindow);
            oFlv::SetWalkSegment(0);
            const std::vector<uint8_t> written = Written(*flv);
            if (bound == oFlv::kReadWindow) {
                first = written;
                firstLog = log;
            } else {
                EXPECT_TRUE(written == first) << "window of " << bound << ", segments of " << segment;
                EXPECT_EQ(log.size(), firstLog.size()) << "window of " << bound << ", segments of " << segment;
                for (size_t i = 0; i < std::min(log.size(), firstLog.size()); ++i)
                    EXPECT_EQ((Entry{log[i].kind, log[i].offset, log[i].length, log[i].tag, log[i].tagsLost}),
                              firstLog[i])
                        << "window of " << bound << ", segments of " << segment;
            }
        }
        return {first, firstLog};
    }

    ScratchDir scratch;
};

TEST_F(FlvResyncTest, EachDamageKeepsEveryTagItDidNotTouchAndLogsWhatChanged) {
    const auto tags = Recording();
    for (const RepairCase& c : RepairCases(tags)) {
        SCOPED_TRACE(c.what);
        Bytes damaged = FileOf(tags);
        c.damage(damaged);
        const auto [written, log] = Repair(damaged);
        EXPECT_EQ(TagsOf(written), KeptTags(c, tags));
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
