#pragma once
// The main per-file operation: load an FLV file, compute its metadata, write the new file and,
// on request, the report beside it.
#include <functional>
#include <optional>
#include <string>

#include "engine/RunResult.h"

namespace zavrin {

class oFlv;
class IProgressDisplay;
class RepairLedger;

// Where a caller parks the file object of its last successful run (InjectOptions::keepFile). A
// process that ends after its runs keeps the file instead of taking it apart (releasing a million
// tags one by one costs a good part of what loading them did); the next run with the same slot
// releases it before it loads, so that two files are never held at once. Plain data: a slot of
// static storage is never taken apart at the end of the process, and stays reachable.
struct KeptFile {
    oFlv* file = nullptr;
};
// Releases the file object parked in the slot, if any.
void ReleaseKeptFile(KeptFile& kept);

struct InjectOptions {
    // Also write the report beside the output: NAME.xml, or NAME.json in reportFormat Json.
    bool report = false;
    DocumentFormat reportFormat = DocumentFormat::Xml;
    bool lastSecond = false;     // add the onLastSecond cue tag
    bool keyframeIndex = false;  // add the keyframes index
    // Stored under "xtradata" when given (at most 65,535 bytes); an empty text is stored too.
    std::optional<std::string> extraData;
    // The output name was made by the tool (every output of a directory run), not typed by the
    // user: a symbolic link in its place is refused instead of followed. The report's name is
    // always the tool's own and never followed.
    bool outputDerived = false;
    // nullptr: every object of the run is released when it returns.
    KeptFile* keepFile = nullptr;
    // Shown the progress of reading the input (0 to 100), when given.
    IProgressDisplay* progress = nullptr;
    // Read the input as the repair reads it (oFlv::RepairInto); its changes are logged into
    // ledger when given, and the JSON report carries them under "repair".
    bool repair = false;
    RepairLedger* ledger = nullptr;
};

// Success when the FLV file (and the report, when asked for) has been written; otherwise the
// cause. Never lets an error escape. Both files are written completely into temporaries before
// either replaces anything, and neither does when the input changed meanwhile: a failed run
// leaves every file as it was.
RunResult InjectMetaData(const std::string& inFile, const std::string& outFile,
                         const InjectOptions& options = {});

// The name of the report beside outFile in the given format.
std::string ReportFileName(const std::string& outFile, DocumentFormat format);

// A seam for tests: called once a run's files are complete in their temporaries, right before
// the check that the input is unchanged and the renames. Empty to remove it.
void SetBeforeCommitHook(std::function<void()> hook);

}  // namespace zavrin
