#pragma once
// The check: does the onMetaData a file holds agree with the file itself? Reads the file,
// computes what the pipeline would write and compares; nothing is written.
#include <string>
#include <vector>

#include "engine/RunResult.h"

namespace zavrin {

class RepairLedger;

// One entry of the stored metadata that the file contradicts.
struct Disagreement {
    std::string entry;  // "filesize", "keyframes.filepositions[2]" (0-based), "onMetaData"
    std::string text;   // "stored 74752, file 74753"

    std::string Line() const { return entry + ": " + text; }
};

struct CheckOptions {
    // Also the entries no player needs to be exact: the byte totals, the last timestamps and every
    // other entry this program computes, each as this program would write it.
    bool strict = false;
    // A file without a keyframe index (or with an empty one while it has keyframes) disagrees.
    bool requireIndex = false;
    // The file is read as the repair reads it, and each change the repair would make comes first,
    // as a disagreement "damaged" (RepairLedger::CheckLines).
    bool repair = false;
    uint32_t maxGapMs = 500;  // as InjectOptions::maxGapMs
    // With repair: where the repaired file would be cut into parts (InjectOptions::split), named
    // after the input, each a disagreement "part" (RepairLedger::PartLines) after the others.
    bool split = false;
    // The name the parts are named after; empty for inFile.
    std::string partsNamedAfter;
    // When given, set to the repair's ledger (its parts included).
    RepairLedger* ledger = nullptr;
};

// Compares, when stored, what players read: filesize (the file's size); duration, beyond one
// frame (the typical spacing of the pictures or audio tags, the longer) outside the span of the
// conventions tools follow: from the start of the last tag of either track to the end of the
// last sound or picture shown (an H.264 or HEVC picture shown after its decoding), counted from 0
// or from the first tag's time; videocodecid and audiocodecid (the three Nellymoser ids count as
// one); width and height (when the video gives a size); and each keyframes entry: a position
// that is not the start of a tag flagged as a keyframe, or a time other than that tag's.
// Strict compares duration within one frame of this program's, the exact codec ids and
// keyframes, and adds lasttimestamp, lastkeyframetimestamp, videosize, audiosize, datasize (the
// bytes of the tags of each kind as the file holds them, each with its header and the size field
// after it), canSeekToEnd, audiodelay, framerate (either way this program writes it), the data
// rates (0 is "not computed"), audiosamplerate, audiosamplesize, stereo, hasVideo, hasAudio,
// hasKeyframes, hasMetadata and lastkeyframelocation. A file without onMetaData gives one
// disagreement, "onMetaData: missing"; one whose onMetaData cannot be imported says why instead
// ("undecodable", "too large to import"), and one whose onMetaData is cut at a value that does
// not decode says so ("undecodable after 2 entries") before the entries before it are compared.
// Entries that are absent are not disagreements (but the
// index with requireIndex). Success when the file could be read (disagreements or not);
// otherwise the cause. Never raises.
RunResult CheckMetaData(const std::string& inFile, std::vector<Disagreement>& disagreements,
                        IProgressDisplay* progress = nullptr, const CheckOptions& options = {});

}  // namespace zavrin
