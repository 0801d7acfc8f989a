// What an in-place run does when other processes are at the same file: one that has it open for
// writing keeps it (the run is refused, or fails when the writer comes during the run), another
// run that replaced it first keeps its result, and a file moved over it meanwhile stays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "engine/InjectMetaData.h"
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

std::string ClipBytes() {
    return TagList()
        .Audio(0, PcmAudio(40))
        .Video(0, KeyFrame())
        .Audio(40, PcmAudio(40))
        .Video(80, InterFrame())
        .bytes.str();
}

#ifndef _WIN32
// Runs body in a child process and returns its exit status (-1 when it did not exit). The child
// leaves by _exit, so that nothing of this process's state is taken apart twice.
int InChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Opens the file for writing in another process, appends bytes (none: opened and closed only).
int WriteFromAnotherProcess(const std::string& path, const std::string& bytes) {
    return InChild([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return 1;
        const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return close(fd) == 0 && written ? 0 : 2;
    });
}
#endif

class InjectRacesTest : public test::PipelineTest {
  protected:
    std::string Input() { return dir.Write("in.flv", ClipBytes()); }
    std::set<std::string> Names() const { return dir.Names(); }
};

// A recorder that has the file open keeps writing into it: an in-place run is refused before it
// reads anything, while a run that writes another file reads it as it is.
#ifndef _WIN32
TEST_F(InjectRacesTest, FileOpenForWritingIsNotReplaced) {
    const std::string in = Input();
    const std::string before = ReadWholeFile(in);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(in.c_str(), O_WRONLY | O_APPEND);
        char byte = 'r';
        if (fd < 0 || write(ready[1], &byte, 1) != 1) _exit(1);
        _exit(read(release[0], &byte, 1) >= 0 ? 0 : 1);  // holds the file until the pipe closes
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    const RunResult inPlace = InjectMetaData(in, in, {.report = true});
    EXPECT_FALSE(inPlace);
    EXPECT_EQ(inPlace.cause, "File is being written: " + in);
    EXPECT_EQ(ReadWholeFile(in), before);
    EXPECT_EQ(Names(), std::set<std::string>{"in.flv"});

    EXPECT_TRUE(InjectMetaData(in, dir.Path("out.flv")));
    EXPECT_TRUE(WalkFlv(ReadWholeFile(dir.Path("out.flv"))).complete);

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectRacesTest, FileOpenForWritingIsNotReplaced,
                         "a writer in a forked process (the Windows layer's test opens one with CreateFileW)")
#endif

// A writer that opens the file while the run reads it breaks the lease: the run fails, the file
// holds what the writer made of it and nothing of the run is left. Merely opening it counts, which
// no comparison of size and time could see.
#ifndef _WIN32
TEST_F(InjectRacesTest, WriterOpeningTheFileDuringTheRunKeepsIt) {
    for (const std::string appended : {"more bytes", ""}) {
        SCOPED_TRACE("appended: \"" + appended + "\"");
        const std::string in = Input();
        std::string changed;
        SetBeforeCommitHook([&] {
            EXPECT_EQ(WriteFromAnotherProcess(in, appended), 0);
            changed = ReadWholeFile(in);
        });
        const RunResult run = InjectMetaData(in, in, {.report = true});
        EXPECT_FALSE(run);
        EXPECT_EQ(run.cause, "File is being written: " + in);
        EXPECT_EQ(changed, ClipBytes() + appended);
        EXPECT_EQ(ReadWholeFile(in), changed);
        EXPECT_EQ(Names(), std::set<std::string>{"in.flv"});
    }
    // With the writer gone, the next run leases the file again and replaces it.
    SetBeforeCommitHook(nullptr);
    EXPECT_TRUE(InjectMetaData(dir.Path("in.flv"), dir.Path("in.flv")));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectRacesTest, WriterOpeningTheFileDuringTheRunKeepsIt,
                         "a lease broken by a writer during the run (Windows refuses the writer)")
#endif

// Another in-place run on the same file that finishes between this run's checks and its rename:
// that run wins, this one fails with its cause, and the other's result stays.
#ifndef _WIN32
TEST_F(InjectRacesTest, OfTwoConcurrentRunsOneWinsAndTheOtherFails) {
    const std::string in = Input();
    const pid_t self = getpid();
    int other = -1;
    SetBeforeRenameHook([&] {
        if (getpid() != self) return;  // the other run, in its own process
        other = InChild([&] { return InjectMetaData(in, in, {.extraData = "the other run"}) ? 0 : 1; });
    });
    const RunResult run = InjectMetaData(in, in);
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(run);
    EXPECT_EQ(run.cause, "File changed while it was read: " + in);
    const std::string now = ReadWholeFile(in);
    EXPECT_NE(now.find("the other run"), std::string::npos);
    EXPECT_TRUE(WalkFlv(now).complete);
    EXPECT_EQ(Names(), std::set<std::string>{"in.flv"});
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectRacesTest, OfTwoConcurrentRunsOneWinsAndTheOtherFails, "fork")
#endif

// A file moved over the input between the checks and the rename stays there, and the report the
// run had already put in place is taken back.
TEST_F(InjectRacesTest, FileMovedOverTheInputMeanwhileStays) {
    ZAVRIN_LINUX_ONLY("a file renamed over the input during the run (Windows refuses it)");
    const std::string in = Input();
    const std::string oldReport = dir.Write("in.xml", "the old report\n");
    const std::string replacement = "another file's bytes";
    SetBeforeRenameHook([&] {
        std::filesystem::rename(dir.Write("b.flv", replacement), in);
    });
    const RunResult run = InjectMetaData(in, in, {.report = true});
    EXPECT_FALSE(run);
    EXPECT_EQ(run.cause, "File changed while it was read: " + in);
    EXPECT_EQ(ReadWholeFile(in), replacement);
    EXPECT_EQ(ReadWholeFile(oldReport), "the old report\n");
    EXPECT_EQ((Names()), (std::set<std::string>{"in.flv", "in.xml"}));
}

// Where no lease can be had (here: a user who does not own the file), the run goes on as it did
// before leases, guarded by the comparison of the input's identity alone.
#ifndef _WIN32
TEST_F(InjectRacesTest, WithoutALeaseTheRunGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chmod(dir.Dir().c_str(), 0711), 0);  // made for this process's user alone
    const std::string sub = dir.Path("shared");
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(chown(sub.c_str(), kNobody, kNobody), 0);
    const std::string in = dir.Write("shared/in.flv", ClipBytes());
    ASSERT_EQ(chmod(in.c_str(), 0666), 0);  // root's file, writable by all
    const int status = InChild([&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 3;
        return InjectMetaData(in, in) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    const std::string now = ReadWholeFile(in);
    EXPECT_TRUE(now != ClipBytes() && WalkFlv(now).complete) << "the input was not rewritten";
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(InjectRacesTest, WithoutALeaseTheRunGoesOn, "leases and another user")
#endif

}  // namespace
}  // namespace zavrin
