#include "engine/MetaFacts.h"

#include <cmath>

#include "flv/FlvUtils.h"

namespace zavrin {

double FrameRate(uint64_t frames, int32_t durationMs) {
    if (durationMs == 0) return 0;
    return std::nearbyint(static_cast<double>(frames * 1000) / durationMs * 10) / 10;
}

double NominalFrameRate(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) return 0;
    const double tolerance = fps * 0.0005;
    const double whole = std::nearbyint(fps);
    if (whole > 0 && std::fabs(fps - whole) <= tolerance) return whole;
    // The rates of television's 1000/1001 clock: 23.976, 29.97, 47.952, 59.94, 119.88.
    for (const double base : {24.0, 30.0, 48.0, 60.0, 120.0}) {
        const double ntsc = base / 1.001;
        if (std::fabs(fps - ntsc) <= tolerance) return std::nearbyint(ntsc * 1000) / 1000;
    }
    return std::nearbyint(fps * 100) / 100;
}

double MetaFacts::Track::DataRate() const {
    const double spanMs = static_cast<double>(lastTime - firstTime) + spacingMs;
    if (spacingMs <= 0 || spanMs <= 0) return 0;
    return std::nearbyint(static_cast<double>(payloadBytes) * 8 / spanMs * 1000) / 1000;
}

namespace {

MetaFacts::Track TrackOf(const TrackTiming& timing) {
    MetaFacts::Track track;
    track.tags = timing.tags;
    track.payloadBytes = timing.payloadBytes;
    track.firstTime = timing.firstTime;
    track.lastTime = timing.lastTime;
    track.spacingMs = timing.TypicalSpacing();
    return track;
}

}  // namespace

MetaFacts ComputeFacts(oFlv& file) {
    MetaFacts facts;
    // End times, duration, totals, keyframes and the tracks' timing in one walk over the tags.
    StreamTiming timing;
    ScanTags(file, facts.totals, facts.keyframes, &timing);
    facts.video = TrackOf(timing.video);
    facts.audio = TrackOf(timing.audio);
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
    if (facts.videoCodec != -1) {
        const double stated = file.StatedFrameRate();
        const double measured = facts.video.spacingMs > 0 ? 1000 / facts.video.spacingMs : 0;
        facts.streamFrameRate = NominalFrameRate(stated > 0 ? stated : measured);
    }
    if (facts.audioCodec != -1) facts.soundFormatKnown = file.GetSoundFormat(facts.sound);
    return facts;
}

}  // namespace zavrin
