#include "core/ReadLease.h"

#include <gtest/gtest.h>

#include "support/LinuxOnly.h"

// Windows has no leases: a file another program has open for writing is refused by the share mode
// the input is opened with instead (tested with the Windows layer).
#ifdef _WIN32
namespace zavrin {
namespace {
ZAVRIN_LINUX_ONLY_TEST(ReadLease, RefusedWhileTheFileIsOpenForWriting, "leases (F_SETLEASE)")
ZAVRIN_LINUX_ONLY_TEST(ReadLease, AWriterBreaksItAndIsLetThroughAtOnce, "leases (F_SETLEASE)")
ZAVRIN_LINUX_ONLY_TEST(ReadLease, PlainIoSignalCountsAsABreak, "leases (F_SETLEASE) and SIGIO")
}  // namespace
}  // namespace zavrin
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/ScratchDir.h"

namespace zavrin {
namespace {

// Opens the file for writing in another process without waiting for a lease to be given up:
// 0 when the open succeeded, 1 when a lease held it back (the break is then under way).
int OpenForWritingElsewhere(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ReadLease, RefusedWhileTheFileIsOpenForWriting) {
    test::ScratchDir dir;
    const std::string path = dir.Write("file", "bytes");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const int writer = open(path.c_str(), O_WRONLY);  // this process's own writer counts too
    ASSERT_GE(writer, 0);
    ReadLease lease;
    EXPECT_EQ(lease.Take(reader), ReadLease::Outcome::BeingWritten);
    EXPECT_FALSE(lease.Held());
    close(writer);
    EXPECT_EQ(lease.Take(reader), ReadLease::Outcome::Held);
    EXPECT_TRUE(lease.Intact());
    close(reader);
}

// A writer's open breaks the lease, which the handler gives up at once: the next open for writing
// goes through without waiting, and the lease stays broken after the writer has gone.
TEST(ReadLease, AWriterBreaksItAndIsLetThroughAtOnce) {
    test::ScratchDir dir;
    const std::string path = dir.Write("file", "bytes");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ReadLease lease;
    ASSERT_EQ(lease.Take(reader), ReadLease::Outcome::Held);
    EXPECT_EQ(OpenForWritingElsewhere(path), 1);
    // The break's signal has come by the time waitpid returns.
    EXPECT_EQ(OpenForWritingElsewhere(path), 0);
    EXPECT_FALSE(lease.Intact());
    lease.Release();
    EXPECT_FALSE(lease.Held());
    // Given up, a new lease on the same open file is granted again.
    EXPECT_EQ(lease.Take(reader), ReadLease::Outcome::Held);
    EXPECT_TRUE(lease.Intact());
    lease.Release();
    EXPECT_EQ(OpenForWritingElsewhere(path), 0);
    close(reader);
}

// The system sends plain SIGIO when it cannot queue the lease's own signal: every lease held then
// counts as broken, and the process is not ended by it.
TEST(ReadLease, PlainIoSignalCountsAsABreak) {
    test::ScratchDir dir;
    const std::string path = dir.Write("file", "bytes");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ReadLease lease;
    ASSERT_EQ(lease.Take(reader), ReadLease::Outcome::Held);
    raise(SIGIO);
    EXPECT_FALSE(lease.Intact());
    close(reader);
}

}  // namespace
}  // namespace zavrin
#endif
