#pragma once
// The GNU-style interface beside the legacy one: chosen when the first argument begins with "-"
// and is not exactly "--" (the legacy grammar would take it for a file name). Parsed with CLI11,
// which also renders --help. zavrin [OPTIONS] FILE...: inject (the default), --dump or --check
// each FILE; a directory stands for its .flv files, "-" for standard input.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/InjectMetaData.h"
#include "engine/RunResult.h"

namespace zavrin {

// Exit codes of the GNU interface.
enum GnuExitCode : int {
    kGnuSuccess = 0,    // every file done (--check: every file's metadata agrees)
    kGnuFailed = 1,     // a file could not be read, written or was refused
    kGnuUsage = 2,      // the command line is wrong; nothing was done
    kGnuDisagrees = 3,  // --check: every file was read, and the metadata of one disagrees with it
};

enum class GnuMode { Inject, Dump, Check };

struct GnuOptions {
    GnuMode mode = GnuMode::Inject;
    DocumentFormat dumpFormat = DocumentFormat::Xml;
    bool report = false;
    DocumentFormat reportFormat = DocumentFormat::Xml;
    bool keyframes = false;
    bool lastSecond = false;
    EntrySet entries = EntrySet::Full;
    bool checkStrict = false;  // --check=strict
    std::optional<std::string> extra;
    std::optional<std::string> output;
    bool recursive = false;
    bool quiet = false;
    bool repair = false;    // read damaged files as the repair does
    uint32_t maxGapMs = 500;  // --max-gap: the repair's largest step taken for the recording's own
    bool split = false;       // --split: a repaired file is cut into parts where its codecs change
    bool failFast = false;  // default: keep going, exit non-zero at the end
    unsigned jobs = 0;      // 0: the number of online processors
    // Files modified fewer seconds ago than this are skipped (they may still be being written).
    std::optional<uint64_t> minAge;
    bool noSync = false;    // the outputs and their directories are not synced
    ShareBlocks shareBlocks = ShareBlocks::Auto;  // --share-blocks
    bool json = false;      // one JSON object per file on standard output instead of the result lines
    bool dryRun = false;    // everything but the commit: nothing is written
    bool help = false;
    bool version = false;
    std::vector<std::string> files;
    // The options given, as typed first (for the warnings about options without effect).
    std::vector<std::string> given;
};

// Whether args (without the program name) are for the GNU interface.
bool UsesGnuInterface(const std::vector<std::string>& args);

// Parses the GNU command line. False on a usage error, with its message in error (without the
// "zavrin: " in front).
bool ParseGnuArguments(const std::vector<std::string>& args, GnuOptions& options, std::string& error);

// The text --help prints, rendered by CLI11.
std::string GnuHelpText();

// The GNU arguments that do what a legacy command line meant when it held names beginning with
// "-" that are options of the GNU interface (zavrin in.flv -k gives "-k", "in.flv"): those
// options first, the legacy options in their GNU form, then the names (a second one as -o NAME).
std::vector<std::string> GnuFormOf(const std::vector<std::string>& legacyArgs);
// Whether an argument is an option of the GNU interface (a long option, or a cluster of short
// ones such as -kl).
bool IsGnuOption(const std::string& arg);

struct GnuEnvironment {
    bool outputLost = false;        // standard output was closed at start
    bool errorIsTerminal = false;   // progress may be shown
    bool inputIsTerminal = false;   // "-" is refused: an FLV file is not typed
    bool outputIsTerminal = false;  // -o - is refused: binary data would land on the screen
    KeptFile* keepFile = nullptr;   // for the runs made in this process
    int outputFd = 1;               // where -o - writes the FLV file (out is flushed first)
    int inputFd = 0;                // what - reads
};

// Runs the GNU interface. Text goes to out and err; the FLV of -o - to env.outputFd. Returns the
// exit code.
int RunGnuDriver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const GnuEnvironment& env);

}  // namespace zavrin
