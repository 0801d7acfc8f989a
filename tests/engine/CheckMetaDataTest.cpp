// The check: the stored onMetaData against the file itself, nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
    // AMF stores a name as a two-byte big-endian length and then its characters, so "times" is
    // searched as 00 05 "times". Without the length the search could stop inside "lasttimestamp",
    // which contains the same letters. The first match counts.
    const std::string key = std::string(1, static_cast<char>(name.size() >> 8)) +
                            std::string(1, static_cast<char>(name.size() & 0xFF)) + name;
    const size_t at = bytes.find(key);
    return at == std::string::npos ? at : at + key.size();
}

double ReadDouble(const std::string& bytes, size_t at) {
    uint64_t bits = 0;
    // AMF numbers are big-endian doubles. The cast to uint8_t matters where char is signed: a byte
    // of 0x80 or more would otherwise be sign-extended and overwrite the bits already gathered.
    for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<uint8_t>(bytes[at + i]);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

void WriteDouble(std::string& bytes, size_t at, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // Writes the highest byte first, at offset 0 when i is 7. The eight bytes are replaced in
    // place, so the file keeps its length and every stored position stays as it was.
    for (int i = 7; i >= 0; --i) bytes[at + 7 - i] = static_cast<char>(bits >> (8 * i));
}

// Adds delta to the number stored under name (marker 0 first).
void AddToNumber(std::string& bytes, const std::string& name, double delta) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    const size_t at = NumberAfter(bytes, name);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_EQ(bytes[at], 0) << name;
    WriteDouble(bytes, at + 1, ReadDouble(bytes, at + 1) + delta);
}

// Where the eight bytes of each number of the strict array stored under name begin.
std::vector<size_t> ArrayNumbers(const std::string& bytes, const std::string& name) {
    const size_t at = NumberAfter(bytes, name);
    if (at == std::string::npos || bytes[at] != 10) {
        ADD_FAILURE() << name << " is no strict array";
        return {};
    }
    const uint32_t count = static_cast<uint32_t>(
        static_cast<uint8_t>(bytes[at + 1]) << 24 | static_cast<uint8_t>(bytes[at + 2]) << 16 |
        static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]));
    std::vector<size_t> numbers;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t element = at + 5 + 9 * i;
        EXPECT_EQ(bytes[element], 0);
        numbers.push_back(element + 1);
    }
    return numbers;
}

// Adds delta to every number of the strict array stored under name.
void AddToArray(std::string& bytes, const std::string& name, double delta) {
    for (const size_t number : ArrayNumbers(bytes, name))
        WriteDouble(bytes, number, ReadDouble(bytes, number) + delta);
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
    std::vector<std::string> Check(const std::string& bytes, const CheckOptions& options = {}) {
        const std::string file = dir.Write("checked.flv", bytes);
        return CheckFile(file, options);
    }
    std::vector<std::string> CheckFile(const std::string& file, const CheckOptions& options = {}) {
        std::vector<Disagreement> disagreements;
        const RunResult result = CheckMetaData(file, disagreements, nullptr, options);
        EXPECT_TRUE(result) << result.cause;
        std::vector<std::string> lines;
        for (const Disagreement& d : disagreements) lines.push_back(d.Line());
        return lines;
    }
};

TEST_F(CheckTest, OwnOutputAgrees) {
    EXPECT_EQ(Check(Written()), std::vector<std::string>{});
}

