// The statistics of streams in today's codecs, on tag lists built from real codec headers (the
// ones CodecHeadersTest reads, from libx264, libx265, libaom, libvpx and ffmpeg's aac): picture
// sizes from sequence headers and key frames, FourCC codec ids, which tags are keyframes and
// frames, and the play time of AAC and Opus frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlvTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "flv/CodecHeaders.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// Configuration records and frames of 638 x 358 streams.
const char kAvcRecord[] =
    "0164001effe1001a6764001eacd940a02fea6c0440000003004000000c83c58b658001000668ebe3cb22c0fdf8f800";
const char kHevcRecord[] =
    "0101600000009000000000003ff000fcfdf8f800000f03200001001840010c01ffff0160000003009000000300000300"
    "3f959809210001002b42010101600000030090000003000003003fa005020169d565959a4932bc05a020000003002000"
    "0003032122000100074401c172b46240";
const char kAv1Record[] = "81010c000a0b0000000cc4fb6536be4010";
const char kVp9KeyFrame[] = "824983420027d016560838241c184a10";
const char kVp9InterFrame[] = "86004092f1014004001a60f9db9a28db";

// Classic AVC (codec 7) and HEVC (codec 12): flags | packet type | composition time | data.
Bytes Classic(uint8_t flags, uint8_t packetType, const std::string& dataHex = "") {
    return Bytes().U8(flags).U8(packetType).U24BE(0).Append(Bytes::Hex(dataHex));
}
Bytes AvcSequenceHeader() {
    return Classic(0x17, 0, kAvcRecord);
}
Bytes AvcKey() {
    return Classic(0x17, 1, "00000002 6588");
}
Bytes AvcInter() {
    return Classic(0x27, 1, "00000002 419A");
}
Bytes AvcEnd() {
    return Classic(0x17, 2);
}

// Enhanced: 1 | frame type:3 | packet type:4, FourCC, then (for coded frames of avc1 and hvc1)
// a composition time, then the data.
Bytes Ex(uint8_t frameType, uint8_t packetType, const char* fourcc, const std::string& dataHex = "") {
    Bytes b = Bytes().U8(uint8_t(0x80 | frameType << 4 | packetType)).Raw(fourcc);
    const std::string f = fourcc;
    if (packetType == kExVideoCodedFrames && (f == "avc1" || f == "hvc1")) b.U24BE(0);
    return b.Append(Bytes::Hex(dataHex));
}

// Audio: classic AAC (flags AF: 44 kHz, 16-bit, stereo) and enhanced (format 9).
Bytes AacConfig(const char* asc) {
    return Bytes::Hex("AF 00").Append(Bytes::Hex(asc));
}
Bytes AacRaw() {
    return Bytes::Hex("AF 01 21 10 04");
}
Bytes ExAudio(uint8_t packetType, const char* fourcc, const std::string& dataHex) {
    return Bytes().U8(uint8_t(0x90 | packetType)).Raw(fourcc).Append(Bytes::Hex(dataHex));
}

// Each case is read twice: from memory, where the statistics walk the tag headers, and from a
// file, where the tags were sorted out as they were read (keeping their bytes as views of the
// input); both must give the same answers.
class CodecStatsTest : public FlvTest {
  protected:
    std::vector<oRef<oFlv>> BothWays(const TagList& tags) {
        const std::string path = dir.Write("in.flv", tags.bytes.str());
        auto fromFile = New<oFlv>();
        fromFile->LoadFromFile(path);
        std::vector<oRef<oFlv>> loaded;
        loaded.push_back(tags.Load());
        loaded.push_back(std::move(fromFile));
        return loaded;
    }
    ScratchDir dir;
};

