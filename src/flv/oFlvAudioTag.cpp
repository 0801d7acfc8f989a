#include "flv/oFlvAudioTag.h"

#include <cstdint>
#include <limits>

#include "core/MemoryMap.h"
#include "core/koStream.h"

namespace zavrin {

namespace {

// Layer III bitrates in kbit/s by bitrate index 1..14.
constexpr uint32_t kMpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint32_t kMpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Samples per second by rate index, in round figures (5500 rather than 5512, 11000 rather than
// 11025, ...); lengths are computed with these.
constexpr uint32_t kRates[5] = {5500, 11000, 22000, 44000, 8000};

int32_t ClampLength(uint64_t ms) {
    return ms > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(ms);
}
}  // namespace

StringListPtr oFlvAudioTag::GetPropertyText(int index) {
    switch (index - oFlvTag::PropertyCount()) {
        case 1: {
            auto lines = std::make_unique<StringList>();
            if (SoundData.Size() > 0) {
                lines->push_back("Format: " + FormatText());
                lines->push_back("Rate: " + RateText());
                lines->push_back("Size: " + SizeText());
                lines->push_back("Type: " + TypeText());
            }
            return lines;
        }
        case 2: {
            auto lines = std::make_unique<StringList>();
            if (SoundData.Size() > 0) lines->push_back("Length: " + std::to_string(GetLength()) + " ms");
            return lines;
        }
        default:
            return oFlvTag::GetPropertyText(index);
    }
}

std::string oFlvAudioTag::FormatText() const {
    switch (SoundFormat()) {
        case 0:
            return "Uncompressed";
        case 1:
            return "ADPCM";
        case 2:
            return "MP3";
        case 5:
        case 6:
            return "Nellymoser";
        default:
            return "SF" + std::to_string(SoundFormat());
    }
}

std::string oFlvAudioTag::RateText() const {
    static const char* const texts[5] = {"5.5kHz", "11kHz", "22kHz", "44kHz", "8kHz"};
    return texts[SoundRate()];
}

std::string oFlvAudioTag::SizeText() const {
    return SoundSize() ? "16bit" : "8bit";
}

std::string oFlvAudioTag::TypeText() const {
    return SoundType() ? "Stereo" : "Mono";
}

namespace {

// Playing time of n bytes of sound data after the flags byte; mpegBits tells whether version and
// index hold an MP3 frame's version bits and bitrate index, else data is read for them.
int32_t LengthOf(uint8_t flags, uint64_t n, const uint8_t* data, bool mpegBits, uint8_t version, uint8_t index) {
    if (n == 0) return 0;
    const uint8_t format = flags >> 4;
    const uint32_t rate = kRates[format == 5 ? 4 : (flags >> 2) & 3];
    uint64_t bytesPerSecond = rate;
    if ((flags >> 1) & 1) bytesPerSecond *= 2;
    if (format != 5 && (flags & 1)) bytesPerSecond *= 2;
    switch (format) {
        case 0:
            return ClampLength(n * 1000 / bytesPerSecond);
        case 2: {
            // The data starts with an MPEG audio frame header:
            //   byte 1: sync (11 bits, with byte 0), version (bits 4-3), layer, protection
            //   byte 2: bitrate index (bits 7-4), sampling rate, padding, private
            if (n <= 3) return -1;
            if (!mpegBits) {
                version = (data[1] >> 3) & 3;
                index = data[2] >> 4;
            }
            if (version == 1 || index == 0 || index == 15) return -1;
            const uint32_t kbps = version == 3 ? kMpeg1Kbps[index] : kMpeg2Kbps[index];
            return ClampLength(n / (kbps / 8));
        }
        case 5:
            return ClampLength(n / 64 * 32);  // 64-byte blocks of 32 ms at 8 kHz
        case 6:
            // Nellymoser blocks are 64 bytes holding 256 samples each, at the rate of the rate
            // bits: a block lasts 256,000 / rate ms (32 ms at 8 kHz, as for format 5).
            return ClampLength(n / 64 * 256000 / rate);
        default:
            return -1;
    }
}

}  // namespace

int32_t oFlvAudioTag::GetLength() const {
    uint8_t version = 0, index = 0;
    const bool kept = KeptMpegBits(version, index);
    return LengthOf(SoundFlags.Value, SoundData.Size(), SoundData.Bytes(), kept, version, index);
}

int32_t oFlvAudioTag::LengthOfKept(uint8_t flags, uint32_t dataSize, uint8_t kept) {
    return LengthOf(flags, dataSize, nullptr, true, (kept >> 4) & 3, kept & 15);
}

AudioTagHeader oFlvAudioTag::Header() const {
    return ParseAudioTagHeader(SoundFlags.Value, SoundData.Bytes(), SoundData.Size());
}

int64_t oFlvAudioTag::CodecKey() const {
    if (SoundFormat() == kSoundFormatExHeader) {
        const AudioTagHeader header = Header();
        if (header.ok && header.fourcc) return header.fourcc;
    }
    return SoundFormat();
}

namespace {

// How an AAC or enhanced tag is timed, from its whole payload (flags byte first).
oFlvAudioTag::Timing TimingOf(const uint8_t* payload, uint32_t n, uint32_t& samples48k) {
    using Timing = oFlvAudioTag::Timing;
    samples48k = 0;
    const AudioTagHeader header = ParseAudioTagHeader(payload[0], payload + 1, n - 1);
    if (!header.ok) return Timing::Untimed;
    const bool aac = !header.enhanced || header.fourcc == MakeFourCc("mp4a");
    if (aac) {
        if (header.isSequenceHeader) return Timing::Walk;
        return header.carriesFrames && header.dataSize ? Timing::AacFrame : Timing::Untimed;
    }
    if (header.fourcc == MakeFourCc("Opus") && header.carriesFrames && header.dataSize) {
        if (!OpusPacketSamples(payload + header.dataOffset, header.dataSize, samples48k)) return Timing::Untimed;
        return samples48k % 120 == 0 && samples48k / 120 < 64 ? Timing::Opus : Timing::Walk;
    }
    return Timing::Untimed;
}

}  // namespace

uint8_t oFlvAudioTag::KeptByteOf(const uint8_t* payload, uint32_t n) {
    if (n == 0) return 0;
    const uint8_t format = payload[0] >> 4;
    if (format == kSoundFormatAac || format == kSoundFormatExHeader) {
        if (n < 2) return 0;
        uint32_t samples48k = 0;
        const Timing timing = TimingOf(payload, n, samples48k);
        return static_cast<uint8_t>(kMpegBitsKept | (timing == Timing::Opus ? kOpusTimed | samples48k / 120
                                                                           : static_cast<uint8_t>(timing) << 4));
    }
    if (n >= 4) return static_cast<uint8_t>(kMpegBitsKept | ((payload[2] >> 3) & 3) << 4 | payload[3] >> 4);
    return 0;
}

void oFlvAudioTag::LoadData(koStream& stream, DecodeContext& context) {
    // The payload, read where it is now (a buffer of the loader, usually) rather than in the view
    // the data becomes.
    const uint32_t n = stream.Remaining();
    const uint8_t* bytes = n > 0 ? stream.Data() + stream.Position() - 1 : nullptr;
    oFlvMediaTag::LoadData(stream, context);
    if (!bytes || !SoundData.Stream.Borrowed()) return;
    if (const uint8_t kept = KeptByteOf(bytes, n)) SoundData.OwnerByte = kept;
}

bool oFlvAudioTag::KeptByte(uint8_t& kept) const {
    kept = SoundData.OwnerByte;
    const TMemoryMappedFile* file = SoundData.Stream.Lender();
    return (kept & kMpegBitsKept) && SoundData.Stream.Borrowed() && file &&
           SoundData.Bytes() == file->view + FileOffset.Value + 1;
}

bool oFlvAudioTag::KeptMpegBits(uint8_t& version, uint8_t& index) const {
    uint8_t kept = 0;
    const uint8_t format = SoundFormat();
    if (format == kSoundFormatAac || format == kSoundFormatExHeader || !KeptByte(kept)) return false;
    version = (kept >> 4) & 3;
    index = kept & 15;
    return true;
}

bool oFlvAudioTag::KeptTiming(Timing& timing, uint32_t& samples48k) const {
    uint8_t kept = 0;
    const uint8_t format = SoundFormat();
    if ((format != kSoundFormatAac && format != kSoundFormatExHeader) || !KeptByte(kept)) return false;
    timing = TimingOfKept(kept, samples48k);
    return true;
}

oFlvAudioTag::Timing oFlvAudioTag::TimingOfKept(uint8_t kept, uint32_t& samples48k) {
    if (kept & kOpusTimed) {
        samples48k = (kept & 0x3F) * 120u;
        return Timing::Opus;
    }
    samples48k = 0;
    return static_cast<Timing>((kept >> 4) & 3);
}

}  // namespace zavrin
