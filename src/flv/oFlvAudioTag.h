#pragma once
// The audio tag (type 8): the sound flags byte and the sound data after it.
#include "flv/CodecHeaders.h"
#include "flv/oFlvTag.h"

namespace zavrin {

class oFlvAudioTag : public oFlvMediaTag {
  public:
    // Bits 7-4 format, 3-2 rate, 1 sample size, 0 channels. Marked Unassigned until a payload
    // has been read into it, so that a payload of only this byte is written back as it came.
    oUI8 SoundFlags;
    oStreamData SoundData;  // the payload after the flags byte

    uint16_t TypeId() const override { return kFlvAudioTagId; }
    std::string GetText() override { return "[FlvAudioTag]"; }
    StringListPtr GetPropertyText(int index) override;

    uint8_t SoundFormat() const { return SoundFlags.Value >> 4; }
    uint8_t SoundRate() const { return SoundFormat() == 5 ? 4 : (SoundFlags.Value >> 2) & 3; }
    uint8_t SoundSize() const { return (SoundFlags.Value >> 1) & 1; }
    uint8_t SoundType() const { return SoundFormat() == 5 ? 0 : SoundFlags.Value & 1; }

    std::string FormatText() const;
    std::string RateText() const;
    std::string SizeText() const;
    std::string TypeText() const;

    // Playing time of SoundData in milliseconds: 0 without sound data, -1 when it cannot be told.
    // AAC needs the stream's configuration and Opus is enhanced: the statistics time those.
    int32_t GetLength() const;

    // The payload's header walked up to the codec data (offsets count from the flags byte).
    AudioTagHeader Header() const;
    // The codec the tag names: the FourCC as a big-endian number for an enhanced tag (sound
    // format 9) whose header can be read, else SoundFormat().
    int64_t CodecKey() const;

    // How the play-time walk times an AAC or enhanced tag, as worked out from its bytes when it
    // was read: Walk when the header must be walked again (an AAC configuration, a layout read
    // rarely), Untimed (no play time of its own), AacFrame (one frame of the stream's
    // configuration), Opus (samples48k at 48 kHz). False when nothing was kept (another format,
    // a tag not read from a file, or data changed since).
    enum class Timing : uint8_t { Walk, Untimed, AacFrame, Opus };
    bool KeptTiming(Timing& timing, uint32_t& samples48k) const;
    // What LoadData keeps of a payload of n bytes (flags byte first) read from a file: the byte
    // KeptTiming and the MPEG bits are told from, 0 when nothing is kept. A tag list keeps it in
    // place of the tag object.
    static uint8_t KeptByteOf(const uint8_t* payload, uint32_t n);
    // The same answers from a kept byte: GetLength of a tag with these flags and dataSize bytes of
    // sound data (the MPEG bits taken from kept), and its Timing for AAC and enhanced tags.
    static int32_t LengthOfKept(uint8_t flags, uint32_t dataSize, uint8_t kept);
    static Timing TimingOfKept(uint8_t kept, uint32_t& samples48k);

    void LoadData(koStream& stream, DecodeContext& context) override;

  protected:
    const Layout& TagLayout() const override { return kLayout; }
    oUI8& FlagsMember() override { return SoundFlags; }
    oStreamData& DataMember() override { return SoundData; }

  private:
    static constexpr Layout kLayout{kFlvAudio, "SoundFlags", "SoundData"};
    // SoundData.OwnerByte: the MPEG version bits (5-4) and bitrate index (3-0) of the sound data
    // as read, with kMpegBitsKept. They hold while the data is the view of the input it was
    // read as; reading them there again would bring in a page of the input for every tag.
    // For AAC (format 10) and enhanced tags (format 9) the byte holds their Timing instead:
    // kMpegBitsKept, the timing in bits 5-4 (Walk, Untimed, AacFrame) or bit 6 with an Opus
    // packet's length in 2.5 ms units in bits 5-0.
    static constexpr uint8_t kMpegBitsKept = 0x80;
    static constexpr uint8_t kOpusTimed = 0x40;
    bool KeptMpegBits(uint8_t& version, uint8_t& index) const;
    bool KeptByte(uint8_t& kept) const;
};

}  // namespace zavrin
