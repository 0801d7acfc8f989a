#pragma once
// The main per-file operation: load an FLV file, compute its metadata, write the new file and,
// on request, the report beside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/RunResult.h"

namespace zavrin {

class oFlv;
class IProgressDisplay;
class HeldDirectory;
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

// Which entries a run writes. Classic: the legacy set, byte for byte (data rates kept or 0, the
// frame rate as pictures over the duration, an index appended after the other entries). Full
// adds what players and library tools read (hasVideo, hasAudio, hasKeyframes, hasMetadata, the
// sound's rate, sample size and channels, lastkeyframelocation with an index), computes the data
// rates and the frame rate from the stream's own timing, and rebuilds an index in its place, so
// that a run on its own output changes no byte but the date.
enum class EntrySet { Classic, Full };

// Whether the metadata tag is padded so that the tags after it keep their offsets modulo the output
// file system's block size, which lets a file system that shares blocks between files give the
// output the input's blocks instead of copying them. Auto: where the output can share the input's
// blocks and the input holds at least kShareBlocksMinInput bytes. Always: also where nothing is
// shared (a layout that does not depend on the file system). Never: no padding is added.
enum class ShareBlocks : uint8_t { Never, Auto, Always };
constexpr uint64_t kShareBlocksMinInput = 1u << 20;

struct InjectOptions {
    EntrySet entries = EntrySet::Classic;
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
    // The directory the output and the report are made in, held open by the caller; the
    // output's name then only names the file in it (its last component) and shows in messages.
    // The run fails when the directory's names no longer lead to it before the renames. nullptr:
    // the output's name is looked up as it is.
    const HeldDirectory* outputDirectory = nullptr;
    // The outputs are synced to disk before their renames and their directory after them; false
    // for scratch work, where a crash may lose what the run wrote.
    bool sync = true;
    // nullptr: every object of the run is released when it returns.
    KeptFile* keepFile = nullptr;
    ShareBlocks shareBlocks = ShareBlocks::Never;
    // Shown the progress of reading the input (0 to 100), when given.
    IProgressDisplay* progress = nullptr;
    // Read the input as the repair reads it (oFlv::RepairInto); its changes are logged into
    // ledger when given, and the JSON report carries them under "repair".
    bool repair = false;
    RepairLedger* ledger = nullptr;
    // Everything but the commit: the files are written into nothing (every check on their names
    // and directories made as for a real run, no temporary made), and the run fails where a real
    // one would, up to the renames, which it leaves out. A held outputDirectory may be one made
    // for a dry run (its missing parts not made).
    bool dryRun = false;
    // When given, set on success to the entries written (would be written, in a dry run) as the
    // JSON report holds them: one JSON object, in the report's text.
    std::string* writtenEntries = nullptr;
    // The largest step between GOPs the repair takes for the recording's own (RepairTimeline).
    uint32_t maxGapMs = 500;
    // With repair: a file whose codec configuration really changes is cut there into parts (see
    // PlanParts), the first written as outFile, part K beside it as PartFileName(outFile, K), each
    // with its own metadata (and report); the ledger lists them. Every part is complete in its
    // temporary before any is put in place, and a failed commit takes back those placed before.
    bool split = false;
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
// A seam for tests: called once in each run that made the output's temporary before reading a
// large input, when the reading ends (or fails), with the bytes the temporary occupies then: the
// pages given to it ahead of the writing. Empty to remove it.
void SetReservedHook(std::function<void(uint64_t occupied)> hook);
// Another: called once those checks passed, right before the renames.
void SetBeforeRenameHook(std::function<void()> hook);

}  // namespace zavrin
