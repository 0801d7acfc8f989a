// The repair stage of codec headers: late ones moved in front of their frames, repeats left alone,
// real changes of configuration and ends of sequence in the middle kept and reported.
#include <gtest/gtest.h>

#include <fstream>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/oFlv.h"
#include "repair/Headers.h"
#include "repair/RepairLedger.h"
#include "support/RecordingBuilder.h"
#include "support/RepairDamages.h"
#include "support/ScratchDir.h"

namespace zavrin::test {
namespace {

// An AVC sequence header: composition time ct, then a configuration record whose SPS ends in sps.
TagSpec AvcHeader(uint32_t time, uint8_t sps, uint8_t ct = 0) {
    return {9, time,
            Bytes::Hex("17 00 00 00")
                .U8(ct)
                .Append(Bytes::Hex("01 64 00 1F FF E1 00 04 67 64 00"))
                .U8(sps)
                .Append(Bytes::Hex("01 00 02 68 EE"))};
}
TagSpec AvcFrame(uint32_t time, bool key, uint8_t seed) {
    return {9, time, Bytes().U8(key ? 0x17 : 0x27).U8(1).Fill(3, 0).Append(Filler(0x65, 20, seed))};
}
TagSpec AvcEnd(uint32_t time) {
    return {9, time, Bytes::Hex("17 02 00 00 00")};
}
TagSpec AacHeader(uint32_t time) {
    return {8, time, Bytes::Hex("AF 00 12 10")};
}
TagSpec AacFrame(uint32_t time, uint8_t seed) {
    return {8, time, Bytes::Hex("AF 01").Append(Filler(0x21, 12, seed))};
}

std::vector<TagSpec> Repaired(const std::vector<TagSpec>& tags, RepairLedger& ledger) {
    ScratchDir dir;
    const std::string path = (dir.Dir() / "in.flv").string();
    const Bytes bytes = FileOf(tags);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
    StatErr::ResetForTests();
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    RepairHeaders(*flv, ledger);
    koStream out;
    flv->WriteFlv(out);
    return TagsOf(std::vector<uint8_t>(out.Data(), out.Data() + out.Size()));
}

// Pictures every 40 ms from 0 (a keyframe first) and sound every 23 ms from 10, interleaved by
// time, after the headers; the AAC header given at entry aacAt when not in front.
std::vector<TagSpec> Recording(std::vector<TagSpec> front, int pictures = 6) {
    std::vector<TagSpec> tags = std::move(front);
    uint8_t seed = 0;
    uint32_t sound = 10;
    for (int p = 0; p < pictures; ++p) {
        const uint32_t t = 40 * uint32_t(p);
        tags.push_back(AvcFrame(t, p == 0, ++seed));
        for (; sound < t + 40; sound += 23) tags.push_back(AacFrame(sound, ++seed));
    }
    return tags;
}

TEST(HeadersTest, LateHeadersMoveRepeatsStayChangesAndEndsAreReported) {
    const auto plain = Recording({AvcHeader(0, 0x28), AacHeader(0)});
    const struct {
        const char* what;
        std::vector<TagSpec> tags;
        std::vector<TagSpec> expected;  // empty: the tags as given
        std::vector<Entry> ledger;      // offset: the input's
        int kept;                       // of those, reports of what stays (found again on a second run)
    } cases[] = {
        {"headers in front: nothing to do", plain, {}, {}, 0},
        {"an AAC header after the first sound frames goes in front of them, at their time",
         [&] {
             auto t = Recording({AvcHeader(0, 0x28)});
             t.insert(t.begin() + 5, AacHeader(60));  // after sound at 10, 33 and a picture at 40
             return t;
         }(),
         [&] {
             auto t = Recording({AvcHeader(0, 0x28)});
             t.insert(t.begin() + 2, AacHeader(10));
             return t;
         }(),
         {{Kind::HeaderMoved, 0, 15, 5, 0}},
         0},
        {"an identical repeat (other composition time bytes) stays, unreported",
         [&] {
             auto t = plain;
             t.insert(t.begin() + 8, AvcHeader(80, 0x28, 0x07));
             return t;
         }(),
         {},
         {},
         0},
        {"the same configurations with bytes appended after them stay, unreported",
         [&] {
             auto t = plain;
             TagSpec video = AvcHeader(80, 0x28), sound = AacHeader(80);
             video.payload.Append(Bytes::Hex("BA BA BA BA BA BA"));
             sound.payload.Append(Bytes::Hex("FF FF FF FF"));
             t.insert(t.begin() + 8, video);
             t.insert(t.begin() + 9, sound);
             return t;
         }(),
         {},
         {},
         0},
        {"a new sound configuration (another rate) stays, reported",
         [&] {
             auto t = plain;
             t.insert(t.begin() + 8, TagSpec{8, 80, Bytes::Hex("AF 00 11 90")});
             return t;
         }(),
         {},
         {{Kind::HeaderChanged, 0, 15, 8, 0}},
         1},
        {"a new configuration (another SPS) stays, reported",
         [&] {
             auto t = plain;
             t.insert(t.begin() + 8, AvcHeader(80, 0x1F));
             return t;
         }(),
         {},
         {{Kind::HeaderChanged, 0, 33, 8, 0}},
         1},
        {"an end of sequence before more pictures stays, reported; one at the end does not count",
         [&] {
             auto t = plain;
             t.insert(t.begin() + 8, AvcEnd(80));
             t.push_back(AvcEnd(240));
             return t;
         }(),
         {},
         {{Kind::EndOfSequence, 0, 16, 8, 0}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepairLedger ledger;
        const auto written = Repaired(c.tags, ledger);
        EXPECT_EQ(written, c.expected.empty() ? c.tags : c.expected);
        const auto at = Starts(c.tags);
        ASSERT_EQ(ledger.entries.size(), c.ledger.size());
        for (size_t i = 0; i < c.ledger.size(); ++i) {
            const Entry e = {c.ledger[i].kind, at[c.ledger[i].tag], c.ledger[i].length, c.ledger[i].tag, 0};
            EXPECT_EQ(e, ledger.entries[i]) << ledger.entries[i];
        }
        // Again: nothing moves; what stays is found again, and nothing else.
        RepairLedger again;
        EXPECT_EQ(Repaired(written, again), written);
        EXPECT_EQ(again.entries.size(), size_t(c.kept));
    }
}

}  // namespace
}  // namespace zavrin::test
