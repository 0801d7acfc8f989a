#pragma once
// The facts the metadata states about a file, computed once from its tags: what the pipeline
// sets into the entries and reports, and what the check compares the stored entries with.
#include <cstdint>
#include <vector>

#include "flv/FlvUtils.h"
#include "flv/oFlv.h"

namespace zavrin {

struct MetaFacts {
    int32_t durationMs = 0;                // GetDuration
    uint32_t lastTimeStampMs = 0;          // the last tag's full 32-bit time
    uint32_t lastKeyframeTimeStampMs = 0;  // 0 without keyframes
    int64_t videoCodec = -1;               // -1 without video
    int64_t audioCodec = -1;               // -1 without a non-empty audio tag
    int32_t audioDelayMs = kNoAudioDelay;  // kNoAudioDelay unless the file has both kinds
    bool canSeekToEnd = true;
    int32_t width = 0, height = 0;          // 0 x 0 when the video gives no size
    double frameRate = 0;                   // pictures a second of the duration, one decimal
    StreamTotals totals;                    // of the tags the facts were computed over
    std::vector<KeyframeEntry> keyframes;   // in list order
};

// The facts of the file's tag list as it stands (the pipeline calls it after the import has taken
// the metadata tag out). One walk over the tags for the end times, totals and keyframes; the
// other queries read the tags they need.
MetaFacts ComputeFacts(oFlv& file);

// Frames a second with one decimal, halves to even; 0 for a stream without duration.
double FrameRate(uint64_t frames, int32_t durationMs);

}  // namespace zavrin
