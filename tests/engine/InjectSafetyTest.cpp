// What a run promises about the files around it: nothing is replaced unless the whole run
// succeeds, a changed input is never overwritten with what was read before the change, names the
// tool derives are never followed through symbolic links, and an interrupted run leaves no
// temporary behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#ifndef _WIN32
#include <linux/magic.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/vfs.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#endif
#ifndef _WIN32
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"
#include "support/LinuxOnly.h"

namespace zavrin {
namespace {

using test::InterFrame;
using test::KeyFrame;
using test::PcmAudio;
using test::ReadWholeFile;
using test::TagList;
using test::WalkFlv;

TagList Clip() {
    return TagList()
        .Audio(0, PcmAudio(40))
        .Video(0, KeyFrame())
        .Audio(40, PcmAudio(40))
        .Video(40, InterFrame())
        .Video(80, KeyFrame());
}

class InjectSafetyTest : public test::PipelineTest {
  protected:
    void TearDown() override {
        SetBeforeCommitHook(nullptr);
        SetReservedHook(nullptr);
        PipelineTest::TearDown();
    }
    std::string Input(const std::string& name = "in.flv") { return dir.Write(name, Clip().bytes.str()); }
    bool Run(const std::string& in, const std::string& out, bool report = false, bool derived = false) {
        return static_cast<bool>(
            InjectMetaData(in, out, {.report = report, .keyframeIndex = true, .outputDerived = derived}));
    }
    bool NoTemporaries() const {
        for (const std::string& name : dir.Names())
            if (name.find(".tmp-") != std::string::npos) return false;
        return true;
    }
};

// A report that cannot be written fails the run before anything is replaced: an in-place input
// keeps every byte, and a separate output is never created.
TEST_F(InjectSafetyTest, ReportThatCannotBeWrittenLeavesEveryFileAsItWas) {
    struct Case {
        const char* what;
        std::string inName, outName;
        std::function<void()> block;  // makes the report's name unusable
    };
    const std::vector<Case> cases = {
        {"report name is a directory, in place", "clip.flv", "", [&] {
             std::filesystem::create_directory(dir.Path("clip.xml"));
         }},
        {"report name is a directory, new output", "clip.flv", "new.flv", [&] {
             std::filesystem::create_directory(dir.Path("new.xml"));
         }},
        // A name without extension at the name limit: the report's name is four bytes longer.
        {"report name too long", std::string(255, 'l'), "", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = Input(c.inName);
        const std::string out = c.outName.empty() ? in : dir.Path(c.outName);
        c.block();
        const std::string before = ReadWholeFile(in);
        EXPECT_FALSE(Run(in, out, true));
        EXPECT_EQ(ReadWholeFile(in), before);
        if (out != in) {
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        EXPECT_TRUE(NoTemporaries());
    }
}

// The input is checked once the new files are complete, right before they are put in place.
#ifndef _WIN32
TEST_F(InjectSafetyTest, InputChangedDuringTheRunIsLeftAsItIsNow) {
    struct Case {
        const char* what;
        bool inPlace;
        std::function<void(const std::string& in)> change;
    };
    const std::vector<Case> cases = {
        {"appended to, in place", true, [](const std::string& in) {
             std::ofstream(in, std::ios::binary | std::ios::app) << std::string(100, '\x01');
         }},
        {"appended to, new output", false, [](const std::string& in) {
             std::ofstream(in, std::ios::binary | std::ios::app) << std::string(100, '\x01');
         }},
        {"rewritten at the same size", true, [](const std::string& in) {
             std::string bytes = ReadWholeFile(in);
             bytes.back() ^= 1;
             timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
             clock_gettime(CLOCK_REALTIME, &later[1]);
             later[1].tv_sec += 5;  // a modification time that surely differs from the first
             std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
             utimensat(AT_FDCWD, in.c_str(), later, 0);
         }},
        {"replaced by another file", true, [](const std::string& in) {
             const std::string other = in + ".other";
             std::ofstream(other, std::ios::binary) << ReadWholeFile(in);
             std::filesystem::rename(other, in);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = Input();
        const std::string out = c.inPlace ? in : dir.Path("out.flv");
        std::filesystem::remove(dir.Path("out.flv"));
        std::string changed;
        SetBeforeCommitHook([&] {
            c.change(in);
            changed = ReadWholeFile(in);
        });
        EXPECT_FALSE(Run(in, out, true));
        EXPECT_EQ(ReadWholeFile(in), changed);
        EXPECT_FALSE(std::filesystem::exists(dir.Path("out.flv")));
        EXPECT_FALSE(std::filesystem::exists(dir.Path("in.xml")));
        EXPECT_TRUE(NoTemporaries());
    }
    // Without a change, the same run succeeds.
    SetBeforeCommitHook(nullptr);
    EXPECT_TRUE(Run(Input(), dir.Path("out.flv"), true));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectSafetyTest, InputChangedDuringTheRunIsLeftAsItIsNow,
                         "a writer changing the input during an in-place run (Windows's share mode refuses"
                         " it)")
#endif

// A symbolic link where the tool puts a name of its own is refused, the link and what it points
// at untouched; a name the user typed is followed as before.
TEST_F(InjectSafetyTest, DerivedNamesAreNeverFollowedThroughLinks) {
    ZAVRIN_LINUX_ONLY("symbolic links (Wine makes none; the Windows layer's test tries junctions)");
    const std::string victim = dir.Write("victim.txt", "keep me\n");
    const std::string in = Input();
    const std::string before = ReadWholeFile(in);

    // The report name as a link, to a file and dangling.
    std::filesystem::create_symlink(victim, dir.Path("out.xml"));
    EXPECT_FALSE(Run(in, dir.Path("out.flv"), true));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("out.flv")));
    std::filesystem::remove(dir.Path("out.xml"));
    std::filesystem::create_symlink(dir.Path("nowhere.txt"), dir.Path("out.xml"));
    EXPECT_FALSE(Run(in, dir.Path("out.flv"), true));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("nowhere.txt")));
    std::filesystem::remove(dir.Path("out.xml"));

    // The dump's name is the tool's own too.
    std::filesystem::create_symlink(victim, dir.Path("in.xml"));
    EXPECT_FALSE(DumpMetaData(in, dir.Path("in.xml")));
    std::filesystem::remove(dir.Path("in.xml"));

    // An output name the tool derived (a directory run) as a link.
    std::filesystem::create_symlink(victim, dir.Path("derived.flv"));
    EXPECT_FALSE(Run(in, dir.Path("derived.flv"), false, true));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("derived.flv")));

    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
    EXPECT_EQ(ReadWholeFile(in), before);
    EXPECT_TRUE(NoTemporaries());

