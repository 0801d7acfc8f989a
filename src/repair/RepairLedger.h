#pragma once
// The ledger of a repair: every change the repairing reading (and, later, each repair stage) made
// to a file, one entry each, and the forms it is reported in: the summary line, the JSON report's
// member and the check's lines.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flv/FlvResync.h"

namespace zavrin {

class RepairLedger {
  public:
    RepairLog entries;

    bool Empty() const { return entries.empty(); }
    // What was repaired, in one phrase: "repaired: 1 damaged region (65,536 bytes skipped, 47 tags
    // lost), 1 tag recovered"; empty when nothing was.
    std::string Summary() const;
    // The entries as a JSON array, each {"kind", "offset", "length", "tag", "tagsLost", "why"}.
    nlohmann::ordered_json ToJson() const;
    // A text for each entry, as the check prints them after the file's name and "damaged: ":
    // "bytes-skipped at 0x0008360B, 65,536 bytes: why".
    std::vector<std::string> CheckLines() const;
};

// A count with thousands separated by commas: 65,536.
std::string GroupedNumber(uint64_t n);

}  // namespace zavrin
