// The console's width for the progress line, on Windows.
#include <io.h>

#include "cli/Progress.h"
#include "core/PlatformWin32.h"

namespace zavrin {

size_t ProgressMeter::TerminalWidth(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return static_cast<size_t>(columns);
    }
    return ColumnsVariable();
}

}  // namespace zavrin
