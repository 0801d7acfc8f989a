#pragma once
// The repair stage of the timeline: a recording whose timestamps restart or jump (a recorder that
// reconnected and went on writing into the same file) is given one continuous timeline again.
#include <cstdint>

namespace zavrin {

class oFlv;
class RepairLedger;

// A step forward larger than this between the pictures of a track (audio frames, in a file without
// video) is a jump; smaller ones (a stall, variable frame rate) are the recording's own.
constexpr uint32_t kDefaultMaxGapMs = 500;

// Walks the list once. Each track's frame interval is measured from its recent spacing. Where the
// judging track (video, else audio) steps more than maxGapMs forward, or, at a keyframe (at each
// frame for audio), more than three frame intervals back, every tag from there on is shifted so
// that the track goes on one frame interval after its last tag: one offset for every track, so
// that their relative timing stays. The other track's tags of the new stretch that come before
// that tag (their own step as large) take the same offset. A first time above maxGapMs or
// below 0 moves the whole file to start at 0; a tag earlier than its track's previous one is set
// to that time. Script tags move with the timeline. Each change is an entry of the ledger; any
// other spacing is left exactly as recorded.
void RepairTimeline(oFlv& file, RepairLedger& ledger, uint32_t maxGapMs = kDefaultMaxGapMs);

}  // namespace zavrin
