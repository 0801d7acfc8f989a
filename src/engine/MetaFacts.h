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

    // What the entries players and library tools read are computed from.
    struct Track {
        uint64_t tags = 0;          // pictures of the video; audio tags
        uint64_t payloadBytes = 0;  // of every tag of the kind
        uint32_t firstTime = 0, lastTime = 0;
        double spacingMs = 0;  // the typical distance between two tags (TrackTiming); 0 for one tag
        // kbit/s: the payload's bits over the track's own span, from its first tag to one
        // spacing after its last; 0 when the track has no spacing. Three decimals.
        double DataRate() const;
    };
    Track video, audio;
    // Pictures a second as the stream times them: the rate its sequence header states, else one
    // over the typical spacing of the pictures (NominalFrameRate); 0 without either.
    double streamFrameRate = 0;
    bool soundFormatKnown = false;
    oFlv::SoundFormat sound;  // of the first non-empty audio tag (GetSoundFormat)
};

// The facts of the file's tag list as it stands (the pipeline calls it after the import has taken
// the metadata tag out). One walk over the tags for the end times, totals and keyframes; the
// other queries read the tags they need.
MetaFacts ComputeFacts(oFlv& file);

// Frames a second with one decimal, halves to even; 0 for a stream without duration.
double FrameRate(uint64_t frames, int32_t durationMs);

// A measured rate as it is named: a whole number, or one of the rates of television's 1000/1001
// clock (23.976, 29.97, 47.952, 59.94, 119.88), when it lies within 0.05 % of it (half the
// distance between the two); else two decimals.
double NominalFrameRate(double fps);

}  // namespace zavrin
