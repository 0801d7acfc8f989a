// The statistics of a loaded tag list: each one a single pass (backward walks stop at their first
// hit). Every time used here is the tag's full 32-bit time, extended byte included.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "flv/CodecHeaders.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

namespace {

const oFlvVideoTag* AsVideo(const oFlvTag& tag) {
    return tag.TagType.Value == kFlvVideo && tag.TypeId() == kFlvVideoTagId
               ? static_cast<const oFlvVideoTag*>(&tag)
               : nullptr;
}

const oFlvAudioTag* AsAudio(const oFlvTag& tag) {
    return tag.TypeId() == kFlvAudioTagId ? static_cast<const oFlvAudioTag*>(&tag) : nullptr;
}

// The end of an earlier tag that a later one at `time` cuts short: one millisecond before it,
// but never before the earlier tag's own time; a later tag at 0 leaves just the earlier time.
uint32_t ClippedEnd(const oFlvTag& earlier, uint32_t time) {
    const uint32_t own = earlier.TimeStamp.Value;
    return time == 0 ? own : std::max(time - 1, own);
}

VideoRole RoleOf(const oFlvVideoTag& video) {
    return video.Role();
}

VideoRole RoleOf(const oFlvTag& tag) {
    const oFlvVideoTag* video = AsVideo(tag);
    return video ? RoleOf(*video) : VideoRole{};
}

}  // namespace

bool IsKeyframe(const oFlvTag& tag) {
    return RoleOf(tag).keyframe;
}

uint32_t oFlv::TagCount() {
    return Tags.Count();
}

oFlvTag* oFlv::TagAt(uint32_t i) {
    return AsTag(Tags.Item(i));
}

void oFlv::GetPictureSize(int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    try {
        const uint32_t n = TagCount();
        const oFlvVideoTag* first = nullptr;
        int64_t codec = -1;
        for (uint32_t i = 1; i <= n; ++i) {
            const oFlvTag* tag = TagAt(i);
            if (!tag || tag->TagType.Value != kFlvVideo) continue;
            const oFlvVideoTag* video = AsVideo(*tag);
            if (!first) {
                // The first video tag decides, as it always has for the codecs whose every
                // picture states its size.
                if (!video) return;
                video->GetDimensions(width, height);
                if (width || height || !video->HasPacketTypes()) return;
                first = video;
                codec = video->CodecKey();
                continue;
            }
            // A sequence header or key frame later on; another codec's tag says nothing of this
            // stream's size.
            if (!video || !video->HasPacketTypes() || video->CodecKey() != codec) continue;
            video->GetDimensions(width, height);
            if (width || height) return;
        }
    } catch (...) {
        width = 0;
        height = 0;
    }
}

uint32_t oFlv::LastTimeStamp() {
    const uint32_t n = TagCount();
    for (uint32_t i = n; i >= 1; --i)
        if (const oFlvTag* tag = TagAt(i)) return tag->TimeStamp.Value;
    return 0;
}

namespace {

// Whole milliseconds of `samples` at `rate`, cut down as GetLength cuts the lengths of the other
// formats: never rounded up, so a frame's end never passes the start of the frame after it.
int32_t SampleMilliseconds(uint64_t samples, uint64_t rate) {
    if (rate == 0) return -1;
    return static_cast<int32_t>(
        std::min<uint64_t>(samples * 1000 / rate, std::numeric_limits<int32_t>::max()));
}

// The play time of audio tags whose length depends on the stream around them: an AAC frame lasts
// what the AudioSpecificConfig of the last sequence header says (frame samples over the sample
// rate), an Opus packet what its table-of-contents byte says. Others are the tag's own GetLength.
class AudioClock {
  public:
    int32_t Length(const oFlvAudioTag& audio) {
        const uint8_t format = audio.SoundFormat();
        if ((format != kSoundFormatAac && format != kSoundFormatExHeader) || audio.SoundData.Size() == 0)
            return audio.GetLength();
        // Most tags were sorted out when they were read: walking their header again here would
        // bring in a page of the input for every tag.
        oFlvAudioTag::Timing timing;
        uint32_t kept48k = 0;
        if (audio.KeptTiming(timing, kept48k)) {
            switch (timing) {
                case oFlvAudioTag::Timing::Untimed:
                    return -1;
                case oFlvAudioTag::Timing::AacFrame:
                    return m_aacRate ? SampleMilliseconds(m_aacSamples, m_aacRate) : -1;
                case oFlvAudioTag::Timing::Opus:
                    return SampleMilliseconds(kept48k, 48000);
                case oFlvAudioTag::Timing::Walk:
                    break;
            }
        }
        const AudioTagHeader header = audio.Header();
        if (!header.ok) return audio.GetLength();
        const bool aac = !header.enhanced || header.fourcc == MakeFourCc("mp4a");
        // The codec data: the header's offsets count from the flags byte, which SoundData lacks.
        const uint8_t* data = header.dataSize ? audio.SoundData.Bytes() + (header.dataOffset - 1) : nullptr;
        if (aac) {
            if (header.isSequenceHeader) {
                // A configuration that cannot be read leaves the frames after it untimed.
                uint32_t rate = 0, samples = 0;
                if (!data || !AacFrameInfo(data, header.dataSize, rate, samples)) rate = samples = 0;
                m_aacRate = rate;
                m_aacSamples = samples;
                return -1;  // no sound of its own
            }
            if (header.carriesFrames && data && m_aacRate) return SampleMilliseconds(m_aacSamples, m_aacRate);
            return -1;
        }
        if (header.fourcc == MakeFourCc("Opus") && header.carriesFrames && data) {
            uint32_t samples48k = 0;
            if (OpusPacketSamples(data, header.dataSize, samples48k))
                return SampleMilliseconds(samples48k, 48000);
            return -1;
        }
        return audio.GetLength();
    }

