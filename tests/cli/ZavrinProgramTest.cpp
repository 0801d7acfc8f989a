// Runs the built program: exact standard output, standard error (a cause for each failure) and the
// exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/CliTestSupport.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

// What the pipeline always writes into the metadata, so its presence shows a real rewrite.
const std::string kCreatorText = "Korvanel Zavrin 2";

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

void ExpectRun(const ProgramRun& run, int code, const std::string& out, const std::string& err = "") {
    EXPECT_EQ(run.exitCode, code);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
}

TEST(ZavrinProgramTest, ClassificationAndResultLines) {
    ScratchDir cwd;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err = "";  // silent runs say nothing there
    };
    const std::string failed = kBanner + "An error occured.\n";
    const std::string noName = "zavrin: no file named; try 'zavrin --help'\n";
    const auto missing = [](const std::string& name) { return "zavrin: " + name + ": No such file or directory\n"; };
    const std::vector<Case> cases = {
        {{}, 2, kBanner + kUsage, noName},
        {{"/s"}, 2, "2\n"},
        {{"/s", "/x"}, 2, "2\n"},
        {{"/x"}, 2, kBanner + kUsage, noName},
        {{"a.flv", "b.flv", "c.flv"}, 2, kBanner + kUsage,
         "zavrin: 3 names given, one or two expected; try 'zavrin --help'\n"},
        {{"/S", "/eHello"}, 2, "2\n"},  // an option, so no name at all
        // Names that look like options; none of these files exists, so the pipeline fails.
        {{"/xk"}, 1, failed, missing("/xk")},
        {{"/s", "/S1"}, 1, "1\n"},
        {{"/?", "/s"}, 1, "1\n"},
        {{"missing.flv", "/X", "/K", "/L", "/E"}, 1, failed, missing("missing.flv")},
        {{"missing.flv", "/v"}, 1, failed, missing("missing.flv")},
#ifdef _WIN32
        // On Windows "/e" never begins a path: the option, and so no name at all.
        {{"/s", "/etc/zavrin-no-such-file.flv"}, 2, "2\n"},
#else
        // An absolute path that begins with "/e", in a directory that exists, is a name.
        {{"/s", "/etc/zavrin-no-such-file.flv"}, 1, "1\n"},
#endif
        {{"--", "/s"}, 1, failed, missing("/s")},
        {{"/s", "--", "/x"}, 1, "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ExpectRun(RunZavrin(c.args, InDirectory(cwd.Path(""))), c.code, c.out, c.err);
    }
    EXPECT_TRUE(cwd.Names().empty());
}

TEST(ZavrinProgramTest, SingleFileWritesTheOutputAndTheReport) {
    ScratchDir dir;
    const std::string in = dir.Path("in.flv");
    CopySample(in);
    const std::string original = ReadWholeFile(in);

    ExpectRun(RunZavrin({"in.flv", "out.flv", "/x", "/k", "/eHello"}, InDirectory(dir.Path(""))), 0,
              kBanner + "Completed.\n");
    EXPECT_EQ(ReadWholeFile(in), original);
    const std::string written = ReadWholeFile(dir.Path("out.flv"));
    EXPECT_EQ(written.substr(0, 3), "FLV");
    EXPECT_TRUE(Contains(written, kCreatorText));
    EXPECT_TRUE(Contains(written, "Hello"));
    EXPECT_TRUE(Contains(ReadWholeFile(dir.Path("out.xml")), "<metadatacreator>"));

    ExpectRun(RunZavrin({"/s", "out.flv", "again.flv"}, InDirectory(dir.Path(""))), 0, "0\n");
}

TEST(ZavrinProgramTest, InPlaceRewriteKeepsPermissionBits) {
    ZAVRIN_LINUX_ONLY("POSIX permission bits");
    ScratchDir dir;
    const std::string file = dir.Path("movie.flv");
    CopySample(file);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    ExpectRun(RunZavrin({file}), 0, kBanner + "Completed.\n");
    EXPECT_TRUE(Contains(ReadWholeFile(file), kCreatorText));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"movie.flv"}));
}

