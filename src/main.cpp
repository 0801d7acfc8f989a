// The zavrin executable: registers the object types and hands the arguments to the driver of the
// interface they are written for: the GNU one when the first argument begins with "-" and is not
// exactly "--", the legacy one otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/Driver.h"
#include "cli/GnuDriver.h"
#include "cli/Progress.h"
#include "core/Platform.h"
#include "core/sFactory.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"

namespace {

// A standard descriptor that is closed at start is taken by /dev/null: otherwise the first file
// the program opens would get its number, and the result lines would go into an output file.
// Returns true when it was closed.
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

int main(int argc, char** argv) {
    OccupyIfClosed(0);
    const bool outputClosed = OccupyIfClosed(1);
    OccupyIfClosed(2);
    zavrin::InstallSignalCleanup();
    zavrin::RegisterAllTypes();
    // The process ends after the runs: the last file's tags need not be taken apart one by one.
    // A slot of static storage is never taken apart either, and stays reachable.
    static zavrin::KeptFile lastFile;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (zavrin::UsesGnuInterface(args)) {
        zavrin::GnuEnvironment env;
        env.outputLost = outputClosed;
        env.errorIsTerminal = isatty(2) == 1;
        env.inputIsTerminal = isatty(0) == 1;
        env.outputIsTerminal = isatty(1) == 1;
        env.keepFile = &lastFile;
        return zavrin::RunGnuDriver(args, std::cout, std::cerr, env);
    }
    const zavrin::EngineCalls engine{
        [](const std::string& in, const std::string& out, const zavrin::InjectOptions& options) {
            zavrin::InjectOptions kept = options;
            kept.keepFile = &lastFile;
            return zavrin::InjectMetaData(in, out, kept);
        },
        zavrin::DumpMetaData};
    zavrin::ProgressMeter progress(2, isatty(2) == 1);
    return zavrin::RunDriver(args, std::cout, std::cerr, engine, outputClosed, &progress);
}
