#include "engine/MetaFacts.h"

#include <cmath>

#include "flv/FlvUtils.h"

namespace zavrin {

double FrameRate(uint64_t frames, int32_t durationMs) {
    if (durationMs == 0) return 0;
    return std::nearbyint(static_cast<double>(frames * 1000) / durationMs * 10) / 10;
}

MetaFacts ComputeFacts(oFlv& file) {
    MetaFacts facts;
    // End times, duration, totals and keyframes in one walk over the tags.
    ScanTags(file, facts.totals, facts.keyframes);
    facts.durationMs = file.GetDuration();
    facts.lastTimeStampMs = file.LastTimeStamp();
    facts.lastKeyframeTimeStampMs = file.LastKeyframeTimeStamp();
    facts.videoCodec = file.VideoCodecId();
    facts.audioCodec = file.AudioCodecId();
    if (facts.audioCodec != -1) facts.audioDelayMs = file.AudioDelay();
    facts.canSeekToEnd = file.CanSeekToEnd();
    file.GetPictureSize(facts.width, facts.height);
    // Only tags holding a picture are frames: the sequence headers and ends of AVC, HEVC and
    // enhanced streams are not (for the other codecs every video tag is one).
    facts.frameRate = FrameRate(facts.totals.pictures, facts.durationMs);
    return facts;
}

}  // namespace zavrin
