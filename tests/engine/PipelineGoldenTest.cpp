// Whole runs of the pipeline and the dump over small real files, compared byte for byte with
// expected files under tests/data/golden, and read back by independent readers (ffprobe,
// xmllint).
//
// The inputs are 0.6-second clips made with ffmpeg from synthetic sources (64x48 Sorenson H.263
// at 10 fps, keyframe every third frame; MP3 at 11,025 Hz mono): in_av (audio and video, no
// metadata), in_a (audio only), in_v (video only), in_avmeta (the encoder's own onMetaData),
// in_avkf (an onMetaData holding a keyframe index) and in_avtwo (in_avmeta with a second
// onMetaData tag at 300 ms, holding duration 42 and note "second").
//
// ZAVRIN_UPDATE_GOLDEN=1 rewrites the expected files instead of comparing; read the difference
// (tests/data/golden/README.md says how) before committing them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "amf/oAmfNumber.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

using test::CommandOutput;
using test::HaveProgram;
using test::ReadWholeFile;

const std::string kGolden = std::string(ZAVRIN_TEST_DATA) + "/golden/";

// A text with markup characters, a CDATA end, and a byte that is not UTF-8.
const std::string kExtraText = "caf\xC3\xA9 & <b> ]]> \xFF end";

struct GoldenRun {
    const char* input;    // in_<input>.flv
    const char* options;  // part of the expected files' names
    bool lastSecond, keyframes, extra;
};

// Every run writes the report too; /x does not change the FLV file.
const GoldenRun kRuns[] = {
    {"av", "none", false, false, false},    {"av", "k", false, true, false},
    {"av", "l", true, false, false},        {"av", "kl", true, true, false},
    {"av", "e", false, false, true},        {"a", "none", false, false, false},
    {"a", "kl", true, true, false},         {"v", "none", false, false, false},
    {"v", "kl", true, true, false},         {"avmeta", "none", false, false, false},
    {"avmeta", "kl", true, true, false},    {"avmeta", "e", false, false, true},
    {"avkf", "none", false, false, false},  {"avkf", "k", false, true, false},
    {"avtwo", "none", false, false, false},
};
const char* const kInputs[] = {"av", "a", "v", "avmeta", "avkf", "avtwo"};

bool UpdateGolden() {
    const char* value = std::getenv("ZAVRIN_UPDATE_GOLDEN");
    return value && std::string(value) == "1";
}

// Compares a produced file with its expected file, or rewrites the expected file on request.
void CheckGolden(const std::string& produced, const std::string& expectedName) {
    const std::string actual = ReadWholeFile(produced);
    const std::string path = kGolden + expectedName;
    if (UpdateGolden()) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    const std::string expected = ReadWholeFile(path);
    if (actual == expected) return;
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    ADD_FAILURE() << expectedName << ": " << actual.size() << " bytes, expected " << expected.size()
                  << "; first difference at byte " << at;
}

class PipelineGolden : public test::PipelineTest {
  protected:
    // Runs the pipeline with the report; the outputs are <name>.flv and <name>.xml in the scratch
    // directory.
    std::string Inject(const GoldenRun& run) {
        const std::string out = dir.Path(std::string(run.input) + "_" + run.options + ".flv");
        EXPECT_TRUE(InjectMetaData(kGolden + "in_" + run.input + ".flv", out, {.report = true, .lastSecond = run.lastSecond, .keyframeIndex = run.keyframes, .extraData = run.extra ? std::optional<std::string>(kExtraText) : std::nullopt}));
        return out;
    }
};

TEST_F(PipelineGolden, OutputsAndReportsMatchTheExpectedFiles) {
    for (const GoldenRun& run : kRuns) {
        const std::string name = std::string(run.input) + "_" + run.options;
        SCOPED_TRACE(name);
        const std::string out = Inject(run);
        CheckGolden(out, name + ".flv");
        CheckGolden(dir.Path(name + ".xml"), name + ".xml");
    }
}

TEST_F(PipelineGolden, DumpsMatchTheExpectedFiles) {
    for (const char* input : kInputs) {
        SCOPED_TRACE(input);
        const std::string xml = dir.Path(std::string(input) + ".dump.xml");
        ASSERT_TRUE(DumpMetaData(kGolden + "in_" + input + ".flv", xml));
        CheckGolden(xml, std::string("dump_") + input + ".xml");
    }
    // The dump of a file the pipeline wrote with the index.
    const std::string out = Inject(kRuns[3]);
    ASSERT_TRUE(DumpMetaData(out, dir.Path("av_kl.dump.xml")));
    CheckGolden(dir.Path("av_kl.dump.xml"), "dump_av_kl.xml");
}

