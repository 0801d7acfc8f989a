#pragma once
// The video tag (type 9): the video flags byte and the video data after it.
#include "flv/CodecHeaders.h"
#include "flv/oFlvTag.h"

namespace zavrin {

// What the statistics ask of one video tag.
struct VideoRole {
    bool keyframe = false;
    bool picture = false;   // holds a coded picture: a frame of the frame rate
    bool seekable = false;  // looked at by CanSeekToEnd
};

class oFlvVideoTag : public oFlvMediaTag {
  public:
    // Bits 7-4 frame type, 3-0 codec. Marked Unassigned until a payload has been read into it,
    // so that a payload of only this byte is written back as it came.
    oUI8 VideoFlags;
    oStreamData VideoData;  // the payload after the flags byte, starting with the picture header

    uint16_t TypeId() const override { return kFlvVideoTagId; }
    std::string GetText() override { return "[FlvVideoTag]"; }
    StringListPtr GetPropertyText(int index) override;

    uint8_t CodecId() const { return VideoFlags.Value & 0x0F; }
    uint8_t FrameType() const { return VideoFlags.Value >> 4; }  // 1 is a keyframe
    std::string CodecText() const;
    std::string FrameTypeText() const;

    // Picture size in pixels read from the codec's picture header; 0 x 0 when it cannot be read.
    // AVC and HEVC (classic or enhanced) give it in their sequence headers, AV1 in its sequence
    // start and VP9 in its key frames; their other tags give 0 x 0.
    void GetDimensions(int32_t& width, int32_t& height) const;

    // Whether the payload carries a packet type after the flags byte: AVC (7), HEVC as servers send
    // it with id 12, and every enhanced tag (bit 7 of the flags). Only in these does a tag tell
    // a picture from a sequence header, an end of sequence, metadata or a command.
    bool HasPacketTypes() const;
    // The payload's header walked up to the codec data (offsets count from the flags byte).
    VideoTagHeader Header() const;
    // The codec the tag names: the FourCC as a big-endian number for an enhanced tag whose header
    // can be read, else CodecId().
    int64_t CodecKey() const;
    // Keyframe, picture and seek point. Tags without packet types: every tag is a picture and a
    // seek point, a keyframe by its frame type. With packet types, an end of sequence, metadata, a
    // command or a header that cannot be read is none of them, and only coded frames are
    // pictures; the sequence header is a keyframe without a picture.
    VideoRole Role() const;
    void LoadData(koStream& stream, DecodeContext& context) override;

    // The same for a flags byte alone.
    static bool HasPacketTypes(uint8_t flags) {
        const uint8_t codec = flags & 0x0F;
        return (flags & 0x80) || codec == kVideoCodecAvc || codec == kVideoCodecHevc;
    }
    // What LoadData keeps of a payload of n bytes (flags byte first) read from a file, for Role:
    // 0 when nothing is kept. A tag list keeps it in place of the tag object.
    static uint8_t KeptByteOf(const uint8_t* payload, uint32_t n);
    // Role of a tag with these flags whose kept byte (for a tag with packet types) is kept.
    static VideoRole RoleOfKept(uint8_t flags, uint8_t kept) {
        if (!HasPacketTypes(flags)) return {flags >> 4 == kVideoFrameKey, true, true};
        return {(kept & kRoleKeyframe) != 0, (kept & kRolePicture) != 0, (kept & kRoleSeekable) != 0};
    }

  protected:
    const Layout& TagLayout() const override { return kLayout; }
    oUI8& FlagsMember() override { return VideoFlags; }
    oStreamData& DataMember() override { return VideoData; }

  private:
    static constexpr Layout kLayout{kFlvVideo, "VideoFlags", "VideoData"};
    // VideoData.OwnerByte: the Role of a tag with packet types, worked out from the bytes as they
    // were read (kRoleKept and the role bits). It holds while the data is the view of the input
    // it was read as; reading the header there again would bring in a page of the input for
    // every tag.
    static constexpr uint8_t kRoleKept = 0x80, kRoleKeyframe = 0x01, kRolePicture = 0x02, kRoleSeekable = 0x04;
    bool KeptRole(VideoRole& role) const;
};

}  // namespace zavrin