TEST_F(CheckTest, OwnOutputOfEveryTestFileAgrees) {
    for (const char* name : {"a_mp3_11k_mono", "a_pcm_u8_5k_mono", "a_speex_16k", "av_flashsv2_nelly",
                             "av_flashsv_adpcm", "av_flv1_mp3_ts16777", "avc_330x186_30fps",
                             "avc_aac_320x180", "v_flv1_128x96_sqcif", "v_h264_320x240"}) {
        // Each file is written once plain and once with both lastSecond and the keyframe index, so
        // the check must also accept metadata that lacks these entries.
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
    // Only the value of the double changes, not the size of the file, so bytes.size() is still
    // what the check should find.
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
    // From the array's marker, 1 byte of marker, 4 of count and 1 of element marker lead to the
    // first double at 6; the second is one element of nine bytes further, at 15.
    const double first = ReadDouble(written, at + 6), second = ReadDouble(written, at + 15);
    EXPECT_EQ(Check(bytes), (std::vector<std::string>{
                                "keyframes.filepositions[0]: stored " + std::to_string(int64_t(first) + 1) +
                                    ", not the start of a tag",
                                "keyframes.filepositions[1]: stored " + std::to_string(int64_t(second) + 1) +
                                    ", not the start of a tag"}));
    // Back by the size of the tag before: the start of a tag, but no keyframe.
    bytes = written;
    // A tag takes an 11-byte header, its payload (441 bytes here) and a 4-byte size after it, 456
    // in all. Starting again from the written bytes keeps the earlier shift by one out of this
    // case.
    AddToArray(bytes, "filepositions", -(11 + 441 + 4));  // the PCM audio tag before each keyframe
    const std::vector<std::string> lines = Check(bytes);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find(", the start of a tag that is no keyframe"), std::string::npos) << line;
}

TEST_F(CheckTest, KeyframeTimesThatDiffer) {
    std::string bytes = Written();
    // The keyframes lie at 0.04 and 0.12 seconds, so the shifted entries read 0.54 and 0.62.
    // Positions are left alone, and only the times may be reported.
    AddToArray(bytes, "times", 0.5);
    EXPECT_EQ(Check(bytes), (std::vector<std::string>{"keyframes.times[0]: stored 0.54, file 0.04",
                                                      "keyframes.times[1]: stored 0.62, file 0.12"}));
}

TEST_F(CheckTest, FileWithoutMetadata) {
    // A file with no onMetaData gives this single line, not one for each entry it could have held.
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
    // A player reads none of the wrong totals and timestamps; the strict check does.
    EXPECT_EQ(Check(audioOnly.bytes.str()),
              std::vector<std::string>{"videocodecid: stored 2, file has no video"});
    EXPECT_EQ(Check(audioOnly.bytes.str(), {.strict = true}),
              (std::vector<std::string>{"lasttimestamp: stored a string, file 0.08",
                                        "videocodecid: stored 2, file has no video",
                                        "audiosize: stored 3, file 1368"}));

    Bytes late;
    late.AmfName("duration").AmfNumber(0.25);
    const TagList lateDuration =
        TagList().Script(0, Event("onMetaData", Mixed(late))).Audio(0, PcmAudio(40)).Audio(40, PcmAudio(40));
    EXPECT_EQ(Check(lateDuration.bytes.str()), std::vector<std::string>{"duration: stored 0.25, file 0.079"});
}

// Sets the last number of the strict array stored under name.
void SetLastOfArray(std::string& bytes, const std::string& name, double value) {
    const std::vector<size_t> numbers = ArrayNumbers(bytes, name);
    ASSERT_FALSE(numbers.empty()) << name;
    WriteDouble(bytes, numbers.back(), value);
}

const std::string kData = std::string(ZAVRIN_TEST_DATA) + "/";

std::vector<std::string> TopLevelTestFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ZAVRIN_TEST_DATA))
        if (entry.path().extension() == ".flv") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CheckTest, OwnOutputsPassEveryLevel) {
    for (const std::string& name : TopLevelTestFiles()) {
        for (const bool full : {false, true}) {
            for (const bool index : {false, true}) {
                SCOPED_TRACE(name + (full ? " full" : " classic") + (index ? " with index" : ""));
                InjectOptions options;
                options.entries = full ? EntrySet::Full : EntrySet::Classic;
                options.keyframeIndex = index;
                const std::string out = dir.Path("out.flv");
                ASSERT_TRUE(InjectMetaData(kData + name + ".flv", out, options));
                EXPECT_EQ(CheckFile(out), std::vector<std::string>{});
                // The classic set keeps the data rates another tool stored: strict says so.
                if (full) {
                    EXPECT_EQ(CheckFile(out, {.strict = true}), std::vector<std::string>{});
                }
                const std::vector<std::string> indexed = CheckFile(out, {.requireIndex = true});
                if (index) {
                    EXPECT_EQ(indexed, std::vector<std::string>{});
                } else {
                    EXPECT_EQ(indexed, std::vector<std::string>{"keyframes: missing"});
                }
            }
        }
    }
}

