#include "flv/oFlvAudioTag.h"

#include <cstdint>
#include <limits>

#include "core/MemoryMap.h"
#include "core/koStream.h"

namespace zavrin {

// RawData lives outside the tag: a file holds one of these per frame.
static_assert(sizeof(oFlvAudioTag) == 184);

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

int32_t oFlvAudioTag::GetLength() const {
    const uint64_t n = SoundData.Size();
    if (n == 0) return 0;
    const uint32_t rate = kRates[SoundRate()];
    uint64_t bytesPerSecond = rate;
    if (SoundSize() == 1) bytesPerSecond *= 2;
    if (SoundType() == 1) bytesPerSecond *= 2;
    switch (SoundFormat()) {
        case 0:
            return ClampLength(n * 1000 / bytesPerSecond);
        case 2: {
            // The data starts with an MPEG audio frame header:
            //   byte 1: sync (11 bits, with byte 0), version (bits 4-3), layer, protection
            //   byte 2: bitrate index (bits 7-4), sampling rate, padding, private
            if (n <= 3) return -1;
            uint8_t version, index;
            if (!KeptMpegBits(version, index)) {
                const uint8_t* data = SoundData.Bytes();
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

void oFlvAudioTag::LoadData(koStream& stream) {
    // The flags byte and the first three bytes of the data, read where they are now (a buffer of
    // the loader, usually) rather than in the view the data becomes.
    const uint8_t* bytes = stream.Remaining() >= 4 ? stream.Data() + stream.Position() - 1 : nullptr;
    oFlvMediaTag::LoadData(stream);
    if (bytes && SoundData.Stream.Borrowed())
        SoundData.OwnerByte =
            static_cast<uint8_t>(kMpegBitsKept | ((bytes[2] >> 3) & 3) << 4 | bytes[3] >> 4);
}

bool oFlvAudioTag::KeptMpegBits(uint8_t& version, uint8_t& index) const {
    const uint8_t kept = SoundData.OwnerByte;
    const TMemoryMappedFile* file = SoundData.Stream.Lender();
    if (!(kept & kMpegBitsKept) || !SoundData.Stream.Borrowed() || !file ||
        SoundData.Bytes() != file->view + FileOffset.Value + 1)
        return false;
    version = (kept >> 4) & 3;
    index = kept & 15;
    return true;
}

}  // namespace zavrin