  private:
    uint32_t m_aacRate = 0;
    uint32_t m_aacSamples = 0;
};

// The end times, one tag at a time in list order; Finish sets the last video tag's end and
// yields the duration.
class EndTimeWalk {
  public:
    void Add(oFlvTag& tag) {
        const uint32_t time = tag.TimeStamp.Value;
        switch (tag.TagType.Value) {
            case kFlvAudio: {
                const oFlvAudioTag* audio = AsAudio(tag);
                const int32_t length = audio ? m_audioClock.Length(*audio) : -1;
                if (length < 0) {
                    // Unknown play time: this tag covers its own instant, and the sound before
                    // it keeps the end it had.
                    tag.EndTime = time;
                } else {
                    const uint64_t end = length == 0 ? time : uint64_t{time} + uint32_t(length) - 1;
                    tag.EndTime = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
                    if (m_lastAudio && time < m_lastAudio->EndTime)
                        m_lastAudio->EndTime = ClippedEnd(*m_lastAudio, time);
                }
                m_lastAudio = &tag;
                break;
            }
            case kFlvVideo:
                if (m_lastVideo) m_lastVideo->EndTime = ClippedEnd(*m_lastVideo, time);
                m_lastVideo = &tag;
                break;
            case kFlvScriptData:
                tag.EndTime = time;
                m_lastData = &tag;
                break;
            default:
                break;
        }
    }

    int32_t Finish() {
        int64_t cache = -1;
        if (m_lastAudio) cache = m_lastAudio->EndTime;
        if (m_lastVideo) {
            const uint32_t time = m_lastVideo->TimeStamp.Value;
            m_lastVideo->EndTime = time < cache ? static_cast<uint32_t>(cache) : time;
            cache = m_lastVideo->EndTime;
        }
        if (m_lastData && m_lastData->EndTime > cache) cache = m_lastData->EndTime;
        // Past 24.8 days the duration no longer fits its signed field; it stays at the largest
        // value it can hold rather than turning negative (or into the "not computed" mark).
        return static_cast<int32_t>(std::min<int64_t>(cache, std::numeric_limits<int32_t>::max()));
    }

  private:
    AudioClock m_audioClock;
    oFlvTag* m_lastAudio = nullptr;
    oFlvTag* m_lastVideo = nullptr;
    oFlvTag* m_lastData = nullptr;
};

// Counts one tag of `bytes` written bytes (the previous-tag size that follows it included).
void AddToTotals(StreamTotals& totals, const oFlvTag& tag, uint64_t bytes, const VideoRole& role) {
    switch (tag.TagType.Value) {
        case kFlvAudio:
            totals.audioBytes += bytes;
            ++totals.audioFrames;
            break;
        case kFlvVideo:
            totals.videoBytes += bytes;
            ++(role.keyframe ? totals.keyFrames : totals.videoFrames);
            // A video-typed tag that is no video tag object counts as a frame, as it always has.
            if (role.picture || !AsVideo(tag)) ++totals.pictures;
            break;
        case kFlvScriptData:
            totals.dataBytes += bytes;
            ++totals.dataTags;
            break;
        default:
            totals.otherBytes += bytes;
            ++totals.otherTags;
            break;
    }
}

void FinishTotals(StreamTotals& totals, const oFlv& file) {
    totals.totalBytes =
        file.HeaderSize() + totals.videoBytes + totals.audioBytes + totals.dataBytes + totals.otherBytes;
}

}  // namespace

