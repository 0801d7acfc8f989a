#pragma once
// The audio tag (type 8): the sound flags byte and the sound data after it.
#include "flv/oFlvTag.h"

namespace zavrin {

class oFlvAudioTag : public oFlvMediaTag {
  public:
    // Bits 7-4 format, 3-2 rate, 1 sample size, 0 channels. Marked Unassigned until a payload
    // has been read into it, so that a payload of only this byte is written back as it came.
    oUI8 SoundFlags;
    oStreamData SoundData;  // the payload after the flags byte

    uint16_t TypeId() const override { return 0x4004; }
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
    int32_t GetLength() const;

  protected:
    const Layout& TagLayout() const override { return kLayout; }
    oUI8& FlagsMember() override { return SoundFlags; }
    oStreamData& DataMember() override { return SoundData; }

  private:
    static constexpr Layout kLayout{kFlvAudio, "SoundFlags", "SoundData"};
};

}  // namespace zavrin
