// The check: the stored onMetaData against the file itself, nothing written.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/CheckMetaData.h"
#include "engine/InjectMetaData.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

using test::AudioVideo;
using test::Bytes;
using test::Event;
using test::InterFrame;
using test::KeyFrame;
using test::Mixed;
using test::PcmAudio;
using test::ReadWholeFile;
using test::TagList;

// Where the number stored after an AMF name begins (its marker), or npos.
size_t NumberAfter(const std::string& bytes, const std::string& name) {
    const std::string key = std::string(1, static_cast<char>(name.size() >> 8)) +
                            std::string(1, static_cast<char>(name.size() & 0xFF)) + name;
    const size_t at = bytes.find(key);
    return at == std::string::npos ? at : at + key.size();
}

double ReadDouble(const std::string& bytes, size_t at) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<uint8_t>(bytes[at + i]);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

void WriteDouble(std::string& bytes, size_t at, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int i = 7; i >= 0; --i) bytes[at + 7 - i] = static_cast<char>(bits >> (8 * i));
}

// Adds delta to the number stored under name (marker 0 first).
void AddToNumber(std::string& bytes, const std::string& name, double delta) {
    const size_t at = NumberAfter(bytes, name);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_EQ(bytes[at], 0) << name;
    WriteDouble(bytes, at + 1, ReadDouble(bytes, at + 1) + delta);
}

// Adds delta to every number of the strict array stored under name.
void AddToArray(std::string& bytes, const std::string& name, double delta) {
    const size_t at = NumberAfter(bytes, name);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_EQ(bytes[at], 10) << name;
    const uint32_t count = static_cast<uint32_t>(
        static_cast<uint8_t>(bytes[at + 1]) << 24 | static_cast<uint8_t>(bytes[at + 2]) << 16 |
        static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t element = at + 5 + 9 * i;
        ASSERT_EQ(bytes[element], 0);
        WriteDouble(bytes, element + 1, ReadDouble(bytes, element + 1) + delta);
    }
}

class CheckTest : public test::PipelineTest {
  protected:
    // The file this program writes from AudioVideo with a keyframe index and a cue tag.
    std::string Written() {
        const std::string in = dir.Write("in.flv", AudioVideo().bytes.str());
        const std::string out = dir.Path("written.flv");
        EXPECT_TRUE(InjectMetaData(in, out, {.lastSecond = true, .keyframeIndex = true}));
        return ReadWholeFile(out);
    }
    std::vector<std::string> Check(const std::string& bytes) {
        return test::CheckLines(dir.Write("checked.flv", bytes));
    }
};

TEST_F(CheckTest, OwnOutputAgrees) {
    EXPECT_EQ(Check(Written()), std::vector<std::string>{});
}

TEST_F(CheckTest, OwnOutputOfEveryTestFileAgrees) {
    for (const char* name : {"a_mp3_11k_mono", "a_pcm_u8_5k_mono", "a_speex_16k", "av_flashsv2_nelly",
                             "av_flashsv_adpcm", "av_flv1_mp3_ts16777", "avc_330x186_30fps",
                             "avc_aac_320x180", "v_flv1_128x96_sqcif", "v_h264_320x240"}) {
        for (const bool index : {false, true}) {
            SCOPED_TRACE(std::string(name) + (index ? " with index" : ""));
            const std::string out = dir.Path("out.flv");
            ASSERT_TRUE(InjectMetaData(std::string(ZAVRIN_TEST_DATA) + "/" + name + ".flv", out,
                                       {.lastSecond = index, .keyframeIndex = index}));
            EXPECT_EQ(Check(ReadWholeFile(out)), std::vector<std::string>{});
        }
    }
}

TEST_F(CheckTest, StaleFilesize) {
    std::string bytes = Written();
    AddToNumber(bytes, "filesize", -1000);
    const std::string size = std::to_string(bytes.size());
    EXPECT_EQ(Check(bytes),
              (std::vector<std::string>{"filesize: stored " + std::to_string(bytes.size() - 1000) +
                                        ", file " + size}));
}

TEST_F(CheckTest, KeyframePositionsShiftedByOneByte) {
    const std::string written = Written();
    std::string bytes = written;
    AddToArray(bytes, "filepositions", 1);
    const size_t at = NumberAfter(written, "filepositions");
    const double first = ReadDouble(written, at + 6), second = ReadDouble(written, at + 15);
    EXPECT_EQ(Check(bytes), (std::vector<std::string>{
                                "keyframes.filepositions[0]: stored " + std::to_string(int64_t(first) + 1) +
                                    ", not the start of a tag",
                                "keyframes.filepositions[1]: stored " + std::to_string(int64_t(second) + 1) +
                                    ", not the start of a tag"}));
    // Back by the size of the tag before: the start of a tag, but no keyframe.
    bytes = written;
    AddToArray(bytes, "filepositions", -(11 + 441 + 4));  // the PCM audio tag before each keyframe
    const std::vector<std::string> lines = Check(bytes);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find(", the start of a tag that is no keyframe"), std::string::npos) << line;
}

TEST_F(CheckTest, KeyframeTimesThatDiffer) {
    std::string bytes = Written();
    AddToArray(bytes, "times", 0.5);
    EXPECT_EQ(Check(bytes), (std::vector<std::string>{"keyframes.times[0]: stored 0.54, file 0.04",
                                                      "keyframes.times[1]: stored 0.62, file 0.12"}));
}

TEST_F(CheckTest, FileWithoutMetadata) {
    EXPECT_EQ(Check(AudioVideo().bytes.str()), std::vector<std::string>{"onMetaData: missing"});
}

TEST_F(CheckTest, EntriesOfOtherTools) {
    // Stored as another tool might: a duration up to one frame (here 40 ms of audio) after the
    // end of the last frame is within the tolerance, a text where a number belongs is not, and
    // neither is a video codec in a file without video.
    Bytes members;
    members.AmfName("duration").AmfNumber(0.15);
    members.AmfName("lasttimestamp").AmfString("0.12");
    members.AmfName("videocodecid").AmfNumber(2);
    members.AmfName("audiosize").AmfNumber(3);
    const TagList audioOnly = TagList()
                                  .Script(0, Event("onMetaData", Mixed(members)))
                                  .Audio(0, PcmAudio(40))
                                  .Audio(40, PcmAudio(40))
                                  .Audio(80, PcmAudio(40));
    EXPECT_EQ(Check(audioOnly.bytes.str()),
              (std::vector<std::string>{"lasttimestamp: stored a string, file 0.08",
                                        "videocodecid: stored 2, file has no video",
                                        "audiosize: stored 3, file 1368"}));

    Bytes late;
    late.AmfName("duration").AmfNumber(0.25);
    const TagList lateDuration =
        TagList().Script(0, Event("onMetaData", Mixed(late))).Audio(0, PcmAudio(40)).Audio(40, PcmAudio(40));
    EXPECT_EQ(Check(lateDuration.bytes.str()), std::vector<std::string>{"duration: stored 0.25, file 0.079"});
}

TEST_F(CheckTest, UnreadableFileGivesItsCause) {
    const std::string file = dir.Write("text.flv", "this is no FLV file");
    std::vector<Disagreement> disagreements;
    const RunResult result = CheckMetaData(file, disagreements);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.cause, "Not a FLV file.");
    EXPECT_TRUE(disagreements.empty());
    EXPECT_EQ(CheckMetaData(dir.Path("missing.flv"), disagreements).cause, "No such file or directory");
}

}  // namespace
}  // namespace zavrin
