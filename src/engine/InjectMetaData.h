#pragma once
// The main per-file operation: load an FLV file, compute its metadata, write the new file and,
// on request, the XML report beside it.
#include <string>

namespace zavrin {

// True when the FLV file (and the report, when asked for) has been written; false on any
// failure. Never lets an error escape.
bool InjectMetaData(const std::string& inFile, const std::string& outFile, bool xmlReport, bool lastSecond,
                    bool keyframeIndex, const std::string& extraDataText, bool extraDataGiven);

}  // namespace zavrin
