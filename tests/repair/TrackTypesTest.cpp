// The stage that gives back their type to tags whose type byte damage turned into the other
// media type.
#include <gtest/gtest.h>

#include <fstream>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/oFlv.h"
#include "repair/RepairLedger.h"
#include "repair/TrackTypes.h"
#include "support/RecordingBuilder.h"
#include "support/ScratchDir.h"

namespace zavrin::test {
namespace {

// The file the repair writes.
std::vector<uint8_t> RepairedFile(const Bytes& bytes, RepairLedger& ledger) {
    ScratchDir dir;
    const std::string path = (dir.Dir() / "in.flv").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
    StatErr::ResetForTests();
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->RepairInto(&ledger.entries);
    flv->LoadFromFile(path);
    RepairTrackTypes(*flv, ledger);
    koStream out;
    flv->WriteFlv(out);
    return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

std::vector<TagSpec> Repaired(const Bytes& bytes, RepairLedger& ledger) {
    return TagsOf(RepairedFile(bytes, ledger));
}

TEST(TrackTypesTest, ATypeByteTurnedIntoTheOtherMediaTypeIsGivenBack) {
    const auto tags = Recording();
    const auto at = Starts(tags);
    Bytes damaged = FileOf(tags);
    damaged.data[at[9]] = 8;   // a video tag said to be audio
    damaged.data[at[14]] = 9;  // an audio tag said to be video
    RepairLedger ledger;
    EXPECT_EQ(Repaired(damaged, ledger), tags);
    ASSERT_EQ(ledger.entries.size(), 2u);
    for (const auto& [entry, i] : {std::pair{ledger.entries[0], 9}, std::pair{ledger.entries[1], 14}}) {
        EXPECT_EQ(entry.kind, RepairEntry::Kind::TagRecovered);
        EXPECT_EQ(entry.offset, at[i]);
        EXPECT_EQ(entry.length, 11 + tags[i].payload.size());
        EXPECT_EQ(entry.tag, uint32_t(i));
    }
    EXPECT_EQ(ledger.entries[0].why, "type byte says audio; the payload is a video tag's (flags byte 0x22)");

    // A tag whose size and type are both damaged is recovered by the reading, then retyped.
    Bytes both = FileOf(tags);
    both.data[at[11]] = 8;
    both.data[at[11] + 3] ^= 0x04;
    RepairLedger twice;
    EXPECT_EQ(Repaired(both, twice), tags);
    ASSERT_EQ(twice.entries.size(), 2u);
    EXPECT_EQ(twice.entries[0].offset, at[11]);
    EXPECT_EQ(twice.entries[1].offset, at[11]);

    // In a file of one track, a stray of the other type is given back too.
    for (const uint8_t track : {8, 9}) {
        std::vector<TagSpec> one{tags[0]};
        for (const TagSpec& t : tags)
            if (t.type == track) one.push_back(t);
        const auto starts = Starts(one);
        Bytes stray = FileOf(one);
        stray.data[starts[5]] = track == 8 ? 9 : 8;
        RepairLedger single;
        EXPECT_EQ(Repaired(stray, single), one);
        ASSERT_EQ(single.entries.size(), 1u);
        EXPECT_EQ(single.entries[0].offset, starts[5]);
    }

    // The undamaged file, and one whose tracks share no signature, are left as they are.
    for (bool mixed : {false, true}) {
        auto sound = tags;
        if (mixed)
            for (size_t i = 2; i < sound.size(); i += 4) sound[i].payload.data[0] = 0x22;  // audio as 0x22
        RepairLedger none;
        EXPECT_EQ(Repaired(FileOf(sound), none), sound);
        EXPECT_TRUE(none.Empty());
    }
}

// An audio tag of no tag type after a video tag said to be audio: as read, the tracks before it
// show nothing (the last audio tag holds video), and it is kept as it is; once that tag is given
// back, they show it, and so would a repair of the written file. The file is written as a repair of
// it writes it, with nothing more to recover.
TEST(TrackTypesTest, ATagOfNoTypeIsJudgedOnTheTracksAsTheyAreWritten) {
    const auto tags = Recording();
    const auto at = Starts(tags);
    Bytes damaged = FileOf(tags);
    damaged.data[at[9]] = 8;
    damaged.data[at[10]] = 0x0D;
    RepairLedger ledger;
    const std::vector<uint8_t> written = RepairedFile(damaged, ledger);
    EXPECT_EQ(TagsOf(written), tags);
    ASSERT_EQ(ledger.entries.size(), 2u);
    EXPECT_EQ(ledger.entries[0].offset, at[9]);
    const RepairEntry& recovered = ledger.entries[1];
    EXPECT_EQ(recovered.kind, RepairEntry::Kind::TagRecovered);
    EXPECT_EQ(recovered.offset, at[10]);
    EXPECT_EQ(recovered.length, 11 + tags[10].payload.size());
    EXPECT_EQ(recovered.tag, 10u);
    EXPECT_EQ(recovered.why, "type byte 0x0D is no tag type; the payload is an audio tag's");

    Bytes again;
    again.data = written;
    RepairLedger none;
    EXPECT_TRUE(RepairedFile(again, none) == written);
    EXPECT_TRUE(none.Empty());
}

}  // namespace
}  // namespace zavrin::test
