#include "flv/oFlvVideoTag.h"

#include "core/MemoryMap.h"
#include "core/koStream.h"

namespace zavrin {

namespace {

// Sorenson H.263 picture sizes by the 3-bit size code; 0 and 1 carry the size themselves.
constexpr int32_t kH263Sizes[8][2] = {{0, 0},    {0, 0},     {352, 288}, {176, 144},
                                      {128, 96}, {320, 240}, {160, 120}, {0, 0}};
}  // namespace

StringListPtr oFlvVideoTag::GetPropertyText(int index) {
    switch (index - oFlvTag::PropertyCount()) {
        case 1: {
            auto lines = std::make_unique<StringList>();
            if (VideoData.Size() > 0) {
                lines->push_back("Codec ID: " + CodecText());
                lines->push_back("Frame Type: " + FrameTypeText());
            }
            return lines;
        }
        case 2: {
            auto lines = std::make_unique<StringList>();
            if (VideoData.Size() > 0) {
                int32_t width, height;
                GetDimensions(width, height);
                lines->push_back("Width: " + std::to_string(width));
                lines->push_back("Height: " + std::to_string(height));
            }
            return lines;
        }
        default:
            return oFlvTag::GetPropertyText(index);
    }
}

std::string oFlvVideoTag::CodecText() const {
    switch (CodecId()) {
        case 2:
            return "Sorenson H.263";
        case 3:
            return "Screen Video";
        case 4:
            return "On2 VP6";
        case 5:
            return "On2 VP6 (alpha)";
        case 6:
            return "Screen Video V2";
        default:
            return "Unknown codec (ID:" + std::to_string(CodecId()) + ")";
    }
}

std::string oFlvVideoTag::FrameTypeText() const {
    switch (FrameType()) {
        case 1:
            return "keyframe";
        case 2:
            return "inter frame";
        case 3:
            return "disposable inter frame";
        default:
            return "FT" + std::to_string(FrameType());
    }
}

bool oFlvVideoTag::HasPacketTypes() const {
    return HasPacketTypes(VideoFlags.Value);
}

VideoTagHeader oFlvVideoTag::Header() const {
    return ParseVideoTagHeader(VideoFlags.Value, VideoData.Bytes(), VideoData.Size());
}

namespace {

VideoRole RoleFromHeader(const VideoTagHeader& header) {
    // An end of sequence, metadata or a command holds no picture to seek to, and a header that
    // cannot be read tells nothing about its picture.
    if (!header.ok || header.isEndOfSequence || header.isMetadata || header.isCommand) return {};
    return {header.frameType == kVideoFrameKey, header.carriesPicture, true};
}

}  // namespace

VideoRole oFlvVideoTag::Role() const {
    if (!HasPacketTypes()) return {FrameType() == kVideoFrameKey, true, true};
    VideoRole role;
    if (KeptRole(role)) return role;
    return RoleFromHeader(Header());
}

uint8_t oFlvVideoTag::KeptByteOf(const uint8_t* payload, uint32_t n) {
    if (n == 0 || !HasPacketTypes(payload[0])) return 0;
    const VideoRole role = RoleFromHeader(ParseVideoTagHeader(payload[0], payload + 1, n - 1));
    return static_cast<uint8_t>(kRoleKept | (role.keyframe ? kRoleKeyframe : 0) | (role.picture ? kRolePicture : 0) |
                                (role.seekable ? kRoleSeekable : 0));
}

void oFlvVideoTag::LoadData(koStream& stream, DecodeContext& context) {
    // The whole payload, read where it is now (a buffer of the loader, usually) rather than in
    // the view the data becomes.
    const uint32_t n = stream.Remaining();
    const uint8_t* bytes = n > 0 ? stream.Data() + stream.Position() - 1 : nullptr;
    oFlvMediaTag::LoadData(stream, context);
    if (!bytes || !VideoData.Stream.Borrowed()) return;
    if (const uint8_t kept = KeptByteOf(bytes, n)) VideoData.OwnerByte = kept;
}

bool oFlvVideoTag::KeptRole(VideoRole& role) const {
    const uint8_t kept = VideoData.OwnerByte;
    const TMemoryMappedFile* file = VideoData.Stream.Lender();
    if (!(kept & kRoleKept) || !VideoData.Stream.Borrowed() || !file ||
        VideoData.Bytes() != file->view + FileOffset.Value + 1)
        return false;
    role = {(kept & kRoleKeyframe) != 0, (kept & kRolePicture) != 0, (kept & kRoleSeekable) != 0};
    return true;
}

int64_t oFlvVideoTag::CodecKey() const {
    if (VideoFlags.Value & 0x80) {
        const VideoTagHeader header = Header();
        if (header.ok && header.fourcc) return header.fourcc;
    }
    return CodecId();
}

namespace {

// The picture size a tag with packet types carries: in the configuration record of an AVC or
// HEVC sequence header, the sequence header OBU of an AV1 sequence start, or the uncompressed
// header of a VP9 key frame. Other packets carry none.
bool PacketPictureSize(const VideoTagHeader& header, const uint8_t* data, int32_t& width, int32_t& height) {
    if (!header.ok || header.dataSize == 0) return false;
    const size_t size = header.dataSize;
    if (!header.enhanced) {
        if (!header.isSequenceHeader) return false;
        if (header.codecId == kVideoCodecAvc) return AvcPictureSize(data, size, width, height);
        if (header.codecId == kVideoCodecHevc) return HevcPictureSize(data, size, width, height);
        return false;
    }
    switch (header.fourcc) {
        case MakeFourCc("avc1"):
            return header.isSequenceHeader && AvcPictureSize(data, size, width, height);
        case MakeFourCc("hvc1"):
            return header.isSequenceHeader && HevcPictureSize(data, size, width, height);
        case MakeFourCc("av01"):
            return header.isSequenceHeader && Av1PictureSize(data, size, width, height);
        case MakeFourCc("vp09"):
            // The VP9 record holds no size; the first key frame's header does.
            return header.carriesPicture && Vp9PictureSize(data, size, width, height);
        default:
            return false;
    }
}

}  // namespace

void oFlvVideoTag::GetDimensions(int32_t& width, int32_t& height) const {
    width = 0;
    height = 0;
    if (HasPacketTypes()) {
        const VideoTagHeader header = Header();
        // The header's offsets count from the flags byte, which VideoData does not hold.
        const uint8_t* data =
            header.ok && header.dataSize ? VideoData.Bytes() + (header.dataOffset - 1) : nullptr;
        int32_t w = 0, h = 0;
        if (data && PacketPictureSize(header, data, w, h)) {
            width = w;
            height = h;
        }
        return;
    }
    if (VideoData.Size() == 0) return;
    // Read through a window so the data's own position is left alone.
    auto bits = koStream::CreateOnMemory(VideoData.Bytes(), static_cast<int32_t>(VideoData.Size()));
    if (!bits) return;
    try {
        switch (CodecId()) {
            case 2: {
                // Sorenson H.263 picture header: start code (17 bits), version (5), temporal
                // reference (8), picture size (3), then for sizes 0 and 1 width and height.
                bits->ReadBits(17);
                bits->ReadBits(5);
                bits->ReadBits(8);
                const uint32_t code = bits->ReadBits(3);
                if (code <= 1) {
                    const uint32_t fieldBits = code == 0 ? 8 : 16;
                    const int32_t w = static_cast<int32_t>(bits->ReadBits(fieldBits));
                    const int32_t h = static_cast<int32_t>(bits->ReadBits(fieldBits));
                    width = w;
                    height = h;
                } else {
                    width = kH263Sizes[code][0];
                    height = kH263Sizes[code][1];
                }
                break;
            }
            case 3:
            case 6: {
                // Screen video: block width (4 bits), image width (12), block height (4),
                // image height (12).
                bits->ReadBits(4);
                const int32_t w = static_cast<int32_t>(bits->ReadBits(12));
                bits->ReadBits(4);
                const int32_t h = static_cast<int32_t>(bits->ReadBits(12));
                width = w;
                height = h;
                break;
            }
            case 4:
            case 5: {
                // VP6: byte 1 holds the horizontal (upper nibble) and vertical (lower nibble)
                // crop; the picture header follows (after a 3-byte alpha offset for codec 5),
                // with the macroblock rows and columns in its third and fourth bytes.
                const uint32_t rows = CodecId() == 4 ? 4 : 7;
                const uint8_t adjust = bits->ByteAt(1);
                const int32_t h = 16 * bits->ByteAt(rows) - (adjust & 0x0F);
                const int32_t w = 16 * bits->ByteAt(rows + 1) - (adjust >> 4);
                width = w;
                height = h;
                break;
            }
            default:
                break;
        }
    } catch (const std::exception&) {
        width = 0;
        height = 0;
    }
}

}  // namespace zavrin
