#pragma once
// The repair stage of type bytes that damage turned into the other media type (8 and 9 differ in
// one bit): the reading keeps such a tag in step, as a tag of the wrong track.
namespace zavrin {

class oFlv;
class RepairLedger;

// Gives back its type to each audio tag whose first payload byte is no sound flags of the
// file's audio track but a video flags byte of its video track (the track's codec, a frame type of
// 1 to 5), and to each video tag whose first byte is not of the video track's codec but the audio
// track's sound flags; each is an entry of the ledger. A track has such a signature only when at
// least 8 of its tags and nine in ten share it. A track of fewer than 8 tags and no signature
// may be nothing but such strays of the other track (a file with one track); otherwise, without
// both signatures, nothing changes. After a retyping, a tag of no tag type that the reading kept
// is judged again on the tracks as they now stand (oFlv::RecoverUnknownTypes), until neither stage
// finds more: the written file has nothing left for a repair of it to change.
void RepairTrackTypes(oFlv& file, RepairLedger& ledger);

}  // namespace zavrin
