// The full set of entries (the GNU interface's default): what it adds to the classic entries, the
// rates it computes from the stream, and a layout that a second run leaves as it is. Fixtures made
// for it with ffmpeg 5.1 (libx264, three seconds of 64x36 testsrc, -crf 45 -g 30):
//   avc_64x36_2997fps.flv, avc_64x36_60fps.flv   with the SPS's VUI timing, as x264 writes it
//   avc_64x36_{24,25,2997,30,60}fps_novui.flv    the same pictures (-bf 0) with the VUI taken out
//                                                of every SPS (the flag cleared, the rest cut)
//   a_aac_44k_stereo_1s.flv                      one second of two sines, aac 44.1 kHz stereo
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/MetaFacts.h"
#include "engine/MetaJson.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;

const std::string kData = std::string(ZAVRIN_TEST_DATA) + "/";

InjectOptions Full(bool index = true) {
    InjectOptions options;
    options.entries = EntrySet::Full;
    options.keyframeIndex = index;
    return options;
}

Json Dumped(const std::string& path) {
    std::string text;
    const RunResult run = DumpMetaDataText(path, DocumentFormat::Json, text);
    EXPECT_TRUE(run) << run.cause;
    return Json::parse(text);
}

// The tags of a file as its bytes give them: type, time and payload size.
struct TagFact {
    uint8_t type;
    uint32_t time;
    uint32_t payload;
};

std::vector<TagFact> TagsOf(const std::string& bytes) {
    std::vector<TagFact> tags;
    const auto byte = [&bytes](size_t at) -> uint32_t { return static_cast<unsigned char>(bytes[at]); };
    for (const test::WrittenTag& tag : test::WalkFlv(bytes).tags) {
        const size_t at = tag.offset;
        const uint32_t time = byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6) | byte(at + 7) << 24;
        tags.push_back({tag.type, time, tag.size - 11});
    }
    return tags;
}

// kbit/s of the tags of one type as a reader of the bytes would put it: their payload over
// their span, stretched by one mean spacing. A rough figure, independent of the program's.
double RoughRate(const std::vector<TagFact>& tags, uint8_t type) {
    uint64_t bytes = 0, count = 0;
    uint32_t first = 0, last = 0;
    for (const TagFact& tag : tags) {
        if (tag.type != type) continue;
        if (count++ == 0) first = tag.time;
        last = tag.time;
        bytes += tag.payload;
    }
    if (count < 2 || last == first) return 0;
    const double span = (last - first) * static_cast<double>(count) / static_cast<double>(count - 1);
    return static_cast<double>(bytes) * 8 / span;
}

class EntriesTest : public test::PipelineTest {};