// A file size limit below the output's size makes the write fail part-way: the input must stay
// as it was and no partial or temporary file may remain.
TEST(ZavrinProgramTest, InPlaceRewriteThatFailsLeavesTheInputUntouched) {
    ZAVRIN_LINUX_ONLY("a file-size limit (RLIMIT_FSIZE)");
    ScratchDir dir;
    fs::create_directory(dir.Path("batch"));
    for (const char* name : {"single.flv", "batch/a.flv", "batch/b.flv"}) CopySample(dir.Path(name));
    const std::string original = ReadWholeFile(SampleFlvPath());
    RunSettings limited = InDirectory(dir.Path(""));
    limited.fileSizeLimit = 4096;

    ExpectRun(RunZavrin({"single.flv"}, limited), 1, kBanner + "An error occured.\n",
              "zavrin: single.flv: cannot write single.flv: File too large\n");
    ExpectRun(RunZavrin({"batch"}, limited), 1, kBanner + "An error occured. " + dir.Path("batch/a.flv") + "\n",
              "zavrin: " + dir.Path("batch/a.flv") + ": cannot write " + dir.Path("batch/a.flv") +
                  ": File too large\n");

    EXPECT_EQ(dir.Names(), (std::set<std::string>{"single.flv", "batch"}));
    std::set<std::string> batch;
    for (const auto& entry : fs::directory_iterator(dir.Path("batch")))
        batch.insert(entry.path().filename().string());
    EXPECT_EQ(batch, (std::set<std::string>{"a.flv", "b.flv"}));
    for (const char* name : {"single.flv", "batch/a.flv", "batch/b.flv"})
        EXPECT_EQ(ReadWholeFile(dir.Path(name)), original) << name;
}

// A result line that cannot be written fails the run, which still does its work.
TEST(ZavrinProgramTest, LostResultLineFailsTheRun) {
    ZAVRIN_LINUX_ONLY("/dev/full and a closed standard output");
    ScratchDir dir;
    CopySample(dir.Path("a.flv"));
    RunSettings full = InDirectory(dir.Path(""));
    full.standardOutput = "/dev/full";
    ExpectRun(RunZavrin({"a.flv", "b.flv"}, full), 1, "");
    EXPECT_TRUE(Contains(ReadWholeFile(dir.Path("b.flv")), kCreatorText));

    RunSettings closed = InDirectory(dir.Path(""));
    closed.closeStandardOutput = true;
    ExpectRun(RunZavrin({"a.flv", "c.flv", "/s"}, closed), 1, "");
    // The output file did not take the place of standard output.
    EXPECT_TRUE(Contains(ReadWholeFile(dir.Path("c.flv")), kCreatorText));
    EXPECT_EQ(ReadWholeFile(dir.Path("c.flv")).substr(0, 3), "FLV");
}

// One payload length raised by 7 in the middle of a real file makes the reading land inside the
// next tag: the program must refuse the file rather than write its tags merged into nonsense. In
// place or to another name, nothing is written and the input stays as it was.
TEST(ZavrinProgramTest, DamagedTagStreamIsRefusedWithNothingWritten) {
    ScratchDir dir;
    std::string damaged = ReadWholeFile(SampleFlvPath());
    // Records from byte 9 on: previous-tag size u32, type, payload length u24 BE, ...
    const auto length = [&](size_t record) {
        const auto* p = reinterpret_cast<const uint8_t*>(damaged.data()) + record + 5;
        return static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
    };
    size_t record = 9;
    for (int i = 0; i < 40; ++i) record += 15 + length(record);
    ASSERT_LT(record + 15 + length(record) + 15, damaged.size());
    const size_t raised = length(record) + 7;
    damaged[record + 6] = static_cast<char>(raised >> 8);
    damaged[record + 7] = static_cast<char>(raised);
    ASSERT_EQ(length(record), raised);
    dir.Write("in.flv", damaged);

    const std::string cause = "zavrin: in.flv: Tag stream out of step at file offset 0x0000139F.\n";
    ExpectRun(RunZavrin({"in.flv", "out.flv", "/x"}, InDirectory(dir.Path(""))), 1,
              kBanner + "An error occured.\n", cause);
    ExpectRun(RunZavrin({"in.flv"}, InDirectory(dir.Path(""))), 1, kBanner + "An error occured.\n", cause);
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.flv"}));
    EXPECT_EQ(ReadWholeFile(dir.Path("in.flv")), damaged);

    // The same file undamaged goes through.
    CopySample(dir.Path("in.flv"));
    ExpectRun(RunZavrin({"in.flv", "out.flv"}, InDirectory(dir.Path(""))), 0, kBanner + "Completed.\n");
}

class ZavrinDirectoryTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(in);
        fs::create_directory(out);
        for (const char* name : {"b.flv", "a.flv", "C.FLV", ".hidden.flv", "x.flv.bak"})
            CopySample(in + "/" + name);
        dir.Write("in/notes.txt", "text");
        fs::create_directory(in + "/clips.flv");
#ifndef _WIN32
        ASSERT_EQ(mkfifo((in + "/pipe.flv").c_str(), 0600), 0);
#endif
    }

    std::set<std::string> Entries(const std::string& path) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDir dir;
    const std::string in = dir.Path("in");
    const std::string out = dir.Path("out");
#ifdef _WIN32
    // No FIFO on Windows.
    const std::set<std::string> inputs = {"b.flv",     "a.flv",     "C.FLV",    ".hidden.flv",
                                          "x.flv.bak", "notes.txt", "clips.flv"};
#else
    const std::set<std::string> inputs = {"b.flv",     "a.flv",     "C.FLV",     ".hidden.flv",
                                          "x.flv.bak", "notes.txt", "clips.flv", "pipe.flv"};
#endif
};

TEST_F(ZavrinDirectoryTest, ProcessesFlvFilesInByteOrder) {
    // Relative names are made absolute against the working directory.
    const ProgramRun run = RunZavrin({"in", "./out/", "/k"}, InDirectory(dir.Path("")));
    std::string expected = kBanner;
    for (const char* name : {".hidden.flv", "C.FLV", "a.flv", "b.flv"})
        expected += "Completed. " + out + kDirectorySeparator + name + "\n";
    ExpectRun(run, 0, expected);
    EXPECT_EQ(Entries(out), (std::set<std::string>{".hidden.flv", "C.FLV", "a.flv", "b.flv"}));
    EXPECT_TRUE(Contains(ReadWholeFile(out + "/C.FLV"), kCreatorText));
    EXPECT_EQ(Entries(in), inputs);
    EXPECT_EQ(ReadWholeFile(in + "/a.flv"), ReadWholeFile(SampleFlvPath()));
}

TEST_F(ZavrinDirectoryTest, StopsAtTheFirstFailureLeavingLaterFilesUntouched) {
    dir.Write("in/a.flv", "this is no FLV file");  // third in byte order
    ExpectRun(RunZavrin({in, out, "/s"}), 1, "0\n0\n1\n");
    EXPECT_EQ(Entries(out), (std::set<std::string>{".hidden.flv", "C.FLV"}));

    // In place: the files before the failure are rewritten, the failing one and the rest not.
    ExpectRun(RunZavrin({in}), 1,
              kBanner + "Completed. " + in + kDirectorySeparator + ".hidden.flv\nCompleted. " + in +
                  kDirectorySeparator + "C.FLV\nAn error occured. " + in + kDirectorySeparator + "a.flv\n",
              "zavrin: " + in + kDirectorySeparator + "a.flv: Not a FLV file.\n");
    EXPECT_EQ(ReadWholeFile(in + "/a.flv"), "this is no FLV file");
    EXPECT_EQ(ReadWholeFile(in + "/b.flv"), ReadWholeFile(SampleFlvPath()));
    EXPECT_TRUE(Contains(ReadWholeFile(in + "/C.FLV"), kCreatorText));
    EXPECT_EQ(Entries(in), inputs);
}

TEST_F(ZavrinDirectoryTest, MissingOutputDirectory) {
    const std::string message =
        "directory does not exist : " + dir.Path("missing") + kDirectorySeparator + "\n";
    const std::string cause =
        "zavrin: " + dir.Path("missing") + kDirectorySeparator + ": No such file or directory\n";
    ExpectRun(RunZavrin({"in", "out/../missing"}, InDirectory(dir.Path(""))), 3, kBanner + message, cause);
    ExpectRun(RunZavrin({"in", "missing", "/v"}, InDirectory(dir.Path(""))), 3, kBanner + message,
              "zavrin: warning: missing: an output directory has no effect with /v (the XML files go beside the "
              "inputs)\n" +
                  cause);
    ExpectRun(RunZavrin({"/s", "in", "missing"}, InDirectory(dir.Path(""))), 3, "3\n");
    EXPECT_TRUE(Entries(out).empty());
    EXPECT_EQ(Entries(in), inputs);
}

