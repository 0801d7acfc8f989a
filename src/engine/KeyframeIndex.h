#pragma once
// The keyframe index inside the metadata (file positions and times of the keyframes, for
// seeking), the insertion of the metadata tag into the file, and the onLastSecond cue tag.
#include <cstdint>
#include <vector>

#include "flv/FlvUtils.h"

namespace zavrin {

class MetaDataObject;
class oAmfArray;
class oFlv;

// Removes every "keyframes" entry of the metadata and, unless omit, appends a fresh one: an
// object holding the arrays "filepositions" and "times", one number per keyframe of the file in
// list order. The times are seconds; the positions are placeholders until
// AssignKeyframePositions. Hands back the two arrays (left untouched with omit; nullptr when the
// metadata object holds no tag).
void BuildKeyframeIndex(MetaDataObject& meta, oFlv& file, oAmfArray*& filepositions, oAmfArray*& times,
                        bool omit);
// The same with the keyframes already collected by ScanTags (in list order), saving a walk. With
// inPlace the fresh entry takes the place of the first one removed (the end when there was none),
// so that a file indexed again keeps its layout.
void BuildKeyframeIndex(MetaDataObject& meta, const std::vector<KeyframeEntry>& keyframes,
                        oAmfArray*& filepositions, oAmfArray*& times, bool omit, bool inPlace = false);

// Inserts a copy of the metadata tag (sharing its values, so later edits still reach the file)
// as the first tag of the file and, with lastSecond, an onLastSecond cue tag one second before
// the last tag's time (0 at the earliest), in front of the first tag after the metadata tag that
// is at least that late.
void InsertMetaTags(MetaDataObject& meta, oFlv& file, bool lastSecond);

// Stores into filepositions the offset, in the file SaveToFile writes from this list, of the
// header of every keyframe tag in list order. Raises when the list holds more keyframes than the
// array has elements.
void AssignKeyframePositions(oFlv& file, oAmfArray& filepositions);
// The same with the positions KeyframePositions gave for the list as it stands.
void AssignKeyframePositions(const std::vector<uint64_t>& positions, oAmfArray& filepositions);
// The offsets, in the file SaveToFile writes from this list, of the header of every keyframe tag
// in list order.
std::vector<uint64_t> KeyframePositions(oFlv& file);

}  // namespace zavrin
