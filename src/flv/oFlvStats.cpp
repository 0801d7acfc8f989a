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

VideoRole RoleOf(const oFlvVideoTag& video) {
    return video.Role();
}

VideoRole RoleOf(const oFlvTag& tag) {
    const oFlvVideoTag* video = AsVideo(tag);
    return video ? RoleOf(*video) : VideoRole{};
}

using Record = oFlvTagList::Record;

// What the passes ask of one entry of the list, from its object or its record alike. The record
// is a copy: setting an end time that a record cannot hold makes the entry an object, and the
// entry still describes the tag as it was read.
struct Entry {
    const Record record;
    oFlvTag* tag;  // the object; nullptr for a record

    // False for an object that is not a tag: the passes go past it.
    bool IsTag() const { return tag || !oFlvTagList::IsObject(record); }
    uint8_t Type() const { return tag ? tag->TagType.Value : oFlvTagList::Type(record); }
    uint32_t Time() const { return tag ? tag->TimeStamp.Value : record.time; }
    uint64_t FlvSize() const { return tag ? tag->FlvSize() : 11 + uint64_t{oFlvTagList::PayloadSize(record)}; }
    uint64_t FileOffset() const { return tag ? tag->FileOffset.Value : oFlvTagList::PayloadOffset(record); }
    // The first payload byte of a record: its sound or video flags.
    uint8_t Lead() const { return record.lead; }
    // Whether it is a video tag object, or a record of one.
    bool IsVideo() const { return tag ? AsVideo(*tag) != nullptr : oFlvTagList::Type(record) == kFlvVideo; }
    VideoRole Role() const {
        if (tag) return RoleOf(*tag);
        return oFlvTagList::Type(record) == kFlvVideo ? oFlvVideoTag::RoleOfKept(Lead(), record.kept)
                                                      : VideoRole{};
    }
};