void oFlv::ComputeEndTimes() {
    EndTimeWalk walk;
    const TagSlots tags(Tags);
    for (uint32_t i = 0; i < tags.Count(); ++i)
        if (oFlvTag* tag = tags[i]) walk.Add(*tag);
    Duration = walk.Finish();
}

int32_t oFlv::GetDuration() {
    return Duration != -1 ? Duration : static_cast<int32_t>(LastTimeStamp());
}

void oFlv::GetStreamTotals(StreamTotals& totals) {
    totals = StreamTotals{};
    const TagSlots tags(Tags);
    for (uint32_t i = 0; i < tags.Count(); ++i)
        if (oFlvTag* tag = tags[i]) AddToTotals(totals, *tag, tag->FlvSize() + 4, RoleOf(*tag));
    FinishTotals(totals, *this);
}

void ScanTags(oFlv& file, StreamTotals& totals, std::vector<const oFlvTag*>& keyframes) {
    totals = StreamTotals{};
    keyframes.clear();
    EndTimeWalk walk;
    const TagSlots tags(file.Tags);
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        oFlvTag* tag = tags[i];
        if (!tag) continue;
        walk.Add(*tag);
        const VideoRole role = RoleOf(*tag);
        AddToTotals(totals, *tag, tag->FlvSize() + 4, role);
        if (role.keyframe) keyframes.push_back(tag);
    }
    file.Duration = walk.Finish();
    FinishTotals(totals, file);
}

int64_t oFlv::VideoCodecId() {
    try {
        const uint32_t n = TagCount();
        for (uint32_t i = 1; i <= n; ++i) {
            const oFlvTag* tag = TagAt(i);
            if (!tag || tag->TagType.Value != kFlvVideo) continue;
            const oFlvVideoTag* video = AsVideo(*tag);
            return video ? video->CodecKey() : -1;
        }
    } catch (...) {
    }
    return -1;
}

int64_t oFlv::AudioCodecId() {
    try {
        const uint32_t n = TagCount();
        for (uint32_t i = 1; i <= n; ++i) {
            const oFlvTag* tag = TagAt(i);
            // Empty audio tags say nothing about the sound; skip them.
            if (!tag || tag->TagType.Value != kFlvAudio || tag->DataSize.Value == 0) continue;
            const oFlvAudioTag* audio = AsAudio(*tag);
            return audio ? audio->CodecKey() : -1;
        }
    } catch (...) {
    }
    return -1;
}

uint32_t oFlv::LastKeyframeTimeStamp() {
    for (uint32_t i = TagCount(); i >= 1; --i) {
        const oFlvTag* tag = TagAt(i);
        if (tag && IsKeyframe(*tag)) return tag->TimeStamp.Value;
    }
    return 0;
}

int32_t oFlv::AudioDelay() {
    const oFlvTag* firstAudio = nullptr;
    const oFlvTag* firstVideo = nullptr;
    const uint32_t n = TagCount();
    for (uint32_t i = 1; i <= n && !(firstAudio && firstVideo); ++i) {
        const oFlvTag* tag = TagAt(i);
        if (!tag) continue;
        if (!firstAudio && tag->TagType.Value == kFlvAudio) firstAudio = tag;
        if (!firstVideo && tag->TagType.Value == kFlvVideo) firstVideo = tag;
    }
    if (!firstAudio || !firstVideo) return kNoAudioDelay;
    const int64_t delay = int64_t{firstVideo->TimeStamp.Value} - firstAudio->TimeStamp.Value;
    return static_cast<int32_t>(std::clamp<int64_t>(delay, 0, std::numeric_limits<int32_t>::max()));
}

bool oFlv::CanSeekToEnd() {
    for (uint32_t i = TagCount(); i >= 1; --i) {
        const oFlvTag* tag = TagAt(i);
        if (!tag || tag->TagType.Value != kFlvVideo) continue;
        // A video-typed tag that is no video tag object ends the walk as it always has.
        if (!AsVideo(*tag)) return false;
        const VideoRole role = RoleOf(*tag);
        if (role.seekable) return role.keyframe;
    }
    return true;
}

}  // namespace zavrin
