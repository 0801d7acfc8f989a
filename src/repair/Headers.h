#pragma once
// The repair stage of codec headers: a sequence header that a recorder wrote after the first frames
// it configures (a reconnect, a late start of one track) is put in front of them.
#include <cstdint>
#include <vector>

namespace zavrin {

class oFlv;
class RepairLedger;

// What an entry of the list is to the stages that look at codec headers.
struct CodecTag {
    uint8_t type = 0;             // kFlvAudio or kFlvVideo; 0 for any other entry
    bool header = false;          // a sequence header; its configuration in config
    bool end = false;             // an end of sequence
    std::vector<uint8_t> config;  // the codec data after the packet header
};
// A recorded frame is told from its record alone; only the few tags that may be headers are read.
CodecTag ClassifyCodecTag(oFlv& file, uint32_t i);

// Walks the list once. The first audio or video sequence header of a track that comes after frames
// of that track is moved in front of the first of them, with that frame's time (header-moved).
// A later header whose configuration (the codec data after the packet header: the AVC or HEVC
// configuration record, the AudioSpecificConfig, ...) equals the one before stays where it is,
// unreported; one that differs is a real change of configuration, kept in place and reported
// (header-changed). An end-of-sequence tag followed by more pictures stays, reported
// (end-of-sequence).
void RepairHeaders(oFlv& file, RepairLedger& ledger);

}  // namespace zavrin