TEST_F(ZavrinDirectoryTest, DumpWritesXmlBesideTheInputs) {
    ExpectRun(RunZavrin({in, out, "/v"}), 0, kBanner + "Completed.\nCompleted.\nCompleted.\nCompleted.\n",
              "zavrin: warning: " + out +
                  ": an output directory has no effect with /v (the XML files go beside the inputs)\n");
    EXPECT_TRUE(Entries(out).empty());
    std::set<std::string> expected = inputs;
    expected.insert({".hidden.xml", "C.xml", "a.xml", "b.xml"});
    EXPECT_EQ(Entries(in), expected);
    EXPECT_TRUE(Contains(ReadWholeFile(in + "/a.xml"), "<root>"));
}

// Whoever can write into a directory that a run processes cannot make the run write elsewhere:
// links among the inputs are skipped, and a link where the run puts a name of its own fails that
// file with the link and what it points at untouched.
TEST_F(ZavrinDirectoryTest, PlantedSymbolicLinksRedirectNothing) {
    ZAVRIN_LINUX_ONLY("symbolic links (Wine makes none)");
    const std::string victim = dir.Write("victim.txt", "keep me\n");
    fs::create_symlink(victim, in + "/linked.flv");
    ExpectRun(RunZavrin({in, "/s"}), 0, "0\n0\n0\n0\n");
    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");

    for (const char* option : {"/v", "/x"}) {
        SCOPED_TRACE(option);
        fs::create_symlink(victim, in + "/a.xml");
        fs::create_symlink(dir.Path("created.txt"), in + "/b.xml");
        ExpectRun(RunZavrin({in, option, "/s"}), 1, "0\n0\n1\n");
        EXPECT_TRUE(fs::is_symlink(in + "/a.xml"));
        EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
        EXPECT_FALSE(fs::exists(dir.Path("created.txt")));
        fs::remove(in + "/a.xml");
        fs::remove(in + "/b.xml");
    }

    // An output name in the output directory that is a link.
    fs::create_symlink(victim, out + "/a.flv");
    ExpectRun(RunZavrin({in, out, "/s"}), 1, "0\n0\n1\n");
    EXPECT_TRUE(fs::is_symlink(out + "/a.flv"));
    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
}

// clip.flv and clip.FLV both lead to clip.xml: the second fails instead of replacing the first's.
TEST_F(ZavrinDirectoryTest, TwoInputsOfOneXmlNameFailTheLaterOne) {
    ZAVRIN_LINUX_ONLY("names that differ in case alone (Windows folds case)");
    CopySample(in + "/a.FLV");
    ExpectRun(RunZavrin({in, out, "/x", "/s"}), 1, "0\n0\n0\n1\n");
    EXPECT_TRUE(fs::exists(out + "/a.FLV"));
    EXPECT_FALSE(fs::exists(out + "/a.flv"));
    EXPECT_TRUE(Contains(ReadWholeFile(out + "/a.xml"), "<root>"));
}

TEST(ZavrinProgramDirectoryTest, EmptyAndUnreadableDirectories) {
    ScratchDir dir;
    fs::create_directory(dir.Path("empty"));
    dir.Write("empty/readme.txt", "text");
    ExpectRun(RunZavrin({dir.Path("empty")}), 0, kBanner);
    ExpectRun(RunZavrin({dir.Path("empty"), "/s"}), 0, "");

#ifndef _WIN32
    // A directory that cannot be listed is a failure, not an empty success. Root reads every
    // directory, so then the program runs as an unprivileged user.
    fs::create_directory(dir.Path("locked"));
    CopySample(dir.Path("locked/a.flv"));
    fs::permissions(dir.Path(""), fs::perms(0755));
    fs::permissions(dir.Path("locked"), fs::perms(0333));
    RunSettings settings;
    if (geteuid() == 0) {
        // The build tree may sit where that user cannot go (a clone under /root, say): it runs
        // a copy of the program from the scratch directory, which it can reach.
        settings.runAs = 65534;
        settings.program = dir.Path("zavrin");
        fs::copy_file(ZAVRIN_BINARY, settings.program);
        fs::permissions(settings.program, fs::perms(0755));
    }
    ExpectRun(RunZavrin({dir.Path("locked"), "/x"}, settings), 1,
              kBanner + "An error occured. " + dir.Path("locked") + "/\n",
              "zavrin: " + dir.Path("locked") + "/: Permission denied\n");
    fs::permissions(dir.Path("locked"), fs::perms(0755));
#endif
}

}  // namespace
}  // namespace zavrin::test
