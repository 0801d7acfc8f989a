#pragma once
// The padding entry that keeps the tags of a rewritten file at their input offsets modulo a block
// size, so that a file system that shares blocks between files can give them the input's blocks.
#include <cstdint>

namespace zavrin {

class MetaDataObject;
class oFlv;

// The entry's name. Its value is a strict array of nulls, one byte each: readers skip an array
// they do not know without showing it, where a text under any name is shown as metadata.
extern const char* const kSharePaddingName;

// With block 0 nothing changes. Otherwise the padding entry of an earlier run goes and a new one
// is appended as the last entry, sized (20 bytes to block + 19) so that the first tag of the input
// kept after the metadata tag lands at its input offset modulo block. Called while the metadata
// tag is not yet in the file's list and only numbers of it change afterwards.
// Returns the entry's bytes (0 without one).
uint64_t PadMetaTag(MetaDataObject& meta, oFlv& file, uint32_t block);

// The bytes the padding entry takes in the metadata tag (0 when it holds none): the byte totals
// leave them out, so that a padded file states the totals of the unpadded one.
uint64_t SharePaddingBytes(MetaDataObject& meta);

}  // namespace zavrin