TEST_F(CheckTest, AnEmptyIndexOfAFileWithKeyframes) {
    Bytes members;
    members.AmfName("keyframes").U8(3);
    members.AmfName("filepositions").U8(10).U32BE(0).AmfName("times").U8(10).U32BE(0).AmfEnd();
    const std::string bytes =
        AudioVideo(TagList().Script(0, Event("onMetaData", Mixed(members)))).bytes.str();
    EXPECT_EQ(Check(bytes), std::vector<std::string>{});
    EXPECT_EQ(Check(bytes, {.requireIndex = true}),
              std::vector<std::string>{"keyframes: empty, the file has 2 keyframes"});
}

TEST_F(CheckTest, StrictComparesTheComputedEntries) {
    const std::string out = dir.Path("out.flv");
    InjectOptions options;
    options.entries = EntrySet::Full;
    ASSERT_TRUE(InjectMetaData(kData + "av_flv1_mp3_ts16777.flv", out, options));
    std::string bytes = ReadWholeFile(out);
    AddToNumber(bytes, "framerate", 1);
    AddToNumber(bytes, "audiosamplerate", -50);
    AddToNumber(bytes, "videodatarate", 10);
    const size_t stereo = bytes.find(std::string("\x00\x06stereo\x01", 9));
    ASSERT_NE(stereo, std::string::npos);
    bytes[stereo + 9] = 1;
    EXPECT_EQ(Check(bytes), std::vector<std::string>{});
    EXPECT_EQ(Check(bytes, {.strict = true}),
              (std::vector<std::string>{
                  "framerate: stored 26, file 25", "videodatarate: stored 80.735, file 70.735",
                  "audiosamplerate: stored 22000, file 22050", "stereo: stored true, file false"}));
}

TEST_F(CheckTest, DurationsOfTheConventionsToolsFollow) {
    // Ten pictures 40 ms apart from `start`, and PCM audio of 40 ms beside each: the audio ends
    // at start + 399, the last tags start at start + 360.
    const auto file = [](uint32_t start, double duration) {
        Bytes members;
        members.AmfName("duration").AmfNumber(duration);
        TagList tags;
        tags.Script(start, Event("onMetaData", Mixed(members)));
        for (uint32_t i = 0; i < 10; ++i)
            tags.Audio(start + 40 * i, PcmAudio(40)).Video(start + 40 * i, i ? InterFrame() : KeyFrame());
        return tags.bytes.str();
    };
    for (const double stored : {0.32, 0.36, 0.399, 0.43})
        EXPECT_EQ(Check(file(0, stored)), std::vector<std::string>{}) << stored;
    EXPECT_EQ(Check(file(0, 0.45)), std::vector<std::string>{"duration: stored 0.45, file 0.399"});
    EXPECT_EQ(Check(file(0, 0.31)), std::vector<std::string>{"duration: stored 0.31, file 0.399"});
    // Counted from the first tag's time, or from 0.
    for (const double stored : {0.4, 3600.4})
        EXPECT_EQ(Check(file(3600000, stored)), std::vector<std::string>{}) << stored;
    EXPECT_EQ(Check(file(3600000, 1.0)), std::vector<std::string>{"duration: stored 1, file 3600.399"});
    // The strict check takes this program's, within one frame (the mean time between pictures).
    EXPECT_EQ(Check(file(0, 0.35), {.strict = true}),
              std::vector<std::string>{"duration: stored 0.35, file 0.399"});
}