TEST_F(PipelineGolden, EveryXmlOutputIsWellFormed) {
    ZAVRIN_REQUIRE_XMLLINT();
    for (const GoldenRun& run : kRuns) {
        const std::string out = Inject(run);
        const std::string report = out.substr(0, out.size() - 4) + ".xml";
        EXPECT_EQ(test::XmllintErrors(report), "") << report;
        const std::string dump = dir.Path("dump.xml");
        ASSERT_TRUE(DumpMetaData(out, dump));
        EXPECT_EQ(test::XmllintErrors(dump), "") << run.input << " " << run.options;
    }
}

double MetaNumber(const std::string& path, const char* name) {
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    auto* number = dynamic_cast<oAmfNumber*>(meta->FindValue(name));
    return number ? number->Value.Value : std::nan("");
}

// ffprobe reads every output without complaint and finds the picture size and the duration the
// entries state.
TEST_F(PipelineGolden, FfprobeAgreesWithTheEntries) {
    if (!HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is not on PATH; the independent reading of the outputs needs it";
    for (const GoldenRun& run : kRuns) {
        const std::string out = Inject(run);
        SCOPED_TRACE(out);
        const std::string errors = CommandOutput("ffprobe -v error -i '" + out + "' 2>&1 >/dev/null");
        EXPECT_EQ(errors, "");
        const std::string json = CommandOutput(
            "ffprobe -v error -show_entries format=duration:stream=codec_type,width,height -of json '" + out +
            "' 2>/dev/null");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(json, m, std::regex("\"duration\": \"([0-9.]+)\""))) << json;
        // ffprobe takes the format duration from onMetaData when it can decode the tag (on these
        // clips without a tag it reports the last timestamp, 52 ms less), so agreement also shows
        // that it reads the tag. The tolerance, one video frame, allows for a reader that measures
        // to the last packet instead.
        EXPECT_NEAR(std::stod(m[1]), MetaNumber(out, "duration"), 0.1) << json;
        const bool video = std::regex_search(json, m, std::regex("\"width\": ([0-9]+)"));
        if (video) {
            EXPECT_EQ(std::stod(m[1]), MetaNumber(out, "width"));
            ASSERT_TRUE(std::regex_search(json, m, std::regex("\"height\": ([0-9]+)"))) << json;
            EXPECT_EQ(std::stod(m[1]), MetaNumber(out, "height"));
        } else {
            EXPECT_EQ(std::string(run.input), "a") << json;
        }
    }
}

// flvmeta's check finds no error (warnings, such as its own idea of the data rates, are allowed)
// in any golden output, nor in the outputs of the H.264 clips, whose index starts with the
// sequence header and leaves out the end of sequence.
TEST_F(PipelineGolden, FlvmetaFindsNoErrors) {
    if (!HaveProgram("flvmeta"))
        GTEST_SKIP() << "flvmeta is not on PATH; the independent check of the outputs needs it";
    std::vector<std::string> outputs;
    for (const GoldenRun& run : kRuns) outputs.push_back(Inject(run));
    const std::string data = ZAVRIN_TEST_DATA;
    for (const char* clip : {"avc_638x358_24fps", "avc_350x202_25fps", "avc_330x186_30fps",
                             "avc_interlaced_25fps", "avc_aac_320x180", "v_h264_320x240"}) {
        for (const bool lastSecond : {false, true}) {
            const std::string out = dir.Path(std::string(clip) + (lastSecond ? "_kl.flv" : "_k.flv"));
            EXPECT_TRUE(InjectMetaData(data + "/" + clip + ".flv", out, {.lastSecond = lastSecond, .keyframeIndex = true}));
            outputs.push_back(out);
        }
    }
    for (const std::string& out : outputs) {
        SCOPED_TRACE(out);
        // At the error level only errors are listed, then the count line.
        const std::string report =
            CommandOutput("flvmeta --check --level=error '" + out + "' 2>&1; echo status $?");
        EXPECT_EQ(report, "0 error(s), 0 warning(s)\nstatus 0\n");
    }
}

}  // namespace
}  // namespace zavrin
