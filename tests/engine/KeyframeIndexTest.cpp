/*
 * Tests the keyframe index of an FLV file from building it to the bytes saved on disk. Most tests
 * load a small tag list, import its metadata, then build the index, insert the metadata and cue
 * tags, or do both. The two index arrays start out holding input offsets and times, and the
 * positions become final only after insertion, because inserted tags move the keyframes behind
 * them. The arrays are reached through the metadata object, and the inserted tag shares its
 * entries, so later edits still reach the output. The last test saves whole files and compares the
 * stored index with a separate walk over the raw bytes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfObject.h"
#include "engine/KeyframeIndex.h"
#include "flv/FlvTestSupport.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"

using namespace zavrin;
using namespace zavrin::test;
namespace fs = std::filesystem;

namespace {

// The first time in milliseconds that no longer fits the 24-bit timestamp field of an FLV tag;
// from here on the extension byte, which holds the top eight bits, is nonzero.
constexpr uint32_t k2p24 = 1u << 24;

class KeyframeIndexTest : public FlvTest {
  protected:
    ScratchDir scratch;
    // Declared after scratch because members are initialized in declaration order and this one
    // reads scratch.
    const fs::path dir = scratch.Dir();
};

// Copies the values out, so the result stays usable after the metadata object that holds the array
// is gone. An element that is not a number makes the reference cast throw std::bad_cast, which
// fails the test.
std::vector<double> Numbers(const oAmfArray& array) {
    // Items count from 1, so the loop runs up to and including Count().
    std::vector<double> out;
    for (uint32_t i = 1; i <= array.Items.Count(); ++i)
        out.push_back(dynamic_cast<oAmfNumber&>(*array.Items.Item(i)).Value.Value);
    return out;
}

// The index steps in the order the injection runs them: import, index, size entries, insertion,
// positions. Returns the positions array.
oAmfArray* Index(oFlv& flv, MetaDataObject& meta, bool lastSecond) {
    meta.ImportMetaData(flv);
    oAmfArray* positions = nullptr;
    oAmfArray* times = nullptr;
    // The last argument is the omit switch: with false both pointers are set, even for a file
    // without keyframes, so the dereference of positions below holds.
    BuildKeyframeIndex(meta, flv, positions, times, false);
    flv.ComputeEndTimes();
    // Both entries are set before the insertion and the position step because each takes up bytes
    // in the metadata tag: an entry added afterwards would push every keyframe behind the tag away
    // from its recorded offset. The file size can be a plain 0 here, since an AMF number takes the
    // same nine bytes whatever its value.
    meta.SetNumber("duration", false, flv.GetDuration() / 1000.0);
    meta.SetNumber("filesize", false, 0);
    InsertMetaTags(meta, flv, lastSecond);
    // Runs last, when the tags in front of each keyframe are settled. Filling in the offsets does
    // not move anything, because every array element is already a fixed-width number.
    AssignKeyframePositions(flv, *positions);
    return positions;
}

// The offsets of the keyframe tag headers in a written FLV file, found by walking its bytes.
// Whether the classic AVC or HEVC tag at `at` is an end of sequence (packet type 2): frame type 1,
// but no picture to seek to.
bool EndOfSequenceAt(const std::vector<uint8_t>& file, size_t at) {
    // The low four bits of the first payload byte are the codec. The byte is read without a bounds
    // check, so the caller must know that the tag has a payload.
    const uint8_t codec = file[at + 11] & 0x0F;
    // Only codecs 7 (AVC) and 12 (HEVC) carry a packet type in the second payload byte; for others
    // that byte is picture data and must not be judged. Example: 17 02 is frame type 1, codec 7,
    // packet type 2, so it is an end of sequence, while 17 01 is a picture.
    return (codec == 7 || codec == 12) && at + 12 < file.size() && file[at + 12] == 2;
}

std::vector<double> KeyframeOffsets(const std::vector<uint8_t>& file) {
    std::vector<double> offsets;
    // Bytes 5 to 8 hold the header's length, big-endian, and four bytes of previous-tag size
    // follow it. A plain header of 9 gives 13 as the first tag's offset; reading the length
    // instead of assuming 9 keeps the walk right for longer headers.
    size_t at = (size_t{file[5]} << 24 | file[6] << 16 | file[7] << 8 | file[8]) + 4;
    while (at + 11 <= file.size()) {
        const size_t size = size_t{file[at + 1]} << 16 | file[at + 2] << 8 | file[at + 3];
        // Type 9 is video, and a high nibble of 1 in the first payload byte marks a keyframe. The
        // size test comes first: in an empty tag the byte at offset 11 belongs to the previous-tag
        // size, not to a payload.
        if (file[at] == 9 && size > 0 && file[at + 11] >> 4 == 1 && !EndOfSequenceAt(file, at))
            offsets.push_back(static_cast<double>(at));
        // Steps over the 11-byte tag header, the payload and the four-byte previous-tag size.
        at += 11 + size + 4;
    }
    return offsets;
}

TEST_F(KeyframeIndexTest, IndexListsEveryKeyframeInOrder) {
    auto flv = TagList()
                   .Video(0, KeyFrame())
                   .Audio(0, Mp3Audio())
                   .Video(40, InterFrame())
                   .Video(2002, AvcKeyFrame())
                   .Video(k2p24 + 5, KeyFrame())
                   .Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    oAmfArray* positions = nullptr;
    oAmfArray* times = nullptr;
    BuildKeyframeIndex(*meta, *flv, positions, times, false);
    ASSERT_NE(positions, nullptr);
    ASSERT_NE(times, nullptr);
    // Times are seconds with the milliseconds kept: 2002 ms becomes 2.002, and 2^24 + 5 ms becomes
    // 16777.221, which shows that the extension byte is counted.
    EXPECT_EQ(Numbers(*times), (std::vector<double>{0, 2.002, (k2p24 + 5) / 1000.0}));
    // Until the positions are assigned, each element is the tag's payload offset in the input.
    EXPECT_EQ(Numbers(*positions),
              (std::vector<double>{24, 13 + 22 + 20 + 22 + 11, 13 + 22 + 20 + 22 + 26 + 11}));
    // One object "keyframes" at the end, holding the two named arrays in this order.
    auto* keyframes = dynamic_cast<oAmfObject*>(meta->FindValue("keyframes"));
    // Checked as pointers, not as values: the arrays handed back are the very ones inside the
    // metadata, which is why positions assigned later appear in the written tag.
    ASSERT_NE(keyframes, nullptr);
    ASSERT_EQ(keyframes->Items.Count(), 2u);
    EXPECT_EQ(keyframes->Items.Item(1), positions);
    EXPECT_EQ(keyframes->Items.Item(2), times);
    EXPECT_EQ(positions->Name.Value, "filepositions");
    EXPECT_EQ(times->Name.Value, "times");
    EXPECT_EQ(positions->DataType.Value, 10);
}

TEST_F(KeyframeIndexTest, OldIndexIsReplacedOrRemoved) {
    // Holds two entries named "keyframes", one an object and one a bare number, on either side of
    // "duration". Removal must therefore go by name, whatever the type, and must not stop at the
    // first match.
    const Bytes members = Bytes()
                              .AmfName("keyframes")
                              .U8(3)
                              .AmfName("times")
                              .U8(10)
                              .U32BE(0)
                              .AmfEnd()
                              .AmfName("duration")
                              .AmfNumber(5)
                              .AmfName("keyframes")
                              .AmfNumber(1);
    struct Case {
        const char* name;
        TagList tags;
        bool omit;
        std::string entries;
        size_t keyframes;
    };
    const Case cases[] = {
        // Every old copy goes: one left behind would be carried into each later run's output.
        {"without the option every old index is gone",
         TagList().Script(0, Event("onMetaData", Mixed(members))).Video(0, KeyFrame()), true, "duration=5",
         0},
        {"with it the new index goes to the end",
         TagList().Script(0, Event("onMetaData", Mixed(members))).Video(0, KeyFrame()), false,
         "duration=5 keyframes=<3>", 1},
        {"no keyframes: two empty arrays", TagList().Video(0, InterFrame()).Audio(0, Mp3Audio()), false,
         "keyframes=<3>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        oAmfArray* positions = nullptr;
        oAmfArray* times = nullptr;
        BuildKeyframeIndex(*meta, *flv, positions, times, c.omit);
        EXPECT_EQ(DescribeEntries(*meta), c.entries);
        if (c.omit) {
            EXPECT_EQ(positions, nullptr);  // left as they were
            continue;
        }
        ASSERT_NE(positions, nullptr);
        EXPECT_EQ(positions->Items.Count(), c.keyframes);
        EXPECT_EQ(times->Items.Count(), c.keyframes);
    }
}

TEST_F(KeyframeIndexTest, CueTagBytes) {
    auto flv = TagList().Video(0, KeyFrame()).Audio(5000, Mp3Audio()).Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    InsertMetaTags(*meta, *flv, true);
    ASSERT_EQ(DescribeTags(*flv, true), "S:onMetaData@0 K@0 S:onLastSecond@4000 A@5000");
    oFlvTag* cue = flv->TagAt(3);
    // The 11-byte tag header plus a payload of 0x17 = 23: 15 for the string marker, its length and
    // twelve letters, and 8 for an empty mixed array. The previous-tag size that follows in a file
    // is not counted. The time bytes 00 0F A0 are 4000, one second before the last tag's 5000.
    EXPECT_EQ(cue->FlvSize(), 34u);
    EXPECT_EQ(HexOf(Written(*cue)),
              "12 00 00 17 00 0F A0 00 00 00 00 "
              "02 00 0C 6F 6E 4C 61 73 74 53 65 63 6F 6E 64 08 00 00 00 00 00 00 09");
}

// The cue's time is that of the last tag minus 1000 ms, but not below 0, and it goes in front of
// the first media tag at or after that time. The last tag means the last in file order: with tags
// at 10000 and then 9000 the cue is at 8000, not 9000. The metadata tag comes first whatever its
// own time is.
TEST_F(KeyframeIndexTest, MetadataFirstAndCuePlacement) {
    struct Case {
        const char* name;
        TagList tags;
        bool lastSecond;
        std::string after;
    };
    const Case cases[] = {
        {"no cue", TagList().Video(0, KeyFrame()).Audio(10000, Mp3Audio()), false,
         "S:onMetaData@0 K@0 A@10000"},
        {"one second before a last time of 10000",
         TagList()
             .Video(0, KeyFrame())
             .Video(8960, InterFrame())
             .Audio(9000, Mp3Audio())
             .Video(9000, InterFrame())
             .Audio(10000, Mp3Audio()),
         true, "S:onMetaData@0 K@0 V@8960 S:onLastSecond@9000 A@9000 V@9000 A@10000"},
        // A stream of a second or less gets its cue at 0, right after the metadata tag.
        {"a last time of 1000", TagList().Video(0, KeyFrame()).Audio(500, Mp3Audio()).Audio(1000, Mp3Audio()),
         true, "S:onMetaData@0 S:onLastSecond@0 K@0 A@500 A@1000"},
        {"an empty file", TagList(), true, "S:onMetaData@0 S:onLastSecond@0"},
        {"metadata later than the cue",
         TagList()
             .Script(5000, Event("onMetaData", Mixed(Bytes())))
             .Video(0, KeyFrame())
             .Audio(10000, Mp3Audio()),
         true, "S:onMetaData@5000 K@0 S:onLastSecond@9000 A@10000"},
        {"the last tag is not the latest", TagList().Video(10000, KeyFrame()).Audio(9000, Mp3Audio()), true,
         "S:onMetaData@0 S:onLastSecond@8000 K@10000 A@9000"},
        {"times past 2^24 ms", TagList().Video(k2p24 - 2000, KeyFrame()).Audio(k2p24 + 500, Mp3Audio()), true,
         "S:onMetaData@0 K@16775216 S:onLastSecond@16776716 A@16777716"},
        {"an old cue is replaced",
         TagList()
             .Video(0, KeyFrame())
             .Script(100, Event("onLastSecond", Mixed(Bytes())))
             .Audio(3000, Mp3Audio()),
         true, "S:onMetaData@0 K@0 S:onLastSecond@2000 A@3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        InsertMetaTags(*meta, *flv, c.lastSecond);
        EXPECT_EQ(DescribeTags(*flv, true), c.after);
    }
}

TEST_F(KeyframeIndexTest, InsertedTagSharesTheEntries) {
    auto flv = TagList().Script(700, Event("onMetaData", Mixed(Bytes().AmfName("a").AmfNumber(1)))).Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    InsertMetaTags(*meta, *flv, false);
    auto* inserted = dynamic_cast<oFlvAmfTag*>(flv->TagAt(1));
    ASSERT_NE(inserted, nullptr);
    // The inserted tag is a separate object from the imported one, yet both hold the same entries.
    // It keeps the old tag's time, 700.
    EXPECT_NE(inserted, meta->MetaTag);
    EXPECT_EQ(inserted->TimeStamp.Value, 700u);
    // Changed after the insertion on purpose: the inserted tag must write the new values. The
    // index depends on this, since its positions are assigned once the tag is already in the list.
    meta->SetNumber("a", false, 2);
    meta->SetString("b", "c");
    auto written = Written(*inserted);
    koStream again;
    meta->MetaTag->WriteFlv(again);
    EXPECT_EQ(written, BytesOf(again));
    EXPECT_EQ(inserted->Amf().DataList.Item(2), meta->Entries());
}

TEST_F(KeyframeIndexTest, FirstKeyframeBehindA400ByteMetadataTagIsAt417) {
    auto flv = TagList().Video(0, KeyFrame()).Audio(0, Mp3Audio()).Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    oAmfArray* positions = nullptr;
    oAmfArray* times = nullptr;
    // The 65 bytes of the index are 11 for the name "keyframes", 1 for the object marker, 15 and 7
    // for the two array names, 14 for each array with its one number, and 3 for the object's end.
    BuildKeyframeIndex(*meta, *flv, positions, times, false);
    // 13 for the event name, 8 for the array's marker, count and end, 65 for a one-keyframe
    // index, 8 + 295 for the entry "pad": a payload of 389 bytes.
    meta->SetString("pad", std::string(295, 'x'));
    InsertMetaTags(*meta, *flv, false);
    ASSERT_EQ(flv->TagAt(1)->FlvSize(), 400u);
    AssignKeyframePositions(*flv, *positions);
    // The 13 bytes before the first tag, the 400-byte metadata tag and its four-byte previous-tag
    // size add up to 417. The position is now the keyframe's tag header, no longer its payload.
    EXPECT_EQ(Numbers(*positions), std::vector<double>{417});
}

TEST_F(KeyframeIndexTest, CueShiftsLaterKeyframesBy38Bytes) {
    const TagList tags = TagList()
                             .Video(0, KeyFrame())
                             .Audio(10, Mp3Audio())
                             .Video(5000, KeyFrame())
                             .Video(9500, KeyFrame())
                             .Audio(9600, Mp3Audio())
                             .Video(9960, KeyFrame())
                             .Audio(10000, Mp3Audio());
    // The same tags are indexed without and with the cue, so the difference between the two lists
    // is the cue alone: 34 bytes of tag and 4 of previous-tag size. Numbers copies the positions
    // before each round's metadata object goes away.
    std::vector<double> plain, withCue;
    for (bool lastSecond : {false, true}) {
        auto flv = tags.Load();
        auto meta = New<MetaDataObject>();
        (lastSecond ? withCue : plain) = Numbers(*Index(*flv, *meta, lastSecond));
    }
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(withCue.size(), 4u);
    EXPECT_EQ(withCue[0], plain[0]);
    EXPECT_EQ(withCue[1], plain[1]);
    EXPECT_EQ(withCue[2], plain[2] + 38);  // the cue at 9000 stands in front of the keyframe at 9500
    EXPECT_EQ(withCue[3], plain[3] + 38);
}

TEST_F(KeyframeIndexTest, PositionsNeedAnElementPerKeyframe) {
    auto flv = TagList().Video(0, KeyFrame()).Video(40, KeyFrame()).Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    oAmfArray* positions = nullptr;
    oAmfArray* times = nullptr;
    BuildKeyframeIndex(*meta, *flv, positions, times, false);
    // Items count from 1, so this drops the second of two elements and leaves one position for two
    // keyframes. The mismatch has to end in an exception, not in a partly filled index.
    positions->Items.Delete(2);
    InsertMetaTags(*meta, *flv, false);
    EXPECT_THROW(AssignKeyframePositions(*flv, *positions), Exception);
}

// Saved and read back: every filepositions[k] is the header of a keyframe tag whose full time is
// times[k] seconds, and every keyframe of the file is listed.
TEST_F(KeyframeIndexTest, SavedPositionsPointAtTheKeyframes) {
    TagList built(3);                                 // extra header bytes move every position
    for (uint32_t frame = 0; frame < 150; ++frame) {  // 6 s around 2^24 ms, a keyframe a second
        // Frame 0 is at 2^24 - 3000 and every 25th frame is 1000 ms later, so frame 75 falls
        // exactly on 2^24, where the low 24 bits wrap to zero and the extension byte becomes 1.
        const uint32_t ms = k2p24 - 3000 + frame * 40;
        built.Video(ms, frame % 25 == 0 ? KeyFrame() : InterFrame());
        built.Audio(ms + 10, Mp3Audio());
    }
    const std::string data = ZAVRIN_TEST_DATA;
    struct Case {
        std::string name;
        bool lastSecond;
    };
    const Case cases[] = {
        {"built", false},
        {"built", true},
        {data + "/av_flashsv2_nelly.flv", true},
        {data + "/av_flashsv_adpcm.flv", false},
        {data + "/av_flv1_mp3_ts16777.flv", true},
        {data + "/v_h264_320x240.flv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.lastSecond ? " with cue" : ""));
        auto flv = New<oFlv>();
        // The name "built" selects the tag list made above; any other name is a path to load.
        if (c.name == "built") {
            auto stream = StreamOf(built.bytes);
            flv->ReadFlv(*stream);
        } else {
            flv->LoadFromFile(c.name);
        }
        auto meta = New<MetaDataObject>();
        // The returned array is not used: the positions are taken from the saved file below, so
        // that writing and reading are tested as well.
        Index(*flv, *meta, c.lastSecond);
        const std::string saved = (dir / "out.flv").string();
        flv->SaveToFile(saved, true);

        std::ifstream in(saved, std::ios::binary);
        const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
        auto back = New<oFlv>();
        back->LoadFromFile(saved);
        auto readBack = New<MetaDataObject>();
        readBack->ImportMetaData(*back);
        auto* keyframes = dynamic_cast<oAmfObject*>(readBack->FindValue("keyframes"));
        ASSERT_NE(keyframes, nullptr);
        const auto positions = Numbers(dynamic_cast<oAmfArray&>(*keyframes->Items.Item(1)));
        const auto times = Numbers(dynamic_cast<oAmfArray&>(*keyframes->Items.Item(2)));
        // Without this, a file with an empty index would pass the loop below without a single
        // check.
        ASSERT_FALSE(positions.empty());
        ASSERT_EQ(positions.size(), times.size());
        // Compares against offsets found in the raw bytes without the library's own parser, so a
        // keyframe missing from the index fails here just as a wrong offset does.
        EXPECT_EQ(positions, KeyframeOffsets(file));
        for (size_t k = 0; k < positions.size(); ++k) {
            const size_t at = static_cast<size_t>(positions[k]);
            ASSERT_LT(at + 11, file.size());
            EXPECT_EQ(file[at], 9);
            EXPECT_EQ(file[at + 11] >> 4, 1);
            EXPECT_FALSE(EndOfSequenceAt(file, at)) << "keyframe " << k;
            // The extension byte at offset 7 is the highest, ahead of the three bytes at offsets 4
            // to 6: a time of 2^24 is stored as 00 00 00 01.
            const uint32_t time =
                uint32_t{file[at + 7]} << 24 | file[at + 4] << 16 | file[at + 5] << 8 | file[at + 6];
            // Rounded, not truncated, because seconds such as 16774.216 have no exact double and
            // times 1000 may land just below the whole millisecond.
            EXPECT_EQ(int64_t{time}, std::llround(times[k] * 1000)) << "keyframe " << k;
        }
    }
}

}  // namespace