TEST_F(EntriesTest, EntriesOfTheTestFiles) {
    // -1: the entry is not written. Frame rates and sample rates are ffprobe's (r_frame_rate,
    // sample_rate, channels).
    const struct {
        const char* file;
        double framerate;
        double sampleRate, sampleSize;
        int stereo;
        bool video, audio;
    } cases[] = {
        {"avc_638x358_24fps", 24, -1, -1, -1, true, false},
        {"avc_350x202_25fps", 25, -1, -1, -1, true, false},
        {"avc_interlaced_25fps", 25, -1, -1, -1, true, false},
        {"avc_64x36_2997fps", 29.97, -1, -1, -1, true, false},
        {"avc_330x186_30fps", 30, -1, -1, -1, true, false},
        {"avc_64x36_60fps", 60, -1, -1, -1, true, false},
        {"avc_64x36_24fps_novui", 24, -1, -1, -1, true, false},
        {"avc_64x36_25fps_novui", 25, -1, -1, -1, true, false},
        {"avc_64x36_2997fps_novui", 29.97, -1, -1, -1, true, false},
        {"avc_64x36_30fps_novui", 30, -1, -1, -1, true, false},
        {"avc_64x36_60fps_novui", 60, -1, -1, -1, true, false},
        {"v_h264_320x240", 25, -1, -1, -1, true, false},
        {"v_flv1_128x96_sqcif", 25, -1, -1, -1, true, false},
        // The AudioSpecificConfig says one channel; the flags byte says stereo.
        {"avc_aac_320x180", 24, 44100, 16, 0, true, true},
        {"a_aac_44k_stereo_1s", 0, 44100, 16, 1, false, true},
        // MPEG-2.5 in the frame header; the flags byte says 11 kHz.
        {"a_mp3_11k_mono", 0, 11025, 16, 0, false, true},
        {"a_pcm_u8_5k_mono", 0, 5512, 8, 0, false, true},
        // Speex plays at 16 kHz whatever its flags say.
        {"a_speex_16k", 0, 16000, 16, 0, false, true},
        {"av_flashsv_adpcm", 10, 22050, 16, 0, true, true},
        // Nellymoser 8 kHz has a format of its own.
        {"av_flashsv2_nelly", 10, 8000, 16, 0, true, true},
        // Its times start at 16774 s.
        {"av_flv1_mp3_ts16777", 25, 22050, 16, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = kData + c.file + ".flv", out = dir.Path("out.flv");
        ASSERT_TRUE(InjectMetaData(in, out, Full()));
        const Json entries = Dumped(out);
        EXPECT_EQ(entries["hasMetadata"], true);
        EXPECT_EQ(entries["hasVideo"], c.video);
        EXPECT_EQ(entries["hasAudio"], c.audio);
        EXPECT_EQ(entries["hasKeyframes"], c.video);
        EXPECT_EQ(entries["framerate"].get<double>(), c.framerate);
        const auto optional = [&entries](const char* name) {
            return entries.contains(name) ? entries[name].get<double>() : -1.0;
        };
        EXPECT_EQ(optional("audiosamplerate"), c.sampleRate);
        EXPECT_EQ(optional("audiosamplesize"), c.sampleSize);
        EXPECT_EQ(entries.contains("stereo") ? int(entries["stereo"].get<bool>()) : -1, c.stereo);
        // The rates agree with a rough reading of the bytes (a few per cent: the span is
        // stretched by the mean spacing there, by the typical one here).
        const std::vector<TagFact> tags = TagsOf(ReadWholeFile(in));
        for (const auto& [name, type] : {std::pair{"videodatarate", 9}, std::pair{"audiodatarate", 8}}) {
            const double rough = RoughRate(tags, static_cast<uint8_t>(type));
            const double rate = entries[name].get<double>();
            if (rough == 0) {
                EXPECT_EQ(rate, 0) << name;
            } else {
                EXPECT_NEAR(rate, rough, rough * 0.05) << name;
            }
        }
        // With an index, lastkeyframelocation is its last position: a keyframe tag of the file.
        if (c.video) {
            const auto& positions = entries["keyframes"]["filepositions"];
            ASSERT_FALSE(positions.empty());
            EXPECT_EQ(entries["lastkeyframelocation"], positions.back());
        } else {
            EXPECT_FALSE(entries.contains("lastkeyframelocation"));
        }
    }
}

TEST_F(EntriesTest, LayoutOfANewFile) {
    InjectOptions options = Full();
    options.lastSecond = true;
    options.extraData = "note";
    options.report = true;
    options.reportFormat = DocumentFormat::Json;
    const std::string out = dir.Path("out.flv");
    // From a file without metadata (the classic run's output has its own), and from one with.
    const std::string bare = dir.Write("bare.flv", test::AudioVideo().bytes.str());
    for (const std::string& in : {bare, kData + "avc_aac_320x180.flv"}) {
        SCOPED_TRACE(in);
        ASSERT_TRUE(InjectMetaData(in, out, options));
        const Json entries = Dumped(out);
        std::vector<std::string> names;
        for (const auto& [name, value] : entries.items()) names.push_back(name);
        ASSERT_GE(names.size(), 11u);
        std::vector<std::string> expected = {"hasMetadata",
                                             "hasVideo",
                                             "hasAudio",
                                             "hasKeyframes",
                                             "duration",
                                             "lasttimestamp",
                                             "lastkeyframetimestamp",
                                             "videocodecid",
                                             "audiocodecid",
                                             "audiodelay",
                                             "canSeekToEnd",
                                             "width",
                                             "height",
                                             "videodatarate",
                                             "audiodatarate",
                                             "framerate",
                                             "audiosamplerate",
                                             "audiosamplesize",
                                             "stereo",
                                             "creationdate",
                                             "metadatacreator",
                                             "metadatadate",
                                             "xtradata",
                                             "keyframes",
                                             "lastkeyframelocation",
                                             "filesize",
                                             "videosize",
                                             "audiosize",
                                             "datasize"};
        // The JSON report holds every entry written, with the values the file holds.
        const Json report = Json::parse(ReadWholeFile(dir.Path("out.json")));
        std::map<std::string, Json> reported, written;
        for (const auto& [name, value] : report.items()) reported[name] = value;
        for (const auto& [name, value] : entries.items()) written[name] = value;
        written.erase("encoder");  // ffmpeg's, kept: not written by this run
        EXPECT_EQ(reported, written);
        if (in == bare) {
            EXPECT_EQ(names, expected);
        } else {
            // ffmpeg's entries first, in its order, then the ones it lacks in the order above.
            const std::vector<std::string> own(names.begin(), names.begin() + 11);
            EXPECT_EQ(own,
                      (std::vector<std::string>{"duration", "width", "height", "videodatarate", "framerate",
                                                "videocodecid", "audiodatarate", "audiosamplerate",
                                                "audiosamplesize", "stereo", "audiocodecid"}));
            EXPECT_EQ(names.size(), expected.size() + 1);  // and its "encoder"
        }
    }
}

// A run on its own output changes no byte (the clock is the same): entries keep their places
// and the index is rebuilt where it stood. On every file of tests/data, golden outputs included.
TEST_F(EntriesTest, ASecondRunChangesNoByte) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(ZAVRIN_TEST_DATA))
        if (entry.path().extension() == ".flv") files.push_back(entry.path().string());
    ASSERT_GE(files.size(), 30u);
    for (const std::string& file : files) {
        for (const int variant : {0, 1, 2}) {
            SCOPED_TRACE(file + " variant " + std::to_string(variant));
            InjectOptions options = Full(variant > 0);
            options.lastSecond = variant == 2;
            if (variant == 2) options.extraData = "again";
            const std::string once = dir.Path("once.flv"), twice = dir.Path("twice.flv");
            ASSERT_TRUE(InjectMetaData(file, once, options));
            ASSERT_TRUE(InjectMetaData(once, twice, options));
            EXPECT_EQ(ReadWholeFile(twice), ReadWholeFile(once));
        }
    }
}