TEST_F(CodecStatsTest, PictureSizeFromSequenceHeadersAndKeyFrames) {
    const struct {
        const char* name;
        TagList tags;
        int32_t width, height;
    } cases[] = {
        {"AVC sequence header first", TagList().Video(0, AvcSequenceHeader()).Video(0, AvcKey()), 638, 358},
        {"AVC sequence header after a frame: the first tag of the codec that has one",
         TagList()
             .Audio(0, Mp3Audio())
             .Video(0, AvcKey())
             .Video(40, AvcInter())
             .Video(80, AvcSequenceHeader()),
         638, 358},
        {"AVC without a sequence header", TagList().Video(0, AvcKey()).Video(40, AvcInter()), 0, 0},
        {"AVC record cut short", TagList().Video(0, Classic(0x17, 0, std::string(kAvcRecord).substr(0, 40))),
         0, 0},
        {"classic HEVC (12)",
         TagList().Video(0, Classic(0x1C, 0, kHevcRecord)).Video(0, Classic(0x1C, 1, "AA")), 638, 358},
        {"enhanced avc1", TagList().Video(0, Ex(1, kExVideoSequenceStart, "avc1", kAvcRecord)), 638, 358},
        {"enhanced hvc1", TagList().Video(0, Ex(1, kExVideoSequenceStart, "hvc1", kHevcRecord)), 638, 358},
        {"enhanced av01", TagList().Video(0, Ex(1, kExVideoSequenceStart, "av01", kAv1Record)), 638, 358},
        {"VP9: the record holds no size, the key frame does",
         TagList()
             .Video(0, Ex(1, kExVideoSequenceStart, "vp09", "01000000"))
             .Video(0, Ex(1, kExVideoCodedFrames, "vp09", kVp9KeyFrame)),
         638, 358},
        {"VP9: an inter frame first, then a key frame",
         TagList()
             .Video(0, Ex(2, kExVideoCodedFrames, "vp09", kVp9InterFrame))
             .Video(40, Ex(1, kExVideoCodedFramesX, "vp09", kVp9KeyFrame)),
         638, 358},
        {"another codec's sequence header says nothing of this stream",
         TagList().Video(0, AvcKey()).Video(40, Ex(1, kExVideoSequenceStart, "hvc1", kHevcRecord)), 0, 0},
        {"classic HEVC and enhanced hvc1 are different codec ids",
         TagList()
             .Video(0, Classic(0x1C, 1, "AA"))
             .Video(40, Ex(1, kExVideoSequenceStart, "hvc1", kHevcRecord)),
         0, 0},
        // Codecs whose every picture states its size keep looking at the first tag alone.
        {"H.263 first tag without a size: later tags are not asked",
         TagList().Video(0, Bytes::Hex("12 00 00 84 03 80")).Video(40, KeyFrame()), 0, 0},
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

TEST_F(CodecStatsTest, CodecIdsAreFourCcNumbersForEnhancedTags) {
    const struct {
        const char* name;
        TagList tags;
        int64_t video, audio;
    } cases[] = {
        {"classic AVC and AAC", TagList().Video(0, AvcSequenceHeader()).Audio(0, AacConfig("1210")), 7, 10},
        {"classic HEVC", TagList().Video(0, Classic(0x1C, 0, kHevcRecord)), 12, -1},
        {"hvc1 and mp4a",
         TagList().Video(0, Ex(1, 0, "hvc1", kHevcRecord)).Audio(0, ExAudio(0, "mp4a", "1210")), 1752589105,
         1836069985},
        {"av01 and Opus", TagList().Video(0, Ex(1, 0, "av01", kAv1Record)).Audio(0, ExAudio(1, "Opus", "fc")),
         MakeFourCc("av01"), MakeFourCc("Opus")},
        {"vp09", TagList().Video(0, Ex(1, 0, "vp09", "01")), 1987063865, -1},
        // A multitrack tag names its first track's codec.
        {"multitrack", TagList().Video(0, Bytes::Hex("96 20").Raw("av01").Append(Bytes::Hex("05 000001 81"))),
         MakeFourCc("av01"), -1},
        // An enhanced header cut before its FourCC names no codec: the low bits stand, as before.
        {"FourCC cut", TagList().Video(0, Bytes::Hex("91 6876")).Audio(0, Bytes::Hex("91 4F")), 1, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        EXPECT_EQ(flv->VideoCodecId(), c.video);
        EXPECT_EQ(flv->AudioCodecId(), c.audio);
    }
}

// Tags without a picture (ends of sequence, enhanced metadata, commands, unreadable headers) are
// never keyframes and never frames, and CanSeekToEnd passes over them; sequence headers are
// keyframes but not frames. Other codecs: every tag a frame, frame type 1 a keyframe.
TEST_F(CodecStatsTest, KeyframesFramesAndTheLastSeekableTag) {
    const struct {
        const char* name;
        TagList tags;
        const char* described;  // K keyframe, V other video tag, A audio
        uint64_t pictures;
        bool canSeekToEnd;
        uint32_t lastKeyframe;
    } cases[] = {
        {"AVC ending in an end of sequence after an inter frame",
         TagList().Video(0, AvcSequenceHeader()).Video(0, AvcKey()).Video(40, AvcInter()).Video(80, AvcEnd()),
         "K K V V", 2, false, 0},
        {"AVC ending in an end of sequence after a key frame",
         TagList().Video(0, AvcSequenceHeader()).Video(0, AvcKey()).Video(40, AvcKey()).Video(40, AvcEnd()),
         "K K K V", 2, true, 40},
        {"AVC: audio after the last video tag changes nothing",
         TagList().Video(0, AvcKey()).Video(40, AvcEnd()).Audio(60, Mp3Audio()), "K V A", 1, true, 0},
        {"AVC command frame and a cut header",
         TagList().Video(0, AvcKey()).Video(40, Bytes::Hex("57 01")).Video(80, Bytes::Hex("17 01 00")),
         "K V V", 1, true, 0},
        {"classic HEVC end of sequence",
         TagList()
             .Video(0, Classic(0x1C, 0, kHevcRecord))
             .Video(0, Classic(0x1C, 1, "AA"))
             .Video(40, Classic(0x2C, 1, "BB"))
             .Video(80, Classic(0x1C, 2)),
         "K K V V", 2, false, 0},
        {"hvc1: coded frames, frames X, metadata and an end",
         TagList()
             .Video(0, Ex(1, kExVideoSequenceStart, "hvc1", kHevcRecord))
             .Video(0, Ex(1, kExVideoCodedFrames, "hvc1", "00000002 2601"))
             .Video(40, Ex(2, kExVideoCodedFramesX, "hvc1", "00000002 0201"))
             .Video(40, Ex(1, kExVideoMetadata, "hvc1", "0200 0A"))
             .Video(80, Ex(1, kExVideoCodedFramesX, "hvc1", "00000002 2601"))
             .Video(120, Ex(1, kExVideoSequenceEnd, "hvc1")),
         "K K V V K V", 3, true, 80},
        {"enhanced command frame",
         TagList().Video(0, Ex(1, kExVideoCodedFrames, "av01", "12000A")).Video(40, Bytes::Hex("D0 01")),
         "K V", 1, true, 0},
        {"enhanced frame type in bits 6-4: 2 is an inter frame",
         TagList()
             .Video(0, Ex(1, kExVideoCodedFrames, "vp09", kVp9KeyFrame))
             .Video(40, Ex(2, kExVideoCodedFrames, "vp09", kVp9InterFrame)),
         "K V", 2, false, 0},
        {"only an end of sequence", TagList().Video(0, AvcEnd()), "V", 0, true, 0},
        {"H.263: every tag a frame",
         TagList().Video(0, KeyFrame()).Video(40, InterFrame()).Video(80, KeyFrame()), "K V K", 3, true, 80},
        {"H.263 frame type 5 stays a frame", TagList().Video(0, KeyFrame()).Video(40, Bytes::Hex("52 00")),
         "K V", 2, false, 0},
    };
    for (const auto& c : cases)
        for (auto& flv : BothWays(c.tags)) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(flv->FileName.Value.empty() ? "from memory" : "from a file");
        EXPECT_EQ(DescribeTags(*flv), c.described);
        EXPECT_EQ(flv->CanSeekToEnd(), c.canSeekToEnd);
        EXPECT_EQ(flv->LastKeyframeTimeStamp(), c.lastKeyframe);
        StreamTotals totals;
        std::vector<KeyframeEntry> keyframes;
        ScanTags(*flv, totals, keyframes);
        EXPECT_EQ(totals.pictures, c.pictures);
        // The single pass counts the same.
        StreamTotals single;
        flv->GetStreamTotals(single);
        EXPECT_EQ(single.pictures, totals.pictures);
        EXPECT_EQ(single.keyFrames, totals.keyFrames);
        EXPECT_EQ(totals.keyFrames, keyframes.size());
        uint64_t videoTags = 0;
        for (uint32_t i = 1; i <= flv->TagCount(); ++i) videoTags += flv->TagAt(i)->TagType.Value == 9;
        EXPECT_EQ(totals.keyFrames + totals.videoFrames, videoTags);
        }
}

// An AAC frame lasts frameSamples / sampleRate of the last configuration before it, an Opus packet
// what its TOC says, both in whole milliseconds cut down as GetLength's lengths are; the duration
// is the last frame's time plus its length less 1, the last millisecond it plays.
TEST_F(CodecStatsTest, AacAndOpusFramesPlayTheirLength) {
    const struct {
        const char* name;
        TagList tags;
        int32_t duration;
    } cases[] = {
        {"AAC LC 44100: 1024 samples, 23.2 ms",
         TagList()
             .Audio(0, AacConfig("121056e500"))
             .Audio(0, AacRaw())
             .Audio(23, AacRaw())
             .Audio(46, AacRaw()),
         46 + 23 - 1},
        {"AAC LC 48000 mono: 21.3 ms", TagList().Audio(0, AacConfig("118856e500")).Audio(1000, AacRaw()),
         1000 + 21 - 1},
        {"AAC LC 8000: 128 ms", TagList().Audio(0, AacConfig("158856e500")).Audio(0, AacRaw()), 127},
        {"HE-AAC: 1024 core samples at 24000, 42.7 ms",
         TagList().Audio(0, AacConfig("2b118800")).Audio(500, AacRaw()), 500 + 42 - 1},
        {"AAC LC 960-sample frames at 44100: 21.8 ms",
         TagList().Audio(0, AacConfig("1214")).Audio(0, AacRaw()), 20},
        {"a new configuration times the frames after it",
         TagList()
             .Audio(0, AacConfig("121056e500"))
             .Audio(0, AacRaw())
             .Audio(23, AacConfig("158856e500"))
             .Audio(23, AacRaw()),
         23 + 128 - 1},
        {"AAC frames before any configuration: their play time is unknown",
         TagList().Audio(0, AacRaw()).Audio(23, AacRaw()), 23},
        {"an unreadable configuration leaves the frames untimed",
         TagList().Audio(0, AacConfig("121056e500")).Audio(0, AacConfig("0210")).Audio(30, AacRaw()), 30},
        {"the configuration tag itself plays nothing",
         TagList().Audio(0, AacRaw()).Audio(50, AacConfig("1210")), 50},
        {"AAC and a later video tag",
         TagList().Audio(0, AacConfig("1210")).Audio(0, AacRaw()).Video(10, KeyFrame()), 22},
        {"enhanced mp4a",
         TagList().Audio(0, ExAudio(0, "mp4a", "1210")).Audio(100, ExAudio(1, "mp4a", "2110")), 100 + 23 - 1},
        {"Opus 20 ms (TOC FC)",
         TagList()
             .Audio(0, ExAudio(0, "Opus", "4f707573"))
             .Audio(0, ExAudio(1, "Opus", "fcb4"))
             .Audio(20, ExAudio(1, "Opus", "fcb4")),
         20 + 20 - 1},
        {"Opus 60 ms SILK (TOC 18)", TagList().Audio(0, ExAudio(1, "Opus", "18aa")), 59},
        {"Opus 2.5 ms CELT: 120 samples, cut down to 2", TagList().Audio(10, ExAudio(1, "Opus", "80aa")), 11},
        {"Opus packet without data", TagList().Audio(10, ExAudio(1, "Opus", "")), 10},
        {"other enhanced audio is untimed", TagList().Audio(10, ExAudio(1, "fLaC", "fff8")), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& flv : BothWays(c.tags)) {
            SCOPED_TRACE(flv->FileName.Value.empty() ? "from memory" : "from a file");
            flv->ComputeEndTimes();
            EXPECT_EQ(flv->GetDuration(), c.duration);
        }
        // The one walk of the pipeline times them the same.
        for (auto& scanned : BothWays(c.tags)) {
            StreamTotals totals;
            std::vector<KeyframeEntry> keyframes;
            ScanTags(*scanned, totals, keyframes);
            EXPECT_EQ(scanned->Duration, c.duration);
        }
    }
}

// A frame that plays on past the next one's start is cut at it, as MP3 frames are.
TEST_F(CodecStatsTest, OverlappingAacFramesEndWhereTheNextStarts) {
    auto flv = TagList().Audio(0, AacConfig("158856e500")).Audio(0, AacRaw()).Audio(100, AacRaw()).Load();
    flv->ComputeEndTimes();
    EXPECT_EQ(flv->TagAt(2)->EndTime, 99u);
    EXPECT_EQ(flv->TagAt(3)->EndTime, 227u);
    EXPECT_EQ(flv->GetDuration(), 227);
}

}  // namespace
