// Many copies of the program at once over one directory, as xargs -P and GNU parallel run it:
// every file must come out exactly as a run of one process after the other leaves it, every
// failure must stay that file's own, and no temporary may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/CliTestSupport.h"
#include "support/ScratchDir.h"
#include "support/ByteBuilder.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFileCount = 200;

bool HaveProgram(const std::string& name) {
    RunSettings settings;
    settings.program = "/bin/sh";
    return RunZavrin({"-c", "command -v " + name}, settings).exitCode == 0;
}

// A Sorenson H.263 picture header whose size code picks one of the fixed sizes (2 to 6).
Bytes H263Payload(uint8_t frameFlags, int sizeCode, int extra) {
    Bytes p;
    p.U8(frameFlags).U8(0x00).U8(0x00).U8(0x80);
    p.U8(static_cast<uint8_t>((sizeCode >> 1) & 3)).U8(static_cast<uint8_t>((sizeCode & 1) << 7));
    p.Fill(static_cast<size_t>(4 + extra), static_cast<uint8_t>(extra));
    return p;
}

// File i: a few PCM audio and H.263 video tags whose counts, times, sizes and keyframe spacing
// depend on i, so that a mixed-up output shows; some carry a cue point or an earlier onMetaData
// with an entry of another program.
std::string GeneratedFlv(int i) {
    Bytes b;
    b.FlvHeader(0x05).U32BE(0);
    auto tag = [&b](uint8_t type, uint32_t time, const Bytes& payload) {
        b.FlvTag(type, time, payload).U32BE(static_cast<uint32_t>(11 + payload.size()));
    };
    if (i % 4 == 0) {
        Bytes meta;
        meta.AmfString("onMetaData").U8(8).U32BE(2);
        meta.AmfName("duration").AmfNumber(99);
        meta.AmfName("encoder").AmfString("rig " + std::to_string(i));
        meta.AmfEnd();
        tag(18, 0, meta);
    }
    const int frames = 3 + i % 11;
    const int step = 33 + i % 9;
    for (int k = 0; k < frames; ++k) {
        const uint32_t time = static_cast<uint32_t>(k * step);
        Bytes audio;
        audio.U8(0x3F).Fill(static_cast<size_t>(16 + (i * 7 + k * 13) % 200), static_cast<uint8_t>(k));
        tag(8, time, audio);
        const bool key = k % (1 + i % 5) == 0;
        tag(9, time + 5, H263Payload(key ? 0x12 : 0x22, 2 + i % 5, (i + k) % 17));
        if (i % 6 == 1 && k == frames / 2) {
            Bytes cue;
            cue.AmfString("onCuePoint").U8(3).AmfName("name").AmfString("cue" + std::to_string(i)).AmfEnd();
            tag(18, time, cue);
        }
    }
    return b.str();
}

// Names with blanks, quotes, a leading dash and a capital extension, which a careless pipeline
// would split, unquote or take as options; every twenty-fifth file is no FLV file at all.
std::string FileName(int i) {
    const std::string number = std::to_string(1000 + i).substr(1);
    switch (i % 10) {
        case 1:
            return "clip " + number + ".flv";
        case 2:
            return "it's \"" + number + "\".flv";
        case 3:
            return "-dash" + number + ".flv";
        case 4:
            return "upper" + number + ".FLV";
        default:
            return "c" + number + ".flv";
    }
}

bool Broken(int i) {
    return i % 25 == 24;
}

std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    return files;
}

std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ParallelRunsTest : public testing::Test {
  protected:
    // The inputs and the reference, made once per process on first use, so that a skipped test
    // costs nothing.
    static void MakeReference() {
        if (inputs) return;
        inputs = new ScratchDir;
        sequential = new ScratchDir;
        for (int i = 0; i < kFileCount; ++i) {
            const std::string content = Broken(i) ? "not an FLV file " + std::to_string(i) : GeneratedFlv(i);
            inputs->Write(FileName(i), content);
            sequential->Write(FileName(i), content);
        }
        // The reference: one process after the other, each rewriting its file in place.
        for (int i = 0; i < kFileCount; ++i) {
            const ProgramRun run =
                RunZavrin({"./" + FileName(i), "/k", "/s"}, InDirectory(sequential->Path("")));
            sequentialDigits[run.out] += 1;
        }
    }
    static void TearDownTestSuite() {
        delete inputs;
        delete sequential;
        inputs = sequential = nullptr;
    }

    // Copies the inputs into a fresh directory, runs command there with $ZAVRIN set, and
    // checks every file against the sequential run.
    ProgramRun RunOverCopy(const std::string& command) {
        MakeReference();
        for (const auto& entry : fs::directory_iterator(inputs->Path("")))
            fs::copy_file(entry.path(), work.Path(entry.path().filename().string()),
                          fs::copy_options::overwrite_existing);
        RunSettings settings = InDirectory(work.Path(""));
        settings.program = "/bin/sh";
        // parallel keeps its state under $HOME; the test's own home may not be writable.
        const std::string script = "HOME=" + ShellQuoted(home.Path("")) +
                                   " ZAVRIN=" + ShellQuoted(ZAVRIN_BINARY) + "; export HOME ZAVRIN; " +
                                   command;
        return RunZavrin({"-c", script}, settings);
    }

    // Against the legacy run one file after the other, or the files of reference.
    void ExpectSameFilesAsSequential(const ScratchDir* reference = nullptr) {
        const auto expected = Contents((reference ? reference : sequential)->Path(""));
        const auto actual = Contents(work.Path(""));
        ASSERT_EQ(actual.size(), expected.size()) << "a file is missing or a temporary was left";
        for (const auto& [name, content] : expected) {
            const auto found = actual.find(name);
            ASSERT_NE(found, actual.end()) << name;
            EXPECT_EQ(WithoutRunDate(found->second), WithoutRunDate(content)) << name;
        }
    }

    static ScratchDir* inputs;
    static ScratchDir* sequential;
    static std::map<std::string, int> sequentialDigits;
    ScratchDir work;
    ScratchDir home;
};

