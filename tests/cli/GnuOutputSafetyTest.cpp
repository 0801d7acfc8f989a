// Where the outputs of a run go and how they are made durable: directories under -o (and under a
// directory FILE rewritten in place) reached without following links and held while the files
// are written, the legacy directory mode's output directory held for the run, syncs and
// --no-sync, and a warning for an attribute that could not be kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliTestSupport.h"
#include "cli/Driver.h"
#include "cli/GnuDriver.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

struct InProcessRun {
    int code = -1;
    std::string out, err;
};

// The GNU interface run in this process, one file at a time, so that the seams reach it.
InProcessRun RunHere(std::vector<std::string> args) {
    args.insert(args.begin(), {"-j", "1"});
    std::ostringstream out, err;
    GnuEnvironment env;
    InProcessRun run;
    run.code = RunGnuDriver(args, out, err, env);
    run.out = out.str();
    run.err = err.str();
    StatErr::ResetForTests();
    return run;
}

bool AnyTemporaryUnder(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
}

class GnuOutputSafetyTest : public testing::Test {
  protected:
    void TearDown() override { SetSyncHook(nullptr); }
    ScratchDir dir;
};

// A directory on the way to an output swapped for a link to another directory after it was
// opened, while the output is written (the file's sync is the seam): the file fails with the
// link named, and nothing lands in, or is removed from, the link's target.
TEST_F(GnuOutputSafetyTest, DirectorySwappedForALinkWhileTheOutputIsWrittenIsRefused) {
    ZAVRIN_LINUX_ONLY("directory symbolic links swapped in (Wine makes none)");
    struct Case {
        std::vector<std::string> args;
        std::string swapped;  // the directory swapped for a link
        std::string cause;
    };
    const std::string link = "Symbolic link refused: " + dir.Path("out/sub");
    const std::vector<Case> cases = {
        {{"-r", "-k", dir.Path("in"), "-o", dir.Path("out")}, "out/sub", link},
        {{"--dump", "-r", dir.Path("in"), "-o", dir.Path("out")}, "out/sub", link},
        // In place the input's name no longer leads to the file read, which is seen first.
        {{"-r", "-k", dir.Path("in")},
         "in/sub",
         "File changed while it was read: " + dir.Path("in/sub/a.flv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        for (const auto& entry : fs::directory_iterator(dir.Path(""))) fs::remove_all(entry.path());
        fs::create_directories(dir.Path("in/sub"));
        fs::create_directories(dir.Path("out/sub"));
        fs::create_directory(dir.Path("www"));
        CopySample(dir.Path("in/sub/a.flv"));
        for (const char* name : {"www/a.flv", "www/a.xml"}) dir.Write(name, "the site's own");
        const std::string swapped = dir.Path(c.swapped);
        bool done = false;
        SetSyncHook([&](int) {
            if (std::exchange(done, true)) return;
            fs::rename(swapped, swapped + "-moved");
            fs::create_directory_symlink(dir.Path("www"), swapped);
        });
        const InProcessRun run = RunHere(c.args);
        EXPECT_TRUE(done);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zavrin: " + dir.Path("in/sub/a.flv") + ": " + c.cause + "\n");
        EXPECT_EQ(ReadWholeFile(dir.Path("www/a.flv")), "the site's own");
        EXPECT_EQ(ReadWholeFile(dir.Path("www/a.xml")), "the site's own");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("www")), fs::directory_iterator()), 2);
        EXPECT_FALSE(AnyTemporaryUnder(dir.Path("")));
        SetSyncHook(nullptr);
        // Swapped before the run, the link is refused when the directory is opened.
        if (c.swapped == "out/sub") {
            const InProcessRun again = RunHere(c.args);
            EXPECT_EQ(again.code, 1);
            EXPECT_EQ(again.err,
                      "zavrin: " + dir.Path("in/sub/a.flv") + ": Symbolic link refused: " + swapped + "\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("www")), fs::directory_iterator()), 2);
        }
    }
}

