#pragma once
// The padding entry that keeps the tags of a rewritten file at their input offsets modulo a block
// size, so that a file system that shares blocks between files can give them the input's blocks.
#include <cstdint>
#include <vector>

namespace zavrin {

class MetaDataObject;
class oFlv;

// The entry's name. Its value is a strict array of strings made of zero bytes, mostly empty ones:
// readers do not show the elements of an array, where a text under any name is shown as metadata,
// and the players' readers that know no null (they stop there, with an error) read strings.
extern const char* const kSharePaddingName;

// The lengths of the zero-byte strings whose bytes (three each, plus their own) make up bytes:
// empty strings, the last one holding the one or two bytes left. One or two bytes cannot be made
// of strings; a block more is taken then, which leaves the layout as it was.
std::vector<uint32_t> SharePaddingStrings(uint64_t bytes, uint32_t block);

// With block 0 nothing changes. Otherwise the padding entry of an earlier run goes and a new one
// is appended as the last entry, sized (20 bytes to block + 22) so that the first tag of the input
// kept after the metadata tag lands at its input offset modulo block. Called while the metadata
// tag is not yet in the file's list and only numbers of it change afterwards.
// Returns the entry's bytes (0 without one).
uint64_t PadMetaTag(MetaDataObject& meta, oFlv& file, uint32_t block);

// The bytes the padding entry takes in the metadata tag (0 when it holds none): the byte totals
// leave them out, so that a padded file states the totals of the unpadded one.
uint64_t SharePaddingBytes(MetaDataObject& meta);

}  // namespace zavrin