TEST_F(CheckTest, AnIndexEntryOnATagFlaggedAsAKeyframe) {
    // ffmpeg ends its H.264 clips with an end of sequence flagged as a keyframe: other tools
    // index it, and a player seeks there without harm. This program does not index it.
    const std::string out = dir.Path("out.flv");
    ASSERT_TRUE(InjectMetaData(kData + "avc_330x186_30fps.flv", out, {.keyframeIndex = true}));
    std::string bytes = ReadWholeFile(out);
    const size_t end = bytes.size() - 4 - 16;  // the last tag: 11 bytes of header, 5 of payload
    ASSERT_EQ(static_cast<uint8_t>(bytes[end + 11]), 0x17);
    ASSERT_EQ(bytes[end + 12], 2);
    const uint32_t time = static_cast<uint8_t>(bytes[end + 4]) << 16 |
                          static_cast<uint8_t>(bytes[end + 5]) << 8 | static_cast<uint8_t>(bytes[end + 6]);
    SetLastOfArray(bytes, "filepositions", static_cast<double>(end));
    SetLastOfArray(bytes, "times", time / 1000.0);
    EXPECT_EQ(Check(bytes), std::vector<std::string>{});
    const std::vector<std::string> strict = Check(bytes, {.strict = true});
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_NE(strict[0].find("the start of a tag that is no keyframe"), std::string::npos) << strict[0];
}

// What yamdi, flvmeta --update and ffmpeg -c copy write passes the default check where it is
// right; the strict one finds their own conventions for the byte totals and rates.
TEST_F(CheckTest, OutputsOfOtherTools) {
    const struct {
        const char* tool;
        const char* command;  // $0 the input, $1 the output
    } tools[] = {
        {"yamdi", "yamdi -i \"$0\" -o \"$1\""},
        {"flvmeta", "cp \"$0\" \"$1\" && flvmeta --update \"$1\""},
        {"ffmpeg", "ffmpeg -nostdin -loglevel error -i \"$0\" -c copy -y \"$1\""},
    };
    int ran = 0;
    for (const auto& t : tools) {
        if (std::system(("command -v " + std::string(t.tool) + " >/dev/null 2>&1").c_str()) != 0) continue;
        for (const std::string& name : TopLevelTestFiles()) {
            SCOPED_TRACE(std::string(t.tool) + " " + name);
            const std::string out = dir.Path(std::string(t.tool) + ".flv");
            const std::string command = "sh -c '" + std::string(t.command) + "' '" + kData + name +
                                        ".flv' '" + out + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            ++ran;
            const std::vector<std::string> lines = CheckFile(out);
            // flvmeta 1.2.1 misreads the picture size of H.264 with cropping: the check says so.
            for (const std::string& line : lines)
                EXPECT_TRUE(std::string(t.tool) == "flvmeta" &&
                            (line.rfind("width: ", 0) == 0 || line.rfind("height: ", 0) == 0))
                    << line;
            if (std::string(t.tool) == "yamdi") {
                EXPECT_FALSE(CheckFile(out, {.strict = true}).empty());
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "none of yamdi, flvmeta and ffmpeg is installed";
}

TEST_F(CheckTest, TheNellymoserIdsAreOneCodec) {
    // Nellymoser 8 kHz (sound format 5) stored as 6, as ffmpeg stores every Nellymoser stream; a
    // video id is never taken for another.
    Bytes members;
    members.AmfName("audiocodecid").AmfNumber(6).AmfName("videocodecid").AmfNumber(5);
    const std::string bytes = TagList()
                                  .Script(0, Event("onMetaData", Mixed(members)))
                                  .Audio(0, Bytes::Hex("52 00112233"))
                                  .Video(0, Bytes::Hex("14 00 00"))
                                  .bytes.str();
    EXPECT_EQ(Check(bytes), std::vector<std::string>{"videocodecid: stored 5, file 4"});
    EXPECT_EQ(Check(bytes, {.strict = true}),
              (std::vector<std::string>{"videocodecid: stored 5, file 4", "audiocodecid: stored 6, file 5"}));
}

TEST_F(CheckTest, UnreadableFileGivesItsCause) {
    const std::string file = dir.Write("text.flv", "this is no FLV file");
    std::vector<Disagreement> disagreements;
    // A file that cannot be checked is a failed run with a cause, and the list stays empty.
    // Callers must therefore look at the result first, because an empty list alone would look like
    // agreement.
    const RunResult result = CheckMetaData(file, disagreements);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.cause, "Not a FLV file.");
    EXPECT_TRUE(disagreements.empty());
    EXPECT_EQ(CheckMetaData(dir.Path("missing.flv"), disagreements).cause, "No such file or directory");
}

}  // namespace
}  // namespace zavrin
