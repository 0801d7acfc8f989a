// Whole runs of the pipeline over files in today's codecs. The H.264 clips in tests/data were made
// with ffmpeg 5.1 (libx264, one second of testsrc, -g 12 -crf 51 -preset veryslow):
//   avc_638x358_24fps.flv     638x358 at 24 fps (cropped from 640x368)
//   avc_350x202_25fps.flv     350x202 at 25 fps
//   avc_330x186_30fps.flv     330x186 at 30 fps
//   avc_interlaced_25fps.flv  638x358 at 25 fps, field-coded (-flags +ildct+ilme)
//   avc_aac_320x180.flv       320x180 at 24 fps with aac 44.1 kHz mono (sine, -b:a 16k)
// Each ends with the AVC end-of-sequence tag ffmpeg writes (frame type 1, packet type 2). The
// expected sizes and packet counts are ffprobe's. HEVC, AV1 and VP9 files are built here from the
// real headers that CodecHeadersTest reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "engine/InjectMetaData.h"
#include "engine/PipelineTestSupport.h"
#include "flv/CodecHeaders.h"
#include "flv/FlvUtils.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::CommandOutput;
using test::HaveProgram;
using test::ReadWholeFile;
using test::TagList;

const std::string kData = std::string(ZAVRIN_TEST_DATA) + "/";

struct AvcFixture {
    const char* file;
    int32_t width, height;
    uint64_t packets;  // ffprobe -count_packets: the coded pictures
};

const AvcFixture kAvcFixtures[] = {
    {"avc_638x358_24fps.flv", 638, 358, 24}, {"avc_350x202_25fps.flv", 350, 202, 25},
    {"avc_330x186_30fps.flv", 330, 186, 30}, {"avc_interlaced_25fps.flv", 638, 358, 25},
    {"avc_aac_320x180.flv", 320, 180, 24},   {"v_h264_320x240.flv", 320, 240, 125},
};

// One tag of a file as its bytes say, read here without the library.
struct RawTag {
    uint8_t type;
    uint64_t offset;
    uint32_t time;
    std::vector<uint8_t> payload;
};

std::vector<RawTag> RawTags(const std::string& bytes) {
    std::vector<RawTag> tags;
    const auto byte = [&bytes](uint64_t at) -> uint32_t { return static_cast<unsigned char>(bytes[at]); };
    for (const auto& t : test::WalkFlv(bytes).tags) {
        RawTag tag{t.type,
                   t.offset,
                   byte(t.offset + 7) << 24 | byte(t.offset + 4) << 16 | byte(t.offset + 5) << 8 |
                       byte(t.offset + 6),
                   {}};
        tag.payload.assign(bytes.begin() + static_cast<long>(t.offset + 11),
                           bytes.begin() + static_cast<long>(t.offset + t.size));
        tags.push_back(tag);
    }
    return tags;
}

bool EndOfSequence(const RawTag& tag) {
    if (tag.type != 9 || tag.payload.size() < 2) return false;
    const uint8_t flags = tag.payload[0];
    if (flags & 0x80) return (flags & 0x0F) == 2;
    return ((flags & 0x0F) == 7 || (flags & 0x0F) == 12) && tag.payload[1] == 2;
}

// A video tag that may hold a picture, by its bytes: for AVC/HEVC and enhanced tags not an end of
// sequence, enhanced metadata (packet type 4) or a command (frame type 5).
bool MayHoldPicture(const RawTag& tag) {
    if (tag.type != 9 || tag.payload.size() < 2 || EndOfSequence(tag)) return false;
    const uint8_t flags = tag.payload[0];
    if (flags & 0x80) return (flags & 0x0F) != 4 && (flags >> 4 & 7) != 5;
    const uint8_t codec = flags & 0x0F;
    if (codec == 7 || codec == 12) return flags >> 4 != 5 && tag.payload.size() >= 5;
    return true;
}

// Frame type 1 (bits 6-4 in an enhanced tag).
bool SeekableKeyframe(const RawTag& tag) {
    if (!MayHoldPicture(tag)) return false;
    const uint8_t flags = tag.payload[0];
    return ((flags & 0x80) ? (flags >> 4 & 7) : flags >> 4) == 1;
}

struct Written {
    oRef<oFlv> flv;
    oRef<MetaDataObject> meta;
    std::string bytes;
};

Written Load(const std::string& path) {
    Written w{New<oFlv>(), New<MetaDataObject>(), ReadWholeFile(path)};
    w.flv->LoadFromFile(path);
    w.meta->ImportMetaData(*w.flv);
    return w;
}

double Number(MetaDataObject& meta, const char* name) {
    auto* number = dynamic_cast<oAmfNumber*>(meta.FindValue(name));
    return number ? number->Value.Value : std::nan("");
}

