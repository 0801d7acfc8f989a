// The zavrin executable: registers the object types and hands the arguments to the driver of the
// interface they are written for: the GNU one when the first argument begins with "-" and is not
// exactly "--", the legacy one otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Driver.h"
#include "cli/GnuDriver.h"
#include "cli/Progress.h"
#include "cli/Workers.h"
#include "core/Platform.h"
#include "core/sFactory.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"

namespace {

int RunProgram(std::vector<std::string> args) {
    const bool worker = zavrin::TakeWorkerArgument(args);
    const zavrin::StandardStreams streams = zavrin::PrepareStandardStreams();
    zavrin::InstallSignalCleanup();
    zavrin::RegisterAllTypes();
    // The process ends after the runs: the last file's tags need not be taken apart one by one.
    // A slot of static storage is never taken apart either, and stays reachable.
    static zavrin::KeptFile lastFile;
    if (zavrin::UsesGnuInterface(args)) {
        zavrin::GnuEnvironment env;
        env.outputLost = streams.outputClosed;
        env.errorIsTerminal = streams.errorIsTerminal;
        env.inputIsTerminal = streams.inputIsTerminal;
        env.outputIsTerminal = streams.outputIsTerminal;
        env.keepFile = &lastFile;
        // A worker's texts go to its driver through a pipe; what the command line would print
        // again (its warnings) goes nowhere.
        std::ostream nowhere(nullptr);
        if (worker) return zavrin::RunGnuDriver(args, nowhere, nowhere, env);
        return zavrin::RunGnuDriver(args, std::cout, std::cerr, env);
    }
    const zavrin::EngineCalls engine{
        [](const std::string& in, const std::string& out, const zavrin::InjectOptions& options) {
            zavrin::InjectOptions kept = options;
            kept.keepFile = &lastFile;
            return zavrin::InjectMetaData(in, out, kept);
        },
        zavrin::DumpMetaData};
    zavrin::ProgressMeter progress(2, streams.errorIsTerminal);
    return zavrin::RunDriver(args, std::cout, std::cerr, engine, streams.outputClosed, &progress);
}

}  // namespace

// On Windows the arguments come as UTF-16 (wmain, built with -municode) and are taken into the
// UTF-8 the program works in; on Linux they are bytes already.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return RunProgram(zavrin::ArgumentsOf(argc, argv));
}
#else
int main(int argc, char** argv) {
    return RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