Entry EntryAt(const oFlvTagList& tags, uint32_t i) {
    const Record& r = tags.At(i);
    return Entry{r, oFlvTagList::ObjectOf(r)};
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
        bool first = true;
        int64_t codec = -1;
        for (uint32_t i = 0; i < n; ++i) {
            const Entry entry = EntryAt(Tags, i);
            if (!entry.IsTag() || entry.Type() != kFlvVideo) continue;
            // A recorded tag is looked at through an object made for the look alone.
            const oRef<oFlvTag> tag = Tags.Peek(i);
            const oFlvVideoTag* video = AsVideo(*tag);
            if (first) {
                // The first video tag decides, as it always has for the codecs whose every
                // picture states its size.
                if (!video) return;
                video->GetDimensions(width, height);
                if (width || height || !video->HasPacketTypes()) return;
                first = false;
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

double oFlv::StatedFrameRate() {
    try {
        const uint32_t n = TagCount();
        for (uint32_t i = 0; i < n; ++i) {
            const Entry entry = EntryAt(Tags, i);
            if (!entry.IsTag() || entry.Type() != kFlvVideo) continue;
            // The header comes before the first picture; the codecs without one state no rate.
            if (!entry.tag && !oFlvVideoTag::HasPacketTypes(entry.Lead())) return 0;
            if (entry.Role().picture) return 0;
            const oRef<oFlvTag> tag = Tags.Peek(i);
            const oFlvVideoTag* video = AsVideo(*tag);
            if (!video || !video->HasPacketTypes()) return 0;
            const VideoTagHeader header = video->Header();
            if (!header.ok || !header.isSequenceHeader || header.dataSize == 0) continue;
            const uint8_t* data = video->VideoData.Bytes() + (header.dataOffset - 1);
            const uint32_t codec = header.enhanced ? header.fourcc : header.codecId;
            double fps = 0;
            if (codec == kVideoCodecAvc || codec == MakeFourCc("avc1")) {
                if (!AvcFrameRate(data, header.dataSize, fps)) fps = 0;
            } else if (codec == kVideoCodecHevc || codec == MakeFourCc("hvc1")) {
                if (!HevcFrameRate(data, header.dataSize, fps)) fps = 0;
            }
            return fps;
        }
    } catch (...) {
    }
    return 0;
}

namespace {

// The rates of the flags byte's two bits (5.5, 11, 22 and 44 kHz as players take them).
constexpr uint32_t kFlagRates[4] = {5512, 11025, 22050, 44100};

bool IsMpegAudio(uint8_t format) {
    return format == 2 || format == 14;
}

// The format of one non-empty audio tag from its codec bytes, when they state it.
bool CodecSoundFormat(const oFlvAudioTag& audio, const AudioTagHeader& header, oFlv::SoundFormat& format) {
    const uint8_t* data = header.dataSize ? audio.SoundData.Bytes() + (header.dataOffset - 1) : nullptr;
    if (!data) return false;
    const uint32_t fourcc = header.enhanced ? header.fourcc : 0;
    if ((!header.enhanced && header.soundFormat == kSoundFormatAac) || fourcc == MakeFourCc("mp4a"))
        return header.isSequenceHeader &&
               AacAudioFormat(data, header.dataSize, format.sampleRate, format.channels);
    if (fourcc == MakeFourCc("Opus")) {
        if (!header.isSequenceHeader || !OpusHeadChannels(data, header.dataSize, format.channels))
            return false;
        format.sampleRate = 48000;
        return true;
    }
    if ((!header.enhanced && IsMpegAudio(header.soundFormat)) || fourcc == MakeFourCc(".mp3"))
        return header.carriesFrames &&
               MpegAudioFormat(data, header.dataSize, format.sampleRate, format.channels);
    return false;
}

}  // namespace

bool oFlv::GetSoundFormat(SoundFormat& format) {
    format = SoundFormat{};
    try {
        const uint32_t n = TagCount();
        bool first = true;
        uint8_t flags = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const Entry entry = EntryAt(Tags, i);
            if (!entry.IsTag() || entry.Type() != kFlvAudio) continue;
            if (entry.tag && entry.tag->DataSize.Value == 0) continue;
            if (first) {
                first = false;
                const oRef<oFlvTag> tag = Tags.Peek(i);
                const oFlvAudioTag* audio = AsAudio(*tag);
                if (!audio) return false;
                flags = audio->SoundFlags.Value;
                const AudioTagHeader header = audio->Header();
                if (header.ok && CodecSoundFormat(*audio, header, format)) return true;
                // AAC and enhanced audio state their format in a sequence header, which may come
                // later; the other codecs in their first tag, or nowhere but the flags.
                if (!header.ok || (!header.enhanced && header.soundFormat != kSoundFormatAac)) break;
                continue;
            }
            // Configurations are never records: the frames between them need no look.
            if (!entry.tag) continue;
            const auto* audio = AsAudio(*entry.tag);
            if (!audio || audio->SoundFlags.Value >> 4 != flags >> 4) continue;
            const AudioTagHeader header = audio->Header();
            if (header.ok && header.isSequenceHeader) {
                if (CodecSoundFormat(*audio, header, format)) return true;
                break;
            }
        }
        if (first) return false;
        const uint8_t soundFormat = flags >> 4;
        format.sampleSize = (flags & 2) ? 16 : 8;
        format.channels = (flags & 1) ? 2 : 1;
        format.sampleRate = kFlagRates[(flags >> 2) & 3];
        switch (soundFormat) {
            case 4:   // Nellymoser 16 kHz mono, and 8 kHz
            case 11:  // Speex: 16 kHz mono, whatever the flags say
                format.sampleRate = 16000;
                format.channels = 1;
                break;
            case 5:
                format.sampleRate = 8000;
                format.channels = 1;
                break;
            case 7:  // G.711 A-law and mu-law
            case 8:
            case 14:  // MP3 8 kHz
                format.sampleRate = 8000;
                break;
            case kSoundFormatAac:
            case kSoundFormatExHeader:
            case 2:
                format.sampleSize = 16;  // decoded samples; the flags byte does not count them
                break;
            default:
                break;
        }
        // An enhanced tag's flags say nothing but the format.
        if (soundFormat == kSoundFormatExHeader) format.sampleRate = format.channels = 0;
        return true;
    } catch (...) {
    }
    return false;
}

uint32_t oFlv::LastTimeStamp() {
    for (uint32_t i = TagCount(); i >= 1; --i) {
        const Entry entry = EntryAt(Tags, i - 1);
        if (entry.IsTag()) return entry.Time();
    }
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

    // The same for a recorded audio tag, from what its record kept.
    int32_t Length(const Record& r) {
        const uint8_t flags = r.lead;
        const uint8_t format = flags >> 4;
        const uint32_t dataSize = oFlvTagList::PayloadSize(r) - 1;
        if ((format != kSoundFormatAac && format != kSoundFormatExHeader) || dataSize == 0) {
            // Tags of one stream mostly repeat their flags and size: the divisions are done once
            // for each run of them.
            const uint64_t key = uint64_t{flags} << 40 | uint64_t{r.kept} << 32 | dataSize;
            if (key != m_lengthKey) {
                m_lengthKey = key;
                m_length = oFlvAudioTag::LengthOfKept(flags, dataSize, r.kept);
            }
            return m_length;
        }
        // A record never needs the header walked: such tags keep their objects.
        uint32_t samples48k = 0;
        switch (oFlvAudioTag::TimingOfKept(r.kept, samples48k)) {
            case oFlvAudioTag::Timing::AacFrame:
                return m_aacRate ? SampleMilliseconds(m_aacSamples, m_aacRate) : -1;
            case oFlvAudioTag::Timing::Opus:
                return SampleMilliseconds(samples48k, 48000);
            default:
                return -1;
        }
    }

  private:
    uint32_t m_aacRate = 0;
    uint32_t m_aacSamples = 0;
    uint64_t m_lengthKey = UINT64_MAX;  // what the last length was worked out from (never a real key)
    int32_t m_length = 0;
};

// The end times, one tag at a time in list order; Finish sets the last video tag's end and
// yields the duration. Tags are entries of the list by index.
class EndTimeWalk {
  public:
    explicit EndTimeWalk(oFlvTagList& tags) : m_tags(tags) {}

    void Add(uint32_t i, const Entry& entry) {
        const uint32_t time = entry.Time();
        switch (entry.Type()) {
            case kFlvAudio: {
                int32_t length = -1;
                if (!entry.tag)
                    length = m_audioClock.Length(entry.record);
                else if (const oFlvAudioTag* audio = AsAudio(*entry.tag))
                    length = m_audioClock.Length(*audio);
                if (length < 0) {
                    // Unknown play time: this tag covers its own instant, and the sound before
                    // it keeps the end it had.
                    m_tags.SetEndTime(i, time);
                } else {
                    const uint64_t end = length == 0 ? time : uint64_t{time} + uint32_t(length) - 1;
                    m_tags.SetEndTime(i, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
                    if (m_lastAudio >= 0 && time < m_tags.EndTime(Last(m_lastAudio)))
                        m_tags.SetEndTime(Last(m_lastAudio), ClippedEnd(m_lastAudioTime, time));
                }
                m_lastAudio = i;
                m_lastAudioTime = time;
                break;
            }
            case kFlvVideo:
                if (m_lastVideo >= 0) m_tags.SetEndTime(Last(m_lastVideo), ClippedEnd(m_lastVideoTime, time));
                m_lastVideo = i;
                m_lastVideoTime = time;
                break;
            case kFlvScriptData:
                m_tags.SetEndTime(i, time);
                m_lastData = i;
                break;
            default:
                break;
        }
    }

    int32_t Finish() {
        int64_t cache = -1;
        if (m_lastAudio >= 0) cache = m_tags.EndTime(Last(m_lastAudio));
        if (m_lastVideo >= 0) {
            const uint32_t time = m_lastVideoTime;
            m_tags.SetEndTime(Last(m_lastVideo), time < cache ? static_cast<uint32_t>(cache) : time);
            cache = m_tags.EndTime(Last(m_lastVideo));
        }
        if (m_lastData >= 0 && m_tags.EndTime(Last(m_lastData)) > cache) cache = m_tags.EndTime(Last(m_lastData));
        // Past 24.8 days the duration no longer fits its signed field; it stays at the largest
        // value it can hold rather than turning negative (or into the "not computed" mark).
        return static_cast<int32_t>(std::min<int64_t>(cache, std::numeric_limits<int32_t>::max()));
    }

  private:
    static uint32_t Last(int64_t i) { return static_cast<uint32_t>(i); }
    // The end of an earlier tag at earlierTime that a later one at `time` cuts short: one
    // millisecond before it, but never before the earlier tag's own time; a later tag at 0 leaves
    // just the earlier time.
    static uint32_t ClippedEnd(uint32_t earlierTime, uint32_t time) {
        return time == 0 ? earlierTime : std::max(time - 1, earlierTime);
    }

    oFlvTagList& m_tags;
    AudioClock m_audioClock;
    int64_t m_lastAudio = -1, m_lastVideo = -1, m_lastData = -1;
    uint32_t m_lastAudioTime = 0, m_lastVideoTime = 0;
};

// Counts one tag of `bytes` written bytes (the previous-tag size that follows it included).
void AddToTotals(StreamTotals& totals, const Entry& entry, uint64_t bytes, const VideoRole& role) {
    switch (entry.Type()) {
        case kFlvAudio:
            totals.audioBytes += bytes;
            ++totals.audioFrames;
            break;
        case kFlvVideo:
            totals.videoBytes += bytes;
            ++(role.keyframe ? totals.keyFrames : totals.videoFrames);
            // A video-typed tag that is no video tag object counts as a frame, as it always has.
            if (role.picture || !entry.IsVideo()) ++totals.pictures;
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
    EndTimeWalk walk(Tags);
    for (uint32_t i = 0; i < Tags.Count(); ++i) {
        const Entry entry = EntryAt(Tags, i);
        if (entry.IsTag()) walk.Add(i, entry);
    }
    Duration = walk.Finish();
}

int32_t oFlv::GetDuration() {
    return Duration != -1 ? Duration : static_cast<int32_t>(LastTimeStamp());
}

void oFlv::GetStreamTotals(StreamTotals& totals) {
    totals = StreamTotals{};
    for (uint32_t i = 0; i < Tags.Count(); ++i) {
        const Entry entry = EntryAt(Tags, i);
        if (entry.IsTag()) AddToTotals(totals, entry, entry.FlvSize() + 4, entry.Role());
    }
    FinishTotals(totals, *this);
}

void ScanTags(oFlv& file, StreamTotals& totals, std::vector<KeyframeEntry>& keyframes, StreamTiming* timing) {
    totals = StreamTotals{};
    keyframes.clear();
    if (timing) *timing = StreamTiming{};
    oFlvTagList& tags = file.Tags;
    EndTimeWalk walk(tags);
    for (uint32_t i = 0; i < tags.Count(); ++i) {
        const Entry entry = EntryAt(tags, i);
        if (!entry.IsTag()) continue;
        walk.Add(i, entry);
        const VideoRole role = entry.Role();
        const uint64_t size = entry.FlvSize();
        AddToTotals(totals, entry, size + 4, role);
        if (role.keyframe) keyframes.push_back({entry.Time(), entry.FileOffset()});
        if (!timing) continue;
        if (entry.Type() == kFlvVideo) {
            timing->video.AddBytes(size - 11);
            if (role.picture || !entry.IsVideo()) timing->video.AddTime(entry.Time());
        } else if (entry.Type() == kFlvAudio) {
            timing->audio.AddBytes(size - 11);
            timing->audio.AddTime(entry.Time());
        }
    }
    file.Duration = walk.Finish();
    FinishTotals(totals, file);
}

double TrackTiming::TypicalSpacing() const {
    if (spacingCount == 0) return 0;
    uint32_t median = 1;
    for (uint64_t seen = 0; median < kBins; ++median) {
        seen += spacings[median];
        if (seen * 2 >= spacingCount) break;
    }
    if (median >= kBins - 1) return kBins - 1;  // a second apart or more: only the bound is known
    uint64_t count = 0, sum = 0;
    for (uint32_t gap = median - 1; gap <= median + 1; ++gap) {
        if (gap == 0 || gap >= kBins - 1) continue;
        count += spacings[gap];
        sum += uint64_t{spacings[gap]} * gap;
    }
    return static_cast<double>(sum) / static_cast<double>(count);
}

std::vector<KeyframeEntry> Keyframes(oFlv& file) {
    std::vector<KeyframeEntry> keyframes;
    for (uint32_t i = 0; i < file.Tags.Count(); ++i) {
        const Entry entry = EntryAt(file.Tags, i);
        if (entry.IsTag() && entry.Role().keyframe) keyframes.push_back({entry.Time(), entry.FileOffset()});
    }
    return keyframes;
}

std::vector<uint64_t> KeyframeFilePositions(oFlv& file) {
    std::vector<uint64_t> positions;
    uint64_t position = 9 + uint64_t{file.ExtraData.Size()};
    for (uint32_t i = 0; i < file.Tags.Count(); ++i) {
        const Entry entry = EntryAt(file.Tags, i);
        if (!entry.IsTag()) throw Exception("Tag list holds an entry that is not a tag");
        position += 4;  // the previous-tag size in front of the tag
        if (entry.Role().keyframe) positions.push_back(position);
        position += entry.FlvSize();
    }
    return positions;
}

uint32_t FirstTagAtOrAfter(oFlv& file, uint32_t from, uint32_t time) {
    for (uint32_t i = from; i < file.Tags.Count(); ++i) {
        const Entry entry = EntryAt(file.Tags, i);
        if (entry.IsTag() && entry.Time() >= time) return i;
    }
    return file.Tags.Count();
}

int64_t oFlv::VideoCodecId() {
    try {
        const uint32_t n = TagCount();
        for (uint32_t i = 0; i < n; ++i) {
            const Entry entry = EntryAt(Tags, i);
            if (!entry.IsTag() || entry.Type() != kFlvVideo) continue;
            // An enhanced tag names its codec in a header that only its object reads.
            if (!entry.tag && !(entry.Lead() & 0x80)) return entry.Lead() & 0x0F;
            const oRef<oFlvTag> tag = Tags.Peek(i);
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
        for (uint32_t i = 0; i < n; ++i) {
            const Entry entry = EntryAt(Tags, i);
            // Empty audio tags say nothing about the sound; skip them.
            if (!entry.IsTag() || entry.Type() != kFlvAudio) continue;
            if (entry.tag && entry.tag->DataSize.Value == 0) continue;
            if (!entry.tag && entry.Lead() >> 4 != kSoundFormatExHeader) return entry.Lead() >> 4;
            const oRef<oFlvTag> tag = Tags.Peek(i);
            const oFlvAudioTag* audio = AsAudio(*tag);
            return audio ? audio->CodecKey() : -1;
        }
    } catch (...) {
    }
    return -1;
}

uint32_t oFlv::LastKeyframeTimeStamp() {
    for (uint32_t i = TagCount(); i >= 1; --i) {
        const Entry entry = EntryAt(Tags, i - 1);
        if (entry.IsTag() && entry.Role().keyframe) return entry.Time();
    }
    return 0;
}

int32_t oFlv::AudioDelay() {
    int64_t firstAudio = -1, firstVideo = -1;
    const uint32_t n = TagCount();
    for (uint32_t i = 0; i < n && (firstAudio < 0 || firstVideo < 0); ++i) {
        const Entry entry = EntryAt(Tags, i);
        if (!entry.IsTag()) continue;
        if (firstAudio < 0 && entry.Type() == kFlvAudio) firstAudio = entry.Time();
        if (firstVideo < 0 && entry.Type() == kFlvVideo) firstVideo = entry.Time();
    }
    if (firstAudio < 0 || firstVideo < 0) return kNoAudioDelay;
    const int64_t delay = firstVideo - firstAudio;
    return static_cast<int32_t>(std::clamp<int64_t>(delay, 0, std::numeric_limits<int32_t>::max()));
}

bool oFlv::CanSeekToEnd() {
    for (uint32_t i = TagCount(); i >= 1; --i) {
        const Entry entry = EntryAt(Tags, i - 1);
        if (!entry.IsTag() || entry.Type() != kFlvVideo) continue;
        // A video-typed tag that is no video tag object ends the walk as it always has.
        if (!entry.IsVideo()) return false;
        const VideoRole role = entry.Role();
        if (role.seekable) return role.keyframe;
    }
    return true;
}

}  // namespace zavrin