std::vector<double> IndexArray(MetaDataObject& meta, int which) {
    std::vector<double> out;
    auto* keyframes = dynamic_cast<oAmfObject*>(meta.FindValue("keyframes"));
    if (!keyframes) return out;
    auto* array = dynamic_cast<oAmfArray*>(keyframes->Items.Item(which));
    if (!array) return out;
    for (uint32_t i = 1; i <= array->Items.Count(); ++i)
        if (auto* n = dynamic_cast<oAmfNumber*>(array->Items.Item(i))) out.push_back(n->Value.Value);
    return out;
}

// The keyframe index of a written file against its bytes: every position is the header of a
// keyframe one may seek to, every such tag is listed, with its time; no entry is an end of
// sequence; lastkeyframetimestamp and canSeekToEnd agree with the bytes.
void ExpectIndexMatchesTheBytes(Written& out) {
    const std::vector<RawTag> tags = RawTags(out.bytes);
    std::vector<double> expectedPositions, expectedTimes;
    const RawTag* lastSeekable = nullptr;
    for (const RawTag& tag : tags) {
        if (SeekableKeyframe(tag)) {
            expectedPositions.push_back(static_cast<double>(tag.offset));
            expectedTimes.push_back(tag.time / 1000.0);
        }
        if (MayHoldPicture(tag)) lastSeekable = &tag;
    }
    const auto positions = IndexArray(*out.meta, 1);
    const auto times = IndexArray(*out.meta, 2);
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions, expectedPositions);
    EXPECT_EQ(times, expectedTimes);
    for (double position : positions)
        for (const RawTag& tag : tags)
            if (tag.offset == static_cast<uint64_t>(position)) {
                EXPECT_FALSE(EndOfSequence(tag)) << position;
            }
    EXPECT_EQ(Number(*out.meta, "lastkeyframetimestamp"), expectedTimes.back());
    ASSERT_NE(lastSeekable, nullptr);
    auto* seek = dynamic_cast<oAmfBool*>(out.meta->FindValue("canSeekToEnd"));
    ASSERT_NE(seek, nullptr);
    EXPECT_EQ(seek->Value.Value != 0, SeekableKeyframe(*lastSeekable)) << "canSeekToEnd";
}

class CodecFixtures : public test::PipelineTest {
  protected:
    std::string Run(const std::string& input, const std::string& name) {
        const std::string out = dir.Path(name);
        EXPECT_TRUE(InjectMetaData(input, out, {.lastSecond = true, .keyframeIndex = true})) << input;
        return out;
    }
};

TEST_F(CodecFixtures, AvcClipsGiveTheirSizeIndexAndFrames) {
    for (const AvcFixture& f : kAvcFixtures) {
        SCOPED_TRACE(f.file);
        const std::string input = kData + f.file;
        Written out = Load(Run(input, std::string("out_") + f.file));
        EXPECT_EQ(Number(*out.meta, "width"), f.width);
        EXPECT_EQ(Number(*out.meta, "height"), f.height);
        EXPECT_EQ(Number(*out.meta, "videocodecid"), 7);
        ExpectIndexMatchesTheBytes(out);

        // The first entry is the sequence header, at the first video time; the clip's last tag,
        // an end of sequence with frame type 1, is not in the index.
        const std::vector<RawTag> tags = RawTags(out.bytes);
        const auto positions = IndexArray(*out.meta, 1);
        for (const RawTag& tag : tags)
            if (tag.offset == static_cast<uint64_t>(positions.front())) {
                EXPECT_EQ(tag.payload[1], 0);
            }
        ASSERT_TRUE(EndOfSequence(tags.back()));
        EXPECT_EQ(tags.back().payload[0] >> 4, 1);

        // The frames behind the frame rate are the coded pictures, as many as ffprobe's packets.
        auto in = New<oFlv>();
        in->LoadFromFile(input);
        StreamTotals totals;
        std::vector<KeyframeEntry> keyframes;
        ScanTags(*in, totals, keyframes);
        EXPECT_EQ(totals.pictures, f.packets);
        const double duration = Number(*out.meta, "duration") * 1000;
        EXPECT_EQ(Number(*out.meta, "framerate"), std::nearbyint(f.packets * 1000 / duration * 10) / 10);
    }
}

TEST_F(CodecFixtures, FfprobeCountsAsManyPicturesAndReadsTheSameSize) {
    if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not on PATH";
    for (const AvcFixture& f : kAvcFixtures) {
        SCOPED_TRACE(f.file);
        const std::string input = kData + f.file;
        const std::string probe = CommandOutput(
            "ffprobe -v error -count_packets -select_streams v -show_entries "
            "stream=width,height,nb_read_packets "
            "-of csv=p=0 '" +
            input + "'");
        EXPECT_EQ(probe, std::to_string(f.width) + "," + std::to_string(f.height) + "," +
                             std::to_string(f.packets) + "\n");
    }
}