    // A typed output name that is a link writes the file it names.
    const std::string typed = dir.Path("typed.flv");
    std::filesystem::create_symlink(dir.Path("target.flv"), typed);
    EXPECT_TRUE(Run(in, typed));
    EXPECT_TRUE(std::filesystem::is_symlink(typed));
    EXPECT_TRUE(WalkFlv(ReadWholeFile(dir.Path("target.flv"))).complete);
}

// A signal that ends the program while its files are complete but not yet in place removes the
// temporaries and ends the process as that signal does.
#ifndef _WIN32
TEST_F(InjectSafetyTest, InterruptedRunLeavesNoTemporary) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string in = Input();
        const std::string before = ReadWholeFile(in);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            signal(sig, SIG_DFL);
            InstallSignalCleanup();
            SetBeforeCommitHook([&] {
                // Both temporaries exist now: tell the parent, then wait for its signal.
                if (write(ready[1], "r", 1) != 1) _exit(3);
                for (;;) pause();
            });
            Run(in, in, true);
            _exit(2);  // only reached when the hook never ran
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_FALSE(NoTemporaries());  // the files exist while the run waits
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_TRUE(NoTemporaries());
        EXPECT_EQ(ReadWholeFile(in), before);
        EXPECT_FALSE(std::filesystem::exists(dir.Path("in.xml")));
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectSafetyTest, InterruptedRunLeavesNoTemporary,
                         "fork and POSIX signals (the Windows layer's test sends a console Ctrl+C)")
#endif

