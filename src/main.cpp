// The zavrin executable: registers the object types and hands the arguments to the driver.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/Driver.h"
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
    zavrin::KeepLastFileUntilExit(true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const zavrin::EngineCalls engine{
        [](const std::string& in, const std::string& out, bool xml, bool last, bool key, const std::string& text,
           bool given, bool derived) {
            zavrin::InjectRules rules;
            rules.outputDerived = derived;
            return zavrin::InjectMetaData(in, out, xml, last, key, text, given, rules);
        },
        zavrin::DumpMetaData};
    return zavrin::RunDriver(args, std::cout, engine, outputClosed);
}