// AAC frames of 1024 samples at 44.1 kHz play 23 ms (23.2 cut down): the duration is the last
// audio frame's time + 23 - 1, and ffprobe's last packet ends 1 ms later (it counts the end
// exclusively).
TEST_F(CodecFixtures, AacClipEndsWithItsLastFrame) {
    const std::string input = kData + "avc_aac_320x180.flv";
    Written out = Load(Run(input, "aac.flv"));
    uint32_t lastAudio = 0;
    for (const RawTag& tag : RawTags(ReadWholeFile(input)))
        if (tag.type == 8) lastAudio = tag.time;
    EXPECT_EQ(lastAudio, 1081u);
    EXPECT_EQ(Number(*out.meta, "duration"), (lastAudio + 23 - 1) / 1000.0);
    EXPECT_EQ(Number(*out.meta, "audiocodecid"), 10);
    if (!HaveProgram("ffprobe")) return;
    const std::string probe = CommandOutput(
        "ffprobe -v error -select_streams a -show_entries packet=pts,duration "
        "-of csv=p=0 '" +
        input + "' | tail -n 1");
    EXPECT_EQ(probe, std::to_string(lastAudio) + ",23\n");
}

// HEVC (classic id 12 and hvc1), AV1 and VP9 files built from real headers, with Opus or AAC
// beside them: size, codec ids, index and duration of a whole run.
TEST_F(CodecFixtures, BuiltHevcAv1AndVp9Files) {
    const std::string hevc =
        "0101600000009000000000003ff000fcfdf8f800000f03200001001840010c01ffff0160000003009000000300000300"
        "3f959809210001002b42010101600000030090000003000003003fa005020169d565959a4932bc05a020000003002000"
        "0003032122000100074401c172b46240";
    const auto classic = [](uint8_t flags, uint8_t packetType, const std::string& hex = "") {
        return Bytes().U8(flags).U8(packetType).U24BE(0).Append(Bytes::Hex(hex));
    };
    const auto ex = [](uint8_t first, const char* fourcc, const std::string& hex = "") {
        return Bytes().U8(first).Raw(fourcc).Append(Bytes::Hex(hex));
    };
    // libopus packets of 20 ms (TOC FC).
    const auto opus = [] { return Bytes::Hex("91").Raw("Opus").Append(Bytes::Hex("fcb4065a")); };
    const struct {
        const char* name;
        TagList tags;
        double videoCodec, audioCodec;
        double duration;
    } cases[] = {
        {"classic HEVC with AAC",
         TagList()
             .Video(0, classic(0x1C, 0, hevc))
             .Audio(0, Bytes::Hex("AF 00 121056e500"))
             .Video(0, classic(0x1C, 1, "00000002 2601"))
             .Audio(0, Bytes::Hex("AF 01 2110"))
             .Video(40, classic(0x2C, 1, "00000002 0201"))
             .Audio(23, Bytes::Hex("AF 01 2110"))
             .Video(80, classic(0x1C, 1, "00000002 2601"))
             .Video(80, classic(0x1C, 2)),
         12, 10, 0.08},
        {"hvc1 with Opus",
         TagList()
             .Video(0, ex(0x90, "hvc1", hevc))
             .Audio(0, opus())
             .Video(0, ex(0x91, "hvc1", "000000 00000002 2601"))
             .Audio(20, opus())
             .Video(40, ex(0xA3, "hvc1", "00000002 0201"))
             .Audio(40, opus())
             .Video(40, ex(0x94, "hvc1", "0200 0A"))
             .Video(80, ex(0x93, "hvc1", "00000002 2601"))
             .Audio(80, opus())
             .Video(90, ex(0x92, "hvc1")),
         1752589105, MakeFourCc("Opus"), 0.099},
        {"av01",
         TagList()
             .Video(0, ex(0x90, "av01", "81010c000a0b0000000cc4fb6536be4010"))
             .Video(0, ex(0x91, "av01", "12000a0b0000000cc4fb6536be401032a71614"))
             .Video(40, ex(0xA1, "av01", "1200 3200"))
             .Video(80, ex(0x92, "av01")),
         MakeFourCc("av01"), -1, 0.08},
        {"vp09",
         TagList()
             .Video(0, ex(0x90, "vp09", "01000000"))
             .Video(0, ex(0x91, "vp09", "824983420027d016560838241c184a10"))
             .Video(40, ex(0xA1, "vp09", "86004092f1014004001a60f9db9a28db"))
             .Video(80, ex(0x91, "vp09", "824983420027d016560838241c184a10")),
         MakeFourCc("vp09"), -1, 0.08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.Write(std::string(c.name) + ".flv",
                                            std::string(c.tags.bytes.data.begin(), c.tags.bytes.data.end()));
        Written out = Load(Run(input, std::string("out ") + c.name + ".flv"));
        EXPECT_EQ(Number(*out.meta, "width"), 638);
        EXPECT_EQ(Number(*out.meta, "height"), 358);
        EXPECT_EQ(Number(*out.meta, "videocodecid"), c.videoCodec);
        if (c.audioCodec < 0)
            EXPECT_EQ(out.meta->FindValue("audiocodecid"), nullptr);
        else
            EXPECT_EQ(Number(*out.meta, "audiocodecid"), c.audioCodec);
        EXPECT_EQ(Number(*out.meta, "duration"), c.duration);
        ExpectIndexMatchesTheBytes(out);
    }
}

}  // namespace
}  // namespace zavrin