// An in-place run gives the rewritten file the attributes of the one it replaces, the report
// beside it too when that replaces one.
#ifndef _WIN32
TEST_F(InjectSafetyTest, InPlaceRunKeepsTheFilesExtendedAttributes) {
    const std::string in = Input();
    const std::string report = dir.Write("in.xml", "old report");
    for (const std::string& name : {in, report})
        if (setxattr(name.c_str(), "user.origin", "camera 2", 8, 0) != 0)
            GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    const RunResult run = InjectMetaData(in, in, {.report = true});
    ASSERT_TRUE(run) << run.cause;
    EXPECT_TRUE(run.warnings.empty());
    EXPECT_NE(ReadWholeFile(in).find("metadatacreator"), std::string::npos);
    EXPECT_NE(ReadWholeFile(report), "old report");
    for (const std::string& name : {in, report}) {
        char value[16] = {};
        EXPECT_EQ(getxattr(name.c_str(), "user.origin", value, sizeof value), 8) << name;
        EXPECT_STREQ(value, "camera 2");
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectSafetyTest, InPlaceRunKeepsTheFilesExtendedAttributes, "extended attributes")
#endif

#ifndef _WIN32
// An FLV file of about `bytes`: small tags for its first megabytes, then video tags of 16 MiB
// whose payloads are written (dense) or left as holes of the file (sparse).
void WriteLargeInput(const std::string& path, uint64_t bytes, bool sparse) {
    test::TagList head;
    for (uint32_t ms = 0; ms < 1200; ms += 40)
        head.Audio(ms, PcmAudio(40)).Video(ms, test::Bytes().Fill(40000, 0x22));
    std::string data = head.bytes.str();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    const uint32_t payload = (16u << 20) - 1;
    const std::string filled(payload, '\x22');
    uint64_t at = data.size();
    for (uint32_t ms = 1200; at < bytes; ms += 40) {
        const uint8_t header[11] = {
            9, 0xFF, 0xFF, 0xFF, 0, static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)};
        ASSERT_EQ(pwrite(fd, header, 11, static_cast<off_t>(at)), 11);
        if (!sparse) {
            ASSERT_EQ(pwrite(fd, filled.data(), payload, static_cast<off_t>(at + 11)), payload);
        }
        at += 11 + uint64_t{payload};
        const uint32_t size = 11 + payload;
        const uint8_t after[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        ASSERT_EQ(pwrite(fd, after, 4, static_cast<off_t>(at)), 4);
        at += 4;
    }
    close(fd);
}
#endif

// The pages a large input's output is given ahead of the writing (in memory) follow what the
// input holds: all of a real file, no more than the blocks of a sparse one, nothing for one that
// is no FLV file.
#ifndef _WIN32
TEST_F(InjectSafetyTest, OutputPagesGivenAheadFollowTheBlocksTheInputHolds) {
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
    test::ScratchDir shm("/dev/shm");
    std::optional<uint64_t> occupied;
    SetReservedHook([&](uint64_t bytes) { occupied = bytes; });
    // The input's size and its blocks' bytes to the most the temporary may occupy, and the least.
    using Bound = std::function<uint64_t(uint64_t size, uint64_t blocks)>;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool runs;
        Bound most, least;
    };
    const auto none = [](uint64_t, uint64_t) { return uint64_t{0}; };
    const std::vector<Case> cases = {
        {"dense", [](const std::string& path) { WriteLargeInput(path, 40u << 20, false); }, true,
         [](uint64_t size, uint64_t) { return size + (2u << 20); },
         [](uint64_t size, uint64_t) { return size; }},
        {"sparse", [](const std::string& path) { WriteLargeInput(path, 200u << 20, true); }, true,
         [](uint64_t, uint64_t blocks) { return blocks + (1u << 20) + (64u << 10); }, none},
        {"zeros",
         [](const std::string& path) {
             std::filesystem::resize_file(std::filesystem::path(path), 64u << 20);
         },
         false, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = shm.Path(std::string(c.what) + ".flv");
        { std::ofstream create(in); }
        c.make(in);
        struct stat st {};
        ASSERT_EQ(stat(in.c_str(), &st), 0);
        ASSERT_GE(st.st_size, 32 << 20);
        occupied.reset();
        EXPECT_EQ(static_cast<bool>(InjectMetaData(in, shm.Path("out.flv"))), c.runs);
        ASSERT_TRUE(occupied.has_value());
        const uint64_t size = static_cast<uint64_t>(st.st_size),
                       blocks = static_cast<uint64_t>(st.st_blocks) * 512;
        EXPECT_LE(*occupied, c.most(size, blocks));
        EXPECT_GE(*occupied, c.least(size, blocks));
        std::filesystem::remove(in);
        std::filesystem::remove(shm.Path("out.flv"));
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectSafetyTest, OutputPagesGivenAheadFollowTheBlocksTheInputHolds,
                         "tmpfs at /dev/shm and sparse files")
#endif

}  // namespace
}  // namespace zavrin
