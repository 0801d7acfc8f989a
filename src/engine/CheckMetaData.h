#pragma once
// The check: does the onMetaData a file holds agree with the file itself? Reads the file,
// computes what the pipeline would write and compares; nothing is written.
#include <string>
#include <vector>

#include "engine/RunResult.h"

namespace zavrin {

// One entry of the stored metadata that the file contradicts.
struct Disagreement {
    std::string entry;  // "filesize", "keyframes.filepositions[2]" (0-based), "onMetaData"
    std::string text;   // "stored 74752, file 74753"

    std::string Line() const { return entry + ": " + text; }
};

// Compares, when stored: filesize (the file's size), duration (beyond one frame: the mean time
// between pictures, or between audio tags without video), lasttimestamp, lastkeyframetimestamp,
// videocodecid, audiocodecid, width and height (when the video gives a size), videosize,
// audiosize, datasize (the bytes of the tags of each kind as the file holds them, each with its
// header and the size field after it), and each keyframes entry: a position that is not the
// start of a keyframe tag, or a time other than that tag's. A file without onMetaData gives one
// disagreement, "onMetaData: missing". Entries that are absent are not disagreements. With repair
// the file is read as the repair reads it, and each change the repair would make comes first, as a
// disagreement "damaged" (RepairLedger::CheckLines). Success
// when the file could be read (disagreements or not); otherwise the cause. Never raises.
RunResult CheckMetaData(const std::string& inFile, std::vector<Disagreement>& disagreements,
                        IProgressDisplay* progress = nullptr, bool repair = false);

}  // namespace zavrin
