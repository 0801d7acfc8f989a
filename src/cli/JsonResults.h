#pragma once
// One file's result as a line of JSON (--json): what a script reads instead of the result lines,
// with names it can never mistake (README, "Results as JSON").
#include <optional>
#include <string>
#include <vector>

#include "engine/CheckMetaData.h"

namespace zavrin {

struct FileRecord {
    std::string input;                  // as the result lines name it; "-" for standard input
    std::optional<std::string> output;  // the FLV file or the dump written; "-" for standard output
    std::optional<std::string> report;  // the report beside the output (-x)
    const char* status = "ok";          // ok, failed, disagrees, skipped
    std::string cause;                  // why it failed or was skipped; empty for none
    bool dryRun = false;
    std::vector<std::string> warnings;
    // The entries written, as the JSON report holds them (a JSON object in any layout).
    std::optional<std::string> entries;
    std::optional<std::vector<Disagreement>> disagreements;  // --check
    // What the repair stage did to the file: its summary as a JSON value (text), when it ran.
    std::optional<std::string> repair;
};

// The record as one compact JSON object and a line feed. A name that is no valid UTF-8 is given
// with each invalid byte as U+FFFD, and again whole, in base64, under its key with "_bytes".
std::string JsonLine(const FileRecord& record);

}  // namespace zavrin