// The classic set on its own output: the same values, but the index moves after the sizes (as
// it always has); so the legacy interface keeps its bytes.
TEST_F(EntriesTest, TheClassicSetMovesARebuiltIndex) {
    InjectOptions options;
    options.keyframeIndex = true;
    const std::string once = dir.Path("once.flv"), twice = dir.Path("twice.flv");
    ASSERT_TRUE(InjectMetaData(kData + "v_h264_320x240.flv", once, options));
    ASSERT_TRUE(InjectMetaData(once, twice, options));
    const Json first = Dumped(once), second = Dumped(twice);
    EXPECT_EQ(first.size(), second.size());
    for (const auto& [name, value] : first.items()) {
        if (name == "keyframes") continue;  // its positions move with it
        EXPECT_EQ(second[name], value) << name;
    }
    EXPECT_EQ(second.items().begin().key(), first.items().begin().key());
    std::vector<std::string> names;
    for (const auto& [name, value] : second.items()) names.push_back(name);
    EXPECT_EQ(names.back(), "keyframes");
}

TEST_F(EntriesTest, SoundEntriesGoWithTheSound) {
    // Stored by another tool for a file that has no audio (any more).
    test::Bytes members;
    members.AmfName("audiosamplerate").AmfNumber(44100);
    members.AmfName("stereo").U8(1).U8(1);
    members.AmfName("audiosamplesize").AmfNumber(16);
    const std::string in = dir.Write("in.flv", test::TagList()
                                                   .Script(0, test::Event("onMetaData", test::Mixed(members)))
                                                   .Video(0, test::KeyFrame())
                                                   .Video(40, test::InterFrame())
                                                   .bytes.str());
    const std::string out = dir.Path("out.flv");
    ASSERT_TRUE(InjectMetaData(in, out, Full(false)));
    const Json entries = Dumped(out);
    for (const char* name : {"audiosamplerate", "audiosamplesize", "stereo"})
        EXPECT_FALSE(entries.contains(name)) << name;
    EXPECT_EQ(entries["hasAudio"], false);
    EXPECT_EQ(entries["hasKeyframes"], false);
    EXPECT_FALSE(entries.contains("keyframes"));
    EXPECT_FALSE(entries.contains("lastkeyframelocation"));
    // Two pictures 40 ms apart: 25 a second, over 80 ms.
    EXPECT_EQ(entries["framerate"], 25);
}

