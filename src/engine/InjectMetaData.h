#pragma once
// The main per-file operation: load an FLV file, compute its metadata, write the new file and,
// on request, the XML report beside it.
#include <functional>
#include <string>

namespace zavrin {

// How a run treats the names it writes.
struct InjectRules {
    // The output name was made by the tool (every output of a directory run), not typed by the
    // user: a symbolic link in its place is refused instead of followed. The report's name is
    // always the tool's own and never followed.
    bool outputDerived = false;
};

// True when the FLV file (and the report, when asked for) has been written; false on any
// failure. Never lets an error escape. Both files are written completely into temporaries
// before either replaces anything, and neither does when the input changed meanwhile: a failed
// run leaves every file as it was.
bool InjectMetaData(const std::string& inFile, const std::string& outFile, bool xmlReport, bool lastSecond,
                    bool keyframeIndex, const std::string& extraDataText, bool extraDataGiven,
                    const InjectRules& rules = {});

// A seam for tests: called once a run's files are complete in their temporaries, right before
// the check that the input is unchanged and the renames. Empty to remove it.
void SetBeforeCommitHook(std::function<void()> hook);

// For a process that ends after its runs: the file object of a successful run is kept instead of
// taken apart (releasing a million tags one by one costs a good part of what loading them did),
// and the next run releases it before it loads, so that two files are never held at once. The
// end of the process returns its memory at once. Off by default: a library caller gets every
// file released when its run returns.
void KeepLastFileUntilExit(bool keep);

}  // namespace zavrin
