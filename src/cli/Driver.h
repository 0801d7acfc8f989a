#pragma once
// The zavrin program: classifies the command line, prints the banner and one result line per
// file, runs the injection or the dump once per file and yields the process exit code.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/InjectMetaData.h"
#include "engine/RunResult.h"

namespace zavrin {

class ProgressMeter;

// The two per-file operations the driver runs. main() binds the real engine; tests bind fakes.
// The options' outputDerived tells Inject that the driver made the output name up (a directory
// run), so that a symbolic link in its place is refused rather than followed. A failure's cause is
// printed on standard error.
struct EngineCalls {
    std::function<RunResult(const std::string& inFile, const std::string& outFile, const InjectOptions& options)>
        Inject;
    std::function<RunResult(const std::string& inFile, const std::string& xmlFile, IProgressDisplay* progress)> Dump;
};

struct RunOptions {
    bool silent = false;
    bool xmlReport = false;
    bool keyframeIndex = false;
    bool extraDataGiven = false;
    std::string extraDataText;
    bool dumpOnly = false;
    bool lastSecond = false;
};

struct CommandLine {
    RunOptions options;
    std::vector<std::string> names;  // every argument that is no option, in order
};

// Exit codes and the digits of silent mode.
enum ExitCode : int { kExitSuccess = 0, kExitFailed = 1, kExitUsage = 2, kExitNoOutputDirectory = 3 };

inline constexpr const char* kUsageLine =
    "usage: zavrin inFile [outFile] [/v] [/s] [/x] [/k] [/l] [/eExtraData]";

// Options are exact, case-sensitive words; anything else is a name. An argument beginning with
// "/e" or "/E" that spells an existing path, or whose part before its last "/" is an existing
// directory, is a name too (absolute paths begin with "/"). A bare "--" makes every later
// argument a name.
CommandLine ClassifyArguments(const std::vector<std::string>& args);

// Runs the program on the arguments (without the program name), writing its lines to out.
// Returns the exit code; a success whose result line could not be written (out failed, as with a
// full disk, a closed pipe or outputLost) is a failure, 1. Unless silent, err gets one line
// "zavrin: NAME: CAUSE" per failure and a warning per option without effect; progress, when
// given and enabled, shows a run of several files on err's terminal.
int RunDriver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const EngineCalls& engine,
              bool outputLost = false, ProgressMeter* progress = nullptr);
// The same with standard error's lines dropped.
int RunDriver(const std::vector<std::string>& args, std::ostream& out, const EngineCalls& engine,
              bool outputLost = false);

// The warnings for a command line of the legacy interface, one line each without the line end:
// options that have no effect with /v (/x, /k, /l, /e, an output name or directory), and names
// beginning with "-" that do not exist (the user probably meant an option of the GNU interface,
// whose form is shown).
std::vector<std::string> LegacyWarnings(const std::vector<std::string>& args, const CommandLine& cl,
                                        bool directoryMode);

// A directory name made absolute against the current directory, with "." and ".." folded
// lexically (symbolic links are not resolved), ending in "/".
std::string AbsoluteDirectory(const std::string& name);

// The regular files of directory (which ends in "/") whose extension, lowered, is ".flv", as
// directory + entry name, sorted by byte order. Dot-files count; symbolic links do not, whatever
// they point at. False when the directory cannot be read.
bool ListFlvFiles(const std::string& directory, std::vector<std::string>& files);

}  // namespace zavrin
