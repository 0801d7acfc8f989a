#pragma once
// The ledger of a repair: every change the repairing reading (and, later, each repair stage) made
// to a file, one entry each, and the forms it is reported in: the summary line, the JSON report's
// member and the check's lines.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flv/FlvResync.h"

namespace zavrin {

// One part of a file cut where a codec configuration changes (--split).
struct RepairPart {
    std::string name;        // the file it is written as (would be, in a check)
    uint64_t offset = 0;     // the input's offset of its first tag's header
    uint64_t length = 0;     // the bytes the part's file holds (the check: its tags' in the input)
    uint32_t tag = 0;        // its first entry in the repaired list
    uint32_t tags = 0;       // the entries of the repaired list it holds
    int32_t durationMs = 0;  // the part's duration, as its onMetaData states it
    std::string why;
};

class RepairLedger {
  public:
    RepairLog entries;
    // The parts the file was cut into, in order, when it was (two or more).
    std::vector<RepairPart> parts;

    bool Empty() const { return entries.empty() && parts.empty(); }
    // What was repaired, in one phrase: "repaired: 1 damaged region (65,536 bytes skipped, 47 tags
    // lost), 1 tag recovered"; empty when nothing was.
    std::string Summary() const;
    // The entries as a JSON array, each {"kind", "offset", "length", "tag", "tagsLost", "why"},
    // the timeline's with "timeFrom" and "timeTo" before "why"; then one item a part, of kind
    // "part", with its "name" and "duration" (seconds) before "why".
    nlohmann::ordered_json ToJson() const;
    // A text for each entry, as the check prints them after the file's name and "damaged: ":
    // "bytes-skipped at 0x0008360B, 65,536 bytes: why"; a timeline entry gives the tag's times:
    // "time-jump at 0x00001234, 0 ms -> 10,040 ms: why".
    std::vector<std::string> CheckLines() const;
    // A text for each part, as the check prints them after the file's name and "part: ":
    // "2 of 2, rec.part2.flv, from 0x0001F2A0 (tag 250), 8,040 ms".
    std::vector<std::string> PartLines() const;
};

// Whether the entry is one of the timeline's, which moves a tag's time (timeFrom, timeTo).
bool IsTimelineKind(RepairEntry::Kind kind);
// Whether the entry reports what stays as it was (a change of configuration, an end of sequence)
// rather than a change: a second repair finds those again.
bool IsReportOnly(RepairEntry::Kind kind);
// A time as the ledger's texts give it: "-1,500 ms".
std::string Milliseconds(int64_t ms);

// A count with thousands separated by commas: 65,536.
std::string GroupedNumber(uint64_t n);

}  // namespace zavrin