ScratchDir* ParallelRunsTest::inputs = nullptr;
ScratchDir* ParallelRunsTest::sequential = nullptr;
std::map<std::string, int> ParallelRunsTest::sequentialDigits;

TEST_F(ParallelRunsTest, SequentialReferenceRewroteTheFlvFilesAndLeftTheOthers) {
    ZAVRIN_LINUX_ONLY("a POSIX shell and xargs");
    MakeReference();
    int broken = 0;
    for (int i = 0; i < kFileCount; ++i) broken += Broken(i);
    EXPECT_EQ(sequentialDigits, (std::map<std::string, int>{{"0\n", kFileCount - broken}, {"1\n", broken}}));
    for (int i = 0; i < kFileCount; ++i) {
        const std::string written = ReadWholeFile(sequential->Path(FileName(i)));
        const std::string input = ReadWholeFile(inputs->Path(FileName(i)));
        if (Broken(i)) {
            EXPECT_EQ(written, input) << FileName(i);
        } else {
            EXPECT_NE(written.find("onMetaData"), std::string::npos) << FileName(i);
            EXPECT_NE(written.find("keyframes"), std::string::npos) << FileName(i);
            EXPECT_NE(WithoutRunDate(written), input) << FileName(i);
        }
    }
}

TEST_F(ParallelRunsTest, XargsWithFourProcessesWritesWhatOneAfterTheOtherWrites) {
    ZAVRIN_LINUX_ONLY("a POSIX shell and xargs");
    if (!HaveProgram("xargs")) GTEST_SKIP() << "xargs is not installed";
    const ProgramRun run =
        RunOverCopy("find . -type f -iname '*.flv' -print0 | xargs -0 -P 4 -I{} \"$ZAVRIN\" {} /k /s");
    // xargs ends with 123 when any of its commands failed: here the files that are no FLV.
    EXPECT_EQ(run.exitCode, 123);
    EXPECT_EQ(run.err, "");
    std::map<std::string, int> digits;
    for (size_t at = 0; at < run.out.size(); at += 2) digits[run.out.substr(at, 2)] += 1;
    EXPECT_EQ(digits, sequentialDigits);
    ExpectSameFilesAsSequential();
}

TEST_F(ParallelRunsTest, GnuParallelWithFourJobsWritesWhatOneAfterTheOtherWrites) {
    ZAVRIN_LINUX_ONLY("a POSIX shell and GNU parallel");
    if (!HaveProgram("parallel")) GTEST_SKIP() << "GNU parallel is not installed";
    const ProgramRun run = RunOverCopy(
        "find . -type f -iname '*.flv' -print0 | parallel --will-cite -0 -j 4 \"$ZAVRIN\" {} /k /s");
    // GNU parallel ends with the number of jobs that failed.
    EXPECT_EQ(run.exitCode, sequentialDigits["1\n"]);
    EXPECT_EQ(run.err, "");
    std::map<std::string, int> digits;
    for (size_t at = 0; at < run.out.size(); at += 2) digits[run.out.substr(at, 2)] += 1;
    EXPECT_EQ(digits, sequentialDigits);
    ExpectSameFilesAsSequential();
}

// The README's command for a whole library, once the program has its GNU options: batches of 64
// names per process, four processes at once, going on past the files that fail.
TEST_F(ParallelRunsTest, XargsBatchesOfTheGnuFormWriteWhatOneAfterTheOtherWrites) {
    ZAVRIN_LINUX_ONLY("a POSIX shell and xargs");
    if (!HaveProgram("xargs")) GTEST_SKIP() << "xargs is not installed";
    if (RunZavrin({"--version"}).exitCode != 0) GTEST_SKIP() << "this build has no GNU options";
    const ProgramRun run = RunOverCopy(
        "find . -type f -iname '*.flv' -print0 | xargs -0 -P 4 -n 64 \"$ZAVRIN\" -q --keep-going -j 1 -k");
    EXPECT_EQ(run.exitCode, 123);
    EXPECT_EQ(run.out, "");
    // The GNU interface writes its own set of entries: the reference is one GNU process taking
    // the files one after the other.
    ScratchDir reference;
    for (const auto& entry : fs::directory_iterator(inputs->Path("")))
        fs::copy_file(entry.path(), reference.Path(entry.path().filename().string()));
    RunSettings settings = InDirectory(reference.Path(""));
    settings.program = "/bin/sh";
    RunZavrin({"-c", ShellQuoted(ZAVRIN_BINARY) + " -q -j 1 -k -- *"}, settings);
    ExpectSameFilesAsSequential(&reference);
    // And the legacy set is what the legacy runs wrote.
    const ProgramRun classic = RunOverCopy(
        "find . -type f -iname '*.flv' -print0 | xargs -0 -P 4 -n 64 \"$ZAVRIN\" -q -j 1 -k "
        "--entries=classic");
    EXPECT_EQ(classic.exitCode, 123);
    ExpectSameFilesAsSequential();
}

}  // namespace
}  // namespace zavrin::test
