#pragma once
// The repair stage that cuts a repaired file into parts where a codec configuration really
// changes (--split): a player keeps the configuration it began with and shows the rest of a
// recording whose resolution changed at a reconnect wrongly, but plays each part as a file.
#include <cstdint>
#include <string>
#include <vector>

#include "core/oBase.h"

namespace zavrin {

class oFlv;
class RepairLedger;

constexpr uint32_t kNoEntry = UINT32_MAX;

struct FilePart {
    uint32_t from = 0, to = 0;  // its entries [from, to) of the repaired list
    // The last sequence header of each track before the part, repeated in front of it where the
    // part has a frame of that track before a header of its own; kNoEntry for none.
    uint32_t videoHeader = kNoEntry, audioHeader = kNoEntry;
    uint8_t changed = 0;     // the track whose change begins it (kFlvVideo, kFlvAudio); 0 for the first
    uint32_t firstTime = 0;  // the earliest time among its entries: its time 0
    std::vector<uint32_t> changes;  // the entries of the changed headers it opens with
};

// The parts of the repaired list, in order; a single one (the whole list) when no sequence header
// changes its track's configuration. A part begins at the first of the sequence headers that
// follow each other where one changes (the headers a reconnect sends together), so that it opens
// with them; a change among the first headers of the file, before any frame, cuts nothing. Walks
// the list once, reading only the tags that may be headers.
std::vector<FilePart> PlanParts(oFlv& file);

// The part as a file object of its own: the file's header fields, the headers repeated in front
// (at time 0), then the part's entries with its firstTime taken from their times. Recorded tags
// stay records of the same input; an entry that is an object is a copy, so that the file is left
// as it was and any part can be taken again. The repair stages then run over the part as they ran
// over the file (a part cut out of a damaged file may give them more to do: a tag of the other
// track far before its first), so that a repair of the part as written changes nothing; what they
// change is added to the ledger, what they only report again is not.
oRef<oFlv> BuildPart(oFlv& file, const FilePart& part, RepairLedger& ledger, uint32_t maxGapMs);

// Why the part begins where it does, as its ledger entry says it. The header-changed entries of
// the changes it opens with then say that a part begins there rather than that they stay in place.
std::string PartReason(oFlv& file, const FilePart& part, RepairLedger& ledger);

}  // namespace zavrin