// The legacy directory mode opens its output directory once, as named: when the name is made to
// lead elsewhere after the first file, the others still go where the first went.
TEST_F(GnuOutputSafetyTest, LegacyDirectoryRunKeepsWritingIntoTheDirectoryItOpened) {
    ZAVRIN_LINUX_ONLY("directory symbolic links swapped in (Wine makes none)");
    fs::create_directories(dir.Path("in"));
    fs::create_directories(dir.Path("out"));
    fs::create_directory(dir.Path("www"));
    for (const char* name : {"in/a.flv", "in/b.flv"}) CopySample(dir.Path(name));
    bool swapped = false;
    SetSyncHook([&](int fd) {
        struct stat st {};
        if (swapped || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
        swapped = true;  // after the first file is in place
        fs::rename(dir.Path("out"), dir.Path("out-moved"));
        fs::create_directory_symlink(dir.Path("www"), dir.Path("out"));
    });
    const EngineCalls engine{[](const std::string& in, const std::string& out, const InjectOptions& options) {
                                 return InjectMetaData(in, out, options);
                             },
                             [](const std::string& in, const std::string& xml, IProgressDisplay*) {
                                 return DumpMetaData(in, xml);
                             }};
    std::ostringstream out, err;
    EXPECT_EQ(RunDriver({dir.Path("in"), dir.Path("out"), "/s"}, out, err, engine), 0) << err.str();
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(fs::is_empty(dir.Path("www")));
    EXPECT_TRUE(fs::exists(dir.Path("out-moved/a.flv")) && fs::exists(dir.Path("out-moved/b.flv")));
    StatErr::ResetForTests();
}

// Every output and report is synced before its rename and its directory after it (the report's
// and the FLV file's each); --no-sync syncs nothing.
TEST_F(GnuOutputSafetyTest, OutputsAndTheirDirectoryAreSyncedUnlessNoSync) {
    CopySample(dir.Path("in.flv"));
    struct stat directory {};
    ASSERT_EQ(stat(dir.Path("").c_str(), &directory), 0);
    std::vector<std::string> synced;  // "file" or "directory" for each sync, in order
    SetSyncHook([&](int fd) {
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_ino, directory.st_ino);
            synced.push_back("directory");
        } else {
            synced.push_back("file");
        }
    });
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> synced;
    };
#ifdef _WIN32
    // Windows cannot sync a directory: the files alone are.
    const std::vector<std::string> one = {"file"};
    const std::vector<std::string> two = {"file", "file"};
#else
    const std::vector<std::string> one = {"file", "directory"};
    const std::vector<std::string> two = {"file", "file", "directory", "directory"};
#endif
    const std::vector<Case> cases = {
        {{"-k", dir.Path("in.flv"), "-o", dir.Path("new.flv")}, one},
        {{"-x", dir.Path("in.flv"), "-o", dir.Path("new.flv")}, two},  // the report made after the FLV file
        {{"-k", dir.Path("new.flv")}, one},                            // in place
        {{"--dump", dir.Path("in.flv"), "-o", dir.Path("dump.xml")}, one},
        {{"--no-sync", "-x", dir.Path("in.flv"), "-o", dir.Path("scratch.flv")}, {}},
        {{"--no-sync", "--dump", dir.Path("in.flv"), "-o", dir.Path("dump.xml")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        synced.clear();
        const InProcessRun run = RunHere(c.args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(synced, c.synced);
    }
    EXPECT_TRUE(fs::exists(dir.Path("scratch.flv")) && fs::exists(dir.Path("scratch.xml")));
}

// An attribute the user may not set (a security attribute, for anyone but the administrator) is
// not kept, which the run says in a warning; the file is rewritten all the same.
#ifndef _WIN32
TEST_F(GnuOutputSafetyTest, AttributeThatCannotBeKeptIsAWarning) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the attribute and run as another user";
    fs::permissions(dir.Path(""), fs::perms(0755));
    fs::create_directory(dir.Path("user"));
    CopySample(dir.Path("user/a.flv"));
    if (setxattr(dir.Path("user/a.flv").c_str(), "security.zavrin", "x", 1, 0) != 0)
        GTEST_SKIP() << "no security attributes here: " << std::strerror(errno);
    for (const char* name : {"user", "user/a.flv"}) ASSERT_EQ(chown(dir.Path(name).c_str(), 65534, 65534), 0);
    RunSettings settings = InDirectory(dir.Path("user"));
    settings.runAs = 65534;
    settings.program = dir.Path("zavrin");  // where that user can reach it
    fs::copy_file(ZAVRIN_BINARY, settings.program);
    fs::permissions(settings.program, fs::perms(0755));
    const ProgramRun run = RunZavrin({"-k", "a.flv"}, settings);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "a.flv -> a.flv\n");
    EXPECT_EQ(
        run.err,
        "zavrin: warning: a.flv: extended attribute security.zavrin not kept: Operation not permitted\n");
    EXPECT_NE(ReadWholeFile(dir.Path("user/a.flv")).find("metadatacreator"), std::string::npos);
    EXPECT_EQ(RunZavrin({"-q", "-k", "a.flv"}, settings).err, "");
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(GnuOutputSafetyTest, AttributeThatCannotBeKeptIsAWarning,
                         "extended attributes and another user")
#endif

}  // namespace
}  // namespace zavrin::test