// HEVC states its rate in the SPS's VUI, here 30000/1001, whatever the tags' times say; the
// sound of an enhanced Opus stream comes from its identification header, of AAC from its
// AudioSpecificConfig.
TEST_F(EntriesTest, RatesTheSequenceHeadersState) {
    const test::Bytes sps = test::Bytes::Hex(
        "4201010408000003009e0800000300001e90041053e5cb2b35c995e02dc080800100000303e90000753008");
    test::Bytes record = test::Bytes::Hex("0101600000009000000000003ff000fcfdf8f800000f 01 A1 0001");
    record.U16BE(static_cast<uint16_t>(sps.size())).Append(sps);
    const auto classic = [](uint8_t flags, uint8_t packetType, const test::Bytes& data) {
        return test::Bytes().U8(flags).U8(packetType).U24BE(0).Append(data);
    };
    const auto ex = [](uint8_t first, const char* fourcc, const test::Bytes& data) {
        return test::Bytes().U8(first).Raw(fourcc).Append(data);
    };
    const test::Bytes opusHead =
        test::Bytes().Raw("OpusHead").Append(test::Bytes::Hex("01 02 3801 80BB0000 0000 00"));
    const test::Bytes frame = test::Bytes::Hex("00000002 2601");
    const struct {
        const char* name;
        test::TagList tags;
        double sampleRate;
        bool stereo;
    } cases[] = {
        {"classic HEVC with AAC",
         test::TagList()
             .Video(0, classic(0x1C, 0, record))
             .Audio(0, test::Bytes::Hex("AF 00 121056e500"))
             .Video(0, classic(0x1C, 1, frame))
             .Audio(0, test::Bytes::Hex("AF 01 2110"))
             .Video(40, classic(0x2C, 1, frame))
             .Video(80, classic(0x2C, 1, frame)),
         44100, true},
        {"hvc1 with Opus",
         test::TagList()
             .Video(0, ex(0x90, "hvc1", record))
             .Audio(0, ex(0x90, "Opus", opusHead))
             .Video(0, ex(0x91, "hvc1", test::Bytes::Hex("000000").Append(frame)))
             .Audio(0, ex(0x91, "Opus", test::Bytes::Hex("fcb4065a")))
             .Video(40, ex(0xA3, "hvc1", frame))
             .Video(80, ex(0xA3, "hvc1", frame)),
         48000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.Write("in.flv", c.tags.bytes.str()), out = dir.Path("out.flv");
        ASSERT_TRUE(InjectMetaData(in, out, Full()));
        const Json entries = Dumped(out);
        EXPECT_EQ(entries["framerate"], 29.97);
        EXPECT_EQ(entries["width"], 64);
        EXPECT_EQ(entries["audiosamplerate"], c.sampleRate);
        EXPECT_EQ(entries["audiosamplesize"], 16);
        EXPECT_EQ(entries["stereo"], c.stereo);
    }
}

TEST(NominalFrameRate, NamesMeasuredRates) {
    const struct {
        double measured, named;
    } cases[] = {
        {25.0, 25},     {25.01, 25},      {24.97, 24.97},
        {29.97, 29.97}, {29.968, 29.97},  {30000.0 / 1001, 29.97},
        {30.012, 30},   {23.976, 23.976}, {24000.0 / 1001, 23.976},
        {59.94, 59.94}, {60.02, 60},      {12.5, 12.5},
        {7.3333, 7.33}, {0, 0},           {-1, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(NominalFrameRate(c.measured), c.named) << c.measured;
}

}  // namespace
}  // namespace zavrin
