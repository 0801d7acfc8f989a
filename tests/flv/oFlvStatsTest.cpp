/*
 * Checks the figures derived from a tag list: end times, duration, first and last tag queries,
 * picture size and stream totals. Most tests are tables whose rows describe a file with TagList;
 * Load turns a row into an oFlv, and the results are compared with the row's numbers.
 * ComputeEndTimes stores its results in the tags and in Duration, so it has to run before EndTime
 * is read. The last test holds ScanTags against the separate passes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlvTestSupport.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"
#include "support/TagListBuilder.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// The first time that no longer fits the three low timestamp bytes of a tag header. Cases around
// it fail if the extended byte is dropped anywhere in the arithmetic.
constexpr uint32_t k2p24 = 1u << 24;  // 4 h 39 min 37.216 s

class FlvStatsTest : public FlvTest {};

TEST_F(FlvStatsTest, EmptyList) {
    auto flv = TagList().Load();
    // Starting at -1 shows that GetPictureSize really writes 0 to both outputs when there is no
    // video, rather than leaving them untouched.
    int32_t width = -1, height = -1;
    flv->GetPictureSize(width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_EQ(flv->LastTimeStamp(), 0u);
    EXPECT_EQ(flv->GetDuration(), 0);
    flv->ComputeEndTimes();
    // Duration keeps -1 as its mark for no value even after the pass, while GetDuration turns that
    // into 0 for its callers.
    EXPECT_EQ(flv->Duration, -1);
    EXPECT_EQ(flv->GetDuration(), 0);
    StreamTotals totals;
    totals.audioFrames = 7;  // filled afresh
    flv->GetStreamTotals(totals);
    // An empty file still has the 9-byte header and the 4-byte first previous-tag size, 9 + 4 =
    // 13.
    EXPECT_EQ(totals.totalBytes, 13u);
    EXPECT_EQ(totals.audioFrames + totals.videoFrames + totals.keyFrames + totals.dataTags + totals.otherTags,
              0u);
    EXPECT_EQ(totals.audioBytes + totals.videoBytes + totals.dataBytes + totals.otherBytes, 0u);
    EXPECT_EQ(flv->VideoCodecId(), -1);
    EXPECT_EQ(flv->AudioCodecId(), -1);
    EXPECT_EQ(flv->LastKeyframeTimeStamp(), 0u);
    EXPECT_EQ(flv->AudioDelay(), kNoAudioDelay);
    // As a signed number this is -16777216. The delays expected further down are 0 or more, so the
    // marker cannot be mistaken for one of them.
    EXPECT_EQ(static_cast<uint32_t>(kNoAudioDelay), 0xFF000000u);
    EXPECT_TRUE(flv->CanSeekToEnd());
}

struct DurationCase {
    const char* name;
    TagList tags;
    int32_t duration;
    uint32_t checkedTag;  // 1-based position of a tag whose EndTime is checked
    uint32_t endTime;
};

// An end time is the last millisecond played, not the one after it: 26 ms of sound at 10000 ends
// at 10000 + 26 - 1 = 10025. With a play time of 0 or an unknown one, the tag ends at its own time
// instead of one before it.
TEST_F(FlvStatsTest, DurationAndEndTimes) {
    // The duration follows the latest end among audio, video and script tags, wherever that tag
    // stands in the list. The last video tag is also stretched to the end of longer sound, as 9000
    // becomes 10025 in the third row. In the row past 2^32 ms, 0xFFFFFFF0 + 25 would wrap round to
    // 9 in 32 bits, hence the expected 0xFFFFFFFF.
    const DurationCase cases[] = {
        {"audio only, 26 ms of sound at 10000",
         TagList().Audio(9974, PcmAudio(26)).Audio(10000, PcmAudio(26)), 10025, 2, 10025},
        {"video at 10040 after the sound ends",
         TagList().Audio(10000, PcmAudio(26)).Video(10040, InterFrame()), 10040, 2, 10040},
        {"last video at 9000 takes the end of the sound",
         TagList().Video(8960, KeyFrame()).Audio(10000, PcmAudio(26)).Video(9000, InterFrame()), 10025, 3,
         10025},
        {"a script tag later than all media",
         TagList().Audio(10000, PcmAudio(26)).Video(10040, KeyFrame()).Script(12000, Event("onTextData")),
         12000, 3, 12000},
        {"unknown play time: the tag ends at its own time", TagList().Audio(9000, AacAudio()), 9000, 1, 9000},
        {"empty audio payload plays 0 ms", TagList().Audio(500, PcmAudio(30)).Audio(700, Bytes()), 700, 1,
         529},
        {"times past 2^24 ms", TagList().Audio(k2p24 + 500, PcmAudio(26)).Video(k2p24 + 480, KeyFrame()),
         static_cast<int32_t>(k2p24 + 525), 2, k2p24 + 525},
        // Past 24.8 days the signed duration stays at its largest value instead of turning
        // negative, and an end past 2^32 ms stays at the last millisecond there is.
        {"a time past 2^31 ms", TagList().Video(0x90000000u, KeyFrame()), INT32_MAX, 1, 0x90000000u},
        {"sound ending past 2^32 ms", TagList().Audio(0xFFFFFFF0u, PcmAudio(26)), INT32_MAX, 1, 0xFFFFFFFFu},
        {"other tags do not count", TagList().Video(1000, KeyFrame()).Tag(7, 5000, Bytes::Hex("01 02")), 1000,
         1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        flv->ComputeEndTimes();
        EXPECT_EQ(flv->GetDuration(), c.duration);
        EXPECT_EQ(flv->TagAt(c.checkedTag)->EndTime, c.endTime);
    }
}

// A tag's end is cut back to one millisecond before the next tag of its own kind. Sound at 480
// lasting 26 ms would end at 505, but a following sound at 500 cuts it to 499. Audio of unknown
// play time does not cut the sound before it.
TEST_F(FlvStatsTest, EarlierEndsAreClippedByLaterTags) {
    struct Case {
        const char* name;
        TagList tags;
        std::vector<uint32_t> endTimes;  // every tag's EndTime, in list order
    };
    // The rows with a later tag at 0 or 300 guard the lower limit. Time 0 minus 1 would wrap to a
    // huge unsigned value, and 299 would lie before the tag's own start at 480, so the earlier tag
    // keeps 480 in both.
    const Case cases[] = {
        {"known play time clips the sound before",
         TagList().Audio(480, PcmAudio(26)).Audio(500, PcmAudio(26)),
         {499, 525}},
        {"unknown play time leaves it",
         TagList().Audio(480, PcmAudio(26)).Audio(500, AacAudio()),
         {505, 500}},
        // The tag of unknown length still becomes the previous audio tag, so the next one clips it
        // and not the one at 480.
        {"unknown length in between",
         TagList().Audio(480, PcmAudio(26)).Audio(490, AacAudio()).Audio(500, PcmAudio(26)),
         {505, 490, 525}},
        {"a later tag at 0 leaves the earlier tag's own time",
         TagList().Audio(480, PcmAudio(26)).Audio(0, PcmAudio(26)),
         {480, 25}},
        {"clipping never goes before the tag's own time",
         TagList().Audio(480, PcmAudio(26)).Audio(300, PcmAudio(26)),
         {480, 325}},
        {"video ends one ms before the next frame",
         TagList().Video(0, KeyFrame()).Video(40, InterFrame()).Video(80, InterFrame()),
         {39, 79, 80}},
        {"two video tags at 0", TagList().Video(0, KeyFrame()).Video(0, InterFrame()), {0, 0}},
        {"script tags end at their time",
         TagList().Script(300, Event("onCuePoint")).Video(100, KeyFrame()),
         {300, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        flv->ComputeEndTimes();
        std::vector<uint32_t> ends;
        // Tag positions run from 1 to TagCount inclusive. Gathering the ends first lets one failed
        // comparison show the whole list.
        for (uint32_t i = 1; i <= flv->TagCount(); ++i) ends.push_back(flv->TagAt(i)->EndTime);
        EXPECT_EQ(ends, c.endTimes);
    }
}

TEST_F(FlvStatsTest, FirstAndLastTagQueries) {
    struct Case {
        const char* name;
        TagList tags;
        // Time of the first video tag minus that of the first audio tag, for example 10000 - 9000
        // = 1000 even though the video comes first in the list. It is 0 when the sound starts
        // later, and kNoAudioDelay when either kind is absent.
        int32_t audioDelay;
        // Depends on the last video tag being a keyframe; audio after it does not matter, and a
        // list without video gives true.
        bool canSeekToEnd;
        // 0 also stands for no keyframe at all, so this value alone cannot tell that from a
        // keyframe at time 0.
        uint32_t lastKeyframe;
        // The time of the last tag in list order, not the largest time: video at 10000 followed by
        // audio at 9000 gives 9000.
        uint32_t lastTimeStamp;
        int32_t videoCodec;
        int32_t audioCodec;
    };
    // An empty audio tag has no flags byte to take a codec from, so the codec comes from the next
    // audio tag. It still counts as the first audio tag for the delay: 40 - 0 = 40, where the tag
    // at 26 would have given 14.
    const Case cases[] = {
        {"audio first", TagList().Audio(0, Mp3Audio()).Video(120, KeyFrame()), 120, true, 120, 120, 2, 2},
        {"video first", TagList().Video(0, KeyFrame()).Audio(120, Mp3Audio()), 0, true, 0, 120, 2, 2},
        {"no video", TagList().Audio(0, Mp3Audio()).Audio(26, Mp3Audio()), kNoAudioDelay, true, 0, 26, -1, 2},
        {"no audio", TagList().Video(0, AvcKeyFrame()), kNoAudioDelay, true, 0, 0, 7, -1},
        {"last video is an inter frame",
         TagList()
             .Video(0, KeyFrame())
             .Video(2000, KeyFrame())
             .Video(2040, InterFrame())
             .Audio(2050, Mp3Audio()),
         0, false, 2000, 2050, 2, 2},
        {"empty first audio tag is skipped for the codec",
         TagList().Audio(0, Bytes()).Audio(26, Mp3Audio()).Video(40, KeyFrame()), 40, true, 40, 40, 2, 2},
        {"last tag earlier than the one before", TagList().Video(10000, KeyFrame()).Audio(9000, AacAudio()),
         1000, true, 10000, 9000, 2, 10},
        {"times past 2^24 ms", TagList().Audio(k2p24 - 20, Mp3Audio()).Video(k2p24 + 100, KeyFrame()), 120,
         true, k2p24 + 100, k2p24 + 100, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        EXPECT_EQ(flv->AudioDelay(), c.audioDelay);
        EXPECT_EQ(flv->CanSeekToEnd(), c.canSeekToEnd);
        EXPECT_EQ(flv->LastKeyframeTimeStamp(), c.lastKeyframe);
        EXPECT_EQ(flv->LastTimeStamp(), c.lastTimeStamp);
        EXPECT_EQ(flv->VideoCodecId(), c.videoCodec);
        EXPECT_EQ(flv->AudioCodecId(), c.audioCodec);
    }
}

// Only the first video tag is consulted. When it yields no size, because of its codec, a cut-off
// header or an empty payload, the result is 0 by 0 even if a readable keyframe follows.
TEST_F(FlvStatsTest, PictureSizeFromTheFirstVideoTag) {
    struct Case {
        const char* name;
        TagList tags;
        int32_t width, height;
    };
    const Case cases[] = {
        {"Sorenson H.263", TagList().Audio(0, Mp3Audio()).Video(0, KeyFrame()), 320, 240},
        {"H.264 gives none", TagList().Video(0, AvcKeyFrame()).Video(40, KeyFrame()), 0, 0},
        {"a cut-off picture header", TagList().Video(0, Bytes::Hex("12 00 00")), 0, 0},
        {"an empty first video tag", TagList().Video(0, Bytes()).Video(40, KeyFrame()), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        int32_t width = -1, height = -1;
        flv->GetPictureSize(width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST_F(FlvStatsTest, StreamTotalsCountEveryTagKind) {
    // Sizes in the file: tag header 11 + payload + the previous-tag size 4.
    auto flv = TagList(3)
                   .Audio(0, Mp3Audio())               // 11 + 5 + 4 = 20
                   .Audio(0, Bytes::Hex("2E"))         // a flags byte alone still counts: 16
                   .Audio(0, Bytes())                  // 15
                   .Video(0, KeyFrame())               // 22
                   .Video(40, InterFrame())            // 22
                   .Video(80, AvcKeyFrame())           // 26
                   .Script(0, Event("onCuePoint"))     // 11 + 13 + 4 = 28
                   .Tag(7, 0, Bytes::Hex("01 02 03"))  // 18
                   .Load();
    StreamTotals totals;
    flv->GetStreamTotals(totals);
    EXPECT_EQ(totals.audioBytes, 20u + 16 + 15);
    EXPECT_EQ(totals.videoBytes, 22u + 22 + 26);
    EXPECT_EQ(totals.dataBytes, 28u);
    EXPECT_EQ(totals.otherBytes, 18u);
    // Counts tags, not decoded sound, so the audio tag with an empty payload is included.
    EXPECT_EQ(totals.audioFrames, 3u);
    EXPECT_EQ(totals.keyFrames, 2u);
    // Keyframes are counted apart from videoFrames: of the three video tags two are keyframes,
    // which leaves 1 here. The number of all video tags is the sum of both fields.
    EXPECT_EQ(totals.videoFrames, 1u);
    EXPECT_EQ(totals.dataTags, 1u);
    EXPECT_EQ(totals.otherTags, 1u);
    // The header with its three extra bytes and the first previous-tag size: 16. The sum is the
    // size of the file the list is written as.
    EXPECT_EQ(totals.totalBytes, 16u + 51 + 70 + 28 + 18);
    EXPECT_EQ(totals.totalBytes, Written(*flv).size());
}

// The one walk of the metadata computation gives what the two single passes give: every tag's
// end time, the duration, the totals, and the keyframes in list order.
TEST_F(FlvStatsTest, ScanTagsMatchesTheSinglePasses) {
    // The lists cover no tags at all, a mix with times out of order and a final empty audio tag at
    // 0, and video alone.
    const TagList lists[] = {
        TagList(),
        TagList(3)
            .Audio(0, PcmAudio(40))
            .Video(40, KeyFrame())
            .Audio(30, AacAudio())  // unknown play time, and earlier than the tag before
            .Script(50, Event("onCuePoint"))
            .Video(80, InterFrame())
            .Tag(7, 90, Bytes::Hex("01 02"))
            .Audio(k2p24, PcmAudio(26))  // past 2^24 ms
            .Video(k2p24 + 40, AvcKeyFrame())
            .Audio(0, Bytes()),
        TagList().Video(0, KeyFrame()).Video(33, KeyFrame()).Video(66, InterFrame()),
    };
    for (const TagList& list : lists) {
        // Two separate loads are needed because both ways store end times in the tags and set
        // Duration. On a shared object the comparison would see just the later result and could
        // not fail.
        auto single = list.Load();
        auto scanned = list.Load();
        single->ComputeEndTimes();
        StreamTotals expected, totals;
        single->GetStreamTotals(expected);
        std::vector<KeyframeEntry> keyframes;
        ScanTags(*scanned, totals, keyframes);

        EXPECT_EQ(scanned->Duration, single->Duration);
        // Stops the test on a mismatch, since the loop below uses the same positions in both
        // lists.
        ASSERT_EQ(scanned->TagCount(), single->TagCount());
        std::vector<std::pair<uint32_t, uint64_t>> expectedKeyframes, found;
        for (uint32_t i = 1; i <= single->TagCount(); ++i) {
            EXPECT_EQ(scanned->TagAt(i)->EndTime, single->TagAt(i)->EndTime) << i;
            const oFlvTag* tag = scanned->TagAt(i);
            // The expected keyframes are picked by a plain walk in list order, so the comparison
            // catches a missing or extra entry, a wrong order, and a wrong time or file offset.
            if (IsKeyframe(*tag)) expectedKeyframes.emplace_back(tag->TimeStamp.Value, tag->FileOffset.Value);
        }
        for (const KeyframeEntry& k : keyframes) found.emplace_back(k.time, k.fileOffset);
        EXPECT_EQ(found, expectedKeyframes);
        // Puts the ten counters into one vector so that a single comparison covers them. A field
        // added to StreamTotals has to be added here too, or a difference in it goes unnoticed.
        const auto fields = [](const StreamTotals& t) {
            return std::vector<uint64_t>{t.totalBytes, t.videoBytes,  t.audioBytes, t.dataBytes,
                                         t.otherBytes, t.videoFrames, t.keyFrames,  t.audioFrames,
                                         t.dataTags,   t.otherTags};
        };
        EXPECT_EQ(fields(totals), fields(expected));
    }
}

}  // namespace
