#pragma once
// The main per-file operation: load an FLV file, compute its metadata, write the new file and,
// on request, the XML report beside it.
#include <string>

namespace zavrin {

// True when the FLV file (and the report, when asked for) has been written; false on any
// failure. Never lets an error escape.
bool InjectMetaData(const std::string& inFile, const std::string& outFile, bool xmlReport, bool lastSecond,
                    bool keyframeIndex, const std::string& extraDataText, bool extraDataGiven);

// For a process that ends after its runs: the file object of a successful run is kept instead of
// taken apart (releasing a million tags one by one costs a good part of what loading them did),
// and the next run releases it before it loads, so that two files are never held at once. The
// end of the process returns its memory at once. Off by default: a library caller gets every
// file released when its run returns.
void KeepLastFileUntilExit(bool keep);

}  // namespace zavrin
