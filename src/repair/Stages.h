#pragma once
// The repair stages of a loaded file, in their order: track types, codec headers, timeline.
#include <cstdint>

#include "repair/Timeline.h"

namespace zavrin {

class oFlv;
class RepairLedger;

// Runs the stages, and again on what they left as long as a round changed anything (at most a
// few rounds): a stage judges on evidence another one changes (the timeline drops tags that the
// track types' signatures counted), so that a repair of the written file finds nothing to change.
// A round after the first adds its changes to the ledger, not what it only reports again.
void RepairStages(oFlv& file, RepairLedger& ledger, uint32_t maxGapMs = kDefaultMaxGapMs);

}  // namespace zavrin
