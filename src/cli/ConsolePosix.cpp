// The standard streams on Linux.
#include <fcntl.h>
#include <unistd.h>

#include "cli/Console.h"

namespace zavrin {

namespace {

// Returns true when fd was closed (and is now taken by /dev/null).
bool OccupyIfClosed(int fd) {
    if (fcntl(fd, F_GETFD) != -1) return false;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
    return true;
}

}  // namespace

StandardStreams PrepareStandardStreams() {
    StandardStreams streams;
    OccupyIfClosed(0);
    streams.outputClosed = OccupyIfClosed(1);
    OccupyIfClosed(2);
    streams.inputIsTerminal = isatty(0) == 1;
    streams.outputIsTerminal = isatty(1) == 1;
    streams.errorIsTerminal = isatty(2) == 1;
    return streams;
}

}  // namespace zavrin
