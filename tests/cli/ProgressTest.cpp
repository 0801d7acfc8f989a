// The progress line fits the terminal it is drawn on.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pty.h>
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <cstdlib>

#include "cli/Progress.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

TEST(ProgressLine, FitsTheWidthDroppingTheLeastTellingPartsFirst) {
    const uint64_t gib = 1ull << 30;
    const std::string full = "zavrin: 3/20 files, 1.0 GiB of 4.0 GiB, 512.0 MiB/s, 0:06 left";
    // 1 GiB in 2.0 s gives 512 MiB/s, and the 3 GiB left at that rate take 6 s. With no width
    // passed, the text comes back whole.
    EXPECT_EQ(ProgressMeter::Text(3, 20, gib, 4 * gib, 2.0), full);
    // One column more than the text is the narrowest width that still keeps every part.
    EXPECT_EQ(ProgressMeter::Text(3, 20, gib, 4 * gib, 2.0, full.size() + 1), full);
    const struct {
        size_t width;
        std::string text;
    } cases[] = {
        {full.size(), "zavrin: 3/20 files, 1.0 GiB of 4.0 GiB, 0:06 left"},
        {48, "3/20 files, 1.0 GiB of 4.0 GiB, 0:06 left"},
        {40, "3/20 files, 1.0 GiB of 4.0 GiB"},
        {20, "3/20 files"},
        {8, "3/20 fi"},
        {1, ""},
    };
    // The speed goes first, then the program name, the time left and the byte counts; at width 8
    // even the file count is cut, to 7 characters.
    for (const auto& c : cases) {
        const std::string text = ProgressMeter::Text(3, 20, gib, 4 * gib, 2.0, c.width);
        EXPECT_EQ(text, c.text) << c.width;
        EXPECT_LT(text.size(), c.width) << "the last column stays free, so the cursor never wraps";
    }
}

#ifndef _WIN32
TEST(ProgressLine, WidthOfATerminalElseColumnsElseEighty) {
    int master = -1, slave = -1;
    winsize size{};
    // 37, 55 and 80 all differ, so each result shows which source it came from.
    size.ws_col = 37;
    size.ws_row = 10;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const char* saved = std::getenv("COLUMNS");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string before = saved ? saved : "";
    setenv("COLUMNS", "55", 1);
    EXPECT_EQ(ProgressMeter::TerminalWidth(slave), 37u);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe has no window size, so COLUMNS decides.
    EXPECT_EQ(ProgressMeter::TerminalWidth(pipeFds[1]), 55u);
    setenv("COLUMNS", "wide", 1);
    EXPECT_EQ(ProgressMeter::TerminalWidth(pipeFds[1]), 80u);
    unsetenv("COLUMNS");
    EXPECT_EQ(ProgressMeter::TerminalWidth(pipeFds[1]), 80u);
    // If COLUMNS was unset before, the unsetenv above already restored that.
    if (saved) setenv("COLUMNS", before.c_str(), 1);
    for (const int fd : {master, slave, pipeFds[0], pipeFds[1]}) close(fd);
}
#else
ZAVRIN_LINUX_ONLY_TEST(ProgressLine, WidthOfATerminalElseColumnsElseEighty, "a pseudo-terminal (openpty)")
#endif

}  // namespace
}  // namespace zavrin::test
