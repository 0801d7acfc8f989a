// The terminal's width for the progress line, on Linux.
#include <sys/ioctl.h>

#include "cli/Progress.h"

namespace zavrin {

size_t ProgressMeter::TerminalWidth(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return ColumnsVariable();
}

}  // namespace zavrin
