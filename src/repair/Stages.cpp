#include "repair/Stages.h"

#include <utility>

#include "flv/oFlv.h"
#include "repair/Headers.h"
#include "repair/RepairLedger.h"
#include "repair/TrackTypes.h"

namespace zavrin {

namespace {
constexpr int kMaxRounds = 4;

// One round of the stages; true when it changed the file (an entry not only reported). After the
// first, a tag of no tag type that the reading kept is judged again on the tracks as the last
// round left them (tags dropped, retyped), as the reading of the written file judges it.
bool RepairRound(oFlv& file, RepairLedger& round, uint32_t maxGapMs, bool first) {
    if (!first) file.RecoverUnknownTypes(round.entries);
    RepairTrackTypes(file, round);
    RepairHeaders(file, round);
    RepairTimeline(file, round, maxGapMs);
    for (const RepairEntry& e : round.entries)
        if (!IsReportOnly(e.kind)) return true;
    return false;
}
}  // namespace

void RepairStages(oFlv& file, RepairLedger& ledger, uint32_t maxGapMs) {
    RepairLedger first;
    bool changed = RepairRound(file, first, maxGapMs, true);
    for (RepairEntry& e : first.entries) ledger.entries.push_back(std::move(e));
    for (int round = 1; changed && round < kMaxRounds; ++round) {
        RepairLedger again;
        changed = RepairRound(file, again, maxGapMs, false);
        for (RepairEntry& e : again.entries)
            if (!IsReportOnly(e.kind)) ledger.entries.push_back(std::move(e));
    }
}

}  // namespace zavrin
