#include "flv/CodecHeaders.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace zavrin {

namespace {

// ---------------------------------------------------------------------------------------------
// Bit reading

// Reads big-endian bit fields from a byte range. Reading past the end yields zeros and sets
// Failed(), which every parser checks before it trusts a result; so a field read after the end
// can never steer a parse for long, and no read touches memory past the range.
class BitReader {
  public:
    BitReader(const uint8_t* data, size_t size)
        : m_data(data), m_bits(size > std::numeric_limits<size_t>::max() / 8 ? 0 : size * 8) {
        if (m_bits == 0 && size) m_failed = true;
    }

    bool Failed() const { return m_failed; }
    size_t BitsLeft() const { return m_failed ? 0 : m_bits - m_pos; }

    // n <= 32 bits.
    uint32_t Bits(unsigned n) {
        if (n == 0) return 0;
        if (m_failed || n > m_bits - m_pos) {
            m_failed = true;
            return 0;
        }
        uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i, ++m_pos)
            value = (value << 1) | ((m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u);
        return value;
    }

    bool Flag() { return Bits(1) != 0; }

    void Skip(size_t n) {
        if (m_failed || n > m_bits - m_pos) {
            m_failed = true;
            return;
        }
        m_pos += n;
    }

    // Unsigned exp-Golomb: n leading zeros, a one, n more bits. More than 31 zeros cannot make a
    // 32-bit value and is taken as damage.
    uint32_t Ue() {
        unsigned zeros = 0;
        while (!Flag()) {
            if (m_failed || ++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        return uint32_t((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }

    // Signed exp-Golomb: 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
    int64_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? int64_t{(k >> 1) + 1} : -int64_t{k >> 1};
    }

    // Ue() with an upper bound; a larger value fails the reader.
    // A value above max fails the reading and reads as 0, so that no caller loops or allocates by
    // a count the header may not state.
    uint32_t UeMax(uint32_t max) {
        const uint32_t v = Ue();
        if (v <= max) return v;
        m_failed = true;
        return 0;
    }

  private:
    const uint8_t* m_data;
    size_t m_bits;
    size_t m_pos = 0;
    bool m_failed = false;
};

uint32_t Be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t Be24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
uint32_t Be32(const uint8_t* p) {
    return (Be24(p) << 8) | p[3];
}

int32_t Si24(const uint8_t* p) {
    const uint32_t v = Be24(p);
    return (v & 0x800000) ? int32_t(v) - 0x1000000 : int32_t(v);
}

// The payload of a NAL unit with the 00 00 03 escapes taken out (a 03 after two zero bytes was
// added only so that the payload never looks like a start code).
std::vector<uint8_t> Unescape(const uint8_t* nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    unsigned zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// A width or height computed in 64 bits; only positive values that fit an int32 are sizes.
bool StoreSize(int64_t w, int64_t h, int32_t& width, int32_t& height) {
    if (w <= 0 || h <= 0 || w > std::numeric_limits<int32_t>::max() ||
        h > std::numeric_limits<int32_t>::max())
        return false;
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tag headers

// A cursor over a tag payload after its first byte, which a tag object keeps apart from the rest:
// positions count from the first byte (position 1 is rest[0]), and reads past the end are refused.
struct ByteCursor {
    const uint8_t* rest;
    size_t end;
    size_t pos;

    // The bytes at a position of 1 or more.
    const uint8_t* At(size_t at) const { return rest + (at - 1); }
    bool Has(size_t n) const { return pos <= end && n <= end - pos; }
    bool Byte(uint8_t& v) {
        if (!Has(1)) return false;
        v = *At(pos++);
        return true;
    }
    bool FourCc(uint32_t& v) {
        if (!Has(4)) return false;
        v = Be32(At(pos));
        pos += 4;
        return true;
    }
};

// What the ex-header walk shares between audio and video.
struct ExWalk {
    uint8_t packetType = 0;
    uint32_t fourcc = 0;
    bool multitrack = false;
    uint8_t multitrackType = 0;
    uint8_t trackId = 0;
    uint32_t nanoOffset = 0;
};

// ModEx entries, each in front of the packet type it modifies:
//   size-1 (UI8; 255 means a UI16 size-1 follows) | data (size bytes) | modExType:4 packetType:4
// A nano-offset entry (modExType 0) holds the offset in its first three bytes.
bool WalkModEx(ByteCursor& c, uint8_t modExType, ExWalk& w) {
    while (w.packetType == modExType) {
        uint8_t b;
        if (!c.Byte(b)) return false;
        size_t dataSize = size_t{b} + 1;
        if (dataSize == 256) {
            if (!c.Has(2)) return false;
            dataSize = Be16(c.At(c.pos)) + 1;
            c.pos += 2;
        }
        if (!c.Has(dataSize)) return false;
        const size_t dataAt = c.pos;
        c.pos += dataSize;
        if (!c.Byte(b)) return false;
        const uint8_t entryType = b >> 4;
        w.packetType = b & 0x0F;
        if (entryType == 0 && dataSize >= 3) w.nanoOffset = Be24(c.At(dataAt));
    }
    return true;
}

// After the packet type (and any ModEx): the FourCC, or for a multitrack packet
//   multitrackType:4 packetType:4 | FourCC (unless each track names its own)
// and then the first track's
//   [FourCC if each track names its own] | trackId UI8 | [track size UI24 unless one track]
// The track size counts the bytes after it; the walk narrows the payload to that first track.
bool WalkFourCcAndTrack(ByteCursor& c, uint8_t multitrackPacketType, uint8_t modExType, ExWalk& w) {
    if (w.packetType != multitrackPacketType) return c.FourCc(w.fourcc);
    w.multitrack = true;
    uint8_t b;
    if (!c.Byte(b)) return false;
    w.multitrackType = b >> 4;
    w.packetType = b & 0x0F;
    // The inner type names what every track carries; nesting another multitrack or modifier
    // there has no defined layout.
    if (w.packetType == multitrackPacketType || w.packetType == modExType) return false;
    if (w.multitrackType > kManyTracksManyCodecs) return false;  // reserved: layout unknown
    // One codec for all tracks: its FourCC here, before the tracks. One per track: the first
    // track's FourCC opens that track, which starts here too. Either way the next 4 bytes.
    if (!c.FourCc(w.fourcc)) return false;
    if (!c.Byte(w.trackId)) return false;
    if (w.multitrackType != kOneTrack) {
        if (!c.Has(3)) return false;
        const size_t trackSize = Be24(c.At(c.pos));
        c.pos += 3;
        if (!c.Has(trackSize)) return false;
        c.end = c.pos + trackSize;
    }
    return true;
}

bool HasCompositionTime(uint32_t fourcc) {
    return fourcc == MakeFourCc("avc1") || fourcc == MakeFourCc("hvc1") || fourcc == MakeFourCc("vvc1");
}

void ParseExVideo(uint8_t first, const uint8_t* rest, size_t size, VideoTagHeader& h) {
    ByteCursor c{rest, size, 1};
    ExWalk w;
    w.packetType = first & 0x0F;
    if (!WalkModEx(c, kExVideoModEx, w)) return;
    h.packetType = w.packetType;
    h.timestampNanoOffset = w.nanoOffset;

    // A command frame carries one command byte and no FourCC; metadata is never a command.
    if (h.frameType == kVideoFrameCommand && w.packetType != kExVideoMetadata) {
        if (!c.Has(1)) return;
        h.isCommand = true;
        h.command = *c.At(c.pos);
        h.dataOffset = c.pos;
        h.dataSize = 1;
        h.ok = true;
        return;
    }
    if (!WalkFourCcAndTrack(c, kExVideoMultitrack, kExVideoModEx, w)) return;
    h.packetType = w.packetType;
    h.fourcc = w.fourcc;
    h.multitrack = w.multitrack;
    h.multitrackType = w.multitrackType;
    h.trackId = w.trackId;

    // Coded frames of the NAL-unit codecs start with a signed 24-bit composition time; the X form
    // leaves it out (zero).
    if (w.packetType == kExVideoCodedFrames && HasCompositionTime(w.fourcc)) {
        if (!c.Has(3)) return;
        h.compositionTime = Si24(c.At(c.pos));
        c.pos += 3;
    }
    h.dataOffset = c.pos;
    h.dataSize = c.end - c.pos;
    h.carriesPicture = w.packetType == kExVideoCodedFrames || w.packetType == kExVideoCodedFramesX;
    h.isSequenceHeader = w.packetType == kExVideoSequenceStart;
    h.isEndOfSequence = w.packetType == kExVideoSequenceEnd;
    h.isMetadata = w.packetType == kExVideoMetadata;
    h.ok = true;
}

void ParseClassicVideo(uint8_t first, const uint8_t* rest, size_t size, VideoTagHeader& h) {
    h.codecId = first & 0x0F;
    if (h.frameType == kVideoFrameCommand) {
        // frame type 5 | codec : command UI8
        if (size < 2) return;
        h.isCommand = true;
        h.command = rest[0];
        h.dataOffset = 1;
        h.dataSize = 1;
        h.ok = true;
        return;
    }
    switch (h.codecId) {
        case kVideoCodecAvc:
        case kVideoCodecHevc:
            // flags | packet type UI8 | composition time SI24 | data
            if (size < 5) return;
            h.packetType = rest[0];
            h.compositionTime = Si24(rest + 1);
            h.dataOffset = 5;
            h.carriesPicture = h.packetType == 1;
            h.isSequenceHeader = h.packetType == 0;
            h.isEndOfSequence = h.packetType == 2;
            break;
        case kVideoCodecVp6:
            // flags | horizontal:4 vertical:4 adjustment | data
            if (size < 2) return;
            h.dataOffset = 2;
            h.carriesPicture = true;
            break;
        case kVideoCodecVp6Alpha:
            // flags | adjustment UI8 | offset to alpha UI24 | data
            if (size < 5) return;
            h.dataOffset = 5;
            h.carriesPicture = true;
            break;
        default:
            h.dataOffset = 1;
            h.carriesPicture = true;
            break;
    }
    h.dataSize = size - h.dataOffset;
    h.ok = true;
}

}  // namespace

VideoTagHeader ParseVideoTagHeader(const uint8_t* payload, size_t size) {
    if (!payload || size == 0) return VideoTagHeader{};
    return ParseVideoTagHeader(payload[0], payload + 1, size - 1);
}

VideoTagHeader ParseVideoTagHeader(uint8_t first, const uint8_t* rest, size_t restSize) {
    VideoTagHeader h;
    if (!rest && restSize) return h;
    const size_t size = restSize + 1;
    h.enhanced = (first & 0x80) != 0;
    if (h.enhanced) {
        h.frameType = (first >> 4) & 0x07;
        ParseExVideo(first, rest, size, h);
    } else {
        h.frameType = first >> 4;
        ParseClassicVideo(first, rest, size, h);
    }
    return h;
}

AudioTagHeader ParseAudioTagHeader(const uint8_t* payload, size_t size) {
    if (!payload || size == 0) return AudioTagHeader{};
    return ParseAudioTagHeader(payload[0], payload + 1, size - 1);
}

AudioTagHeader ParseAudioTagHeader(uint8_t first, const uint8_t* rest, size_t restSize) {
    AudioTagHeader h;
    if (!rest && restSize) return h;
    const size_t size = restSize + 1;
    // format:4 | rate:2 size:1 type:1   (format 9: format:4 | packet type:4)
    h.soundFormat = first >> 4;
    if (h.soundFormat != kSoundFormatExHeader) {
        h.soundRate = (first >> 2) & 3;
        h.soundSize = (first >> 1) & 1;
        h.soundType = first & 1;
        if (h.soundFormat == kSoundFormatAac) {
            // flags | packet type UI8 (0 config, 1 raw) | data
            if (size < 2) return h;
            h.packetType = rest[0];
            h.dataOffset = 2;
            h.isSequenceHeader = h.packetType == 0;
            h.carriesFrames = h.packetType == 1;
        } else {
            h.dataOffset = 1;
            h.carriesFrames = true;
        }
        h.dataSize = size - h.dataOffset;
        h.ok = true;
        return h;
    }

    h.enhanced = true;
    ByteCursor c{rest, size, 1};
    ExWalk w;
    w.packetType = first & 0x0F;
    if (!WalkModEx(c, kExAudioModEx, w)) return h;
    h.timestampNanoOffset = w.nanoOffset;
    h.packetType = w.packetType;
    if (!WalkFourCcAndTrack(c, kExAudioMultitrack, kExAudioModEx, w)) return h;
    h.packetType = w.packetType;
    h.fourcc = w.fourcc;
    h.multitrack = w.multitrack;
    h.multitrackType = w.multitrackType;
    h.trackId = w.trackId;
    h.dataOffset = c.pos;
    h.dataSize = c.end - c.pos;
    h.isSequenceHeader = w.packetType == kExAudioSequenceStart;
    h.carriesFrames = w.packetType == kExAudioCodedFrames;
    h.isEndOfSequence = w.packetType == kExAudioSequenceEnd;
    h.isMultichannelConfig = w.packetType == kExAudioMultichannelConfig;
    h.ok = true;
    return h;
}

// ---------------------------------------------------------------------------------------------
// AVC

namespace {

bool AvcHighProfile(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// A scaling list is only walked: each delta (-128..127) moves the next scale; a next scale of 0
// repeats the last one for the rest of the list.
bool SkipAvcScalingList(BitReader& r, unsigned count) {
    int64_t last = 8, next = 8;
    for (unsigned j = 0; j < count; ++j) {
        if (next != 0) {
            const int64_t delta = r.Se();
            if (r.Failed() || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// The timing an SPS's VUI states: time_scale / num_units_in_tick ticks a second.
struct VuiTiming {
    uint32_t unitsInTick = 0;
    uint32_t timeScale = 0;
};

// The first fields of a VUI, the same in H.264 and HEVC: aspect ratio (255: the ratio itself),
// overscan, video signal type with its colour description, chroma sample location.
void SkipVuiDescription(BitReader& r) {
    if (r.Flag() && r.Bits(8) == 255) r.Skip(32);
    if (r.Flag()) r.Skip(1);
    if (r.Flag()) {
        r.Skip(4);
        if (r.Flag()) r.Skip(24);
    }
    if (r.Flag()) {
        r.Ue();
        r.Ue();
    }
}

// The picture size of an SPS and, with timing given, the VUI timing after it (left 0 when the
// SPS carries none).
bool AvcSpsWalk(const uint8_t* nal, size_t size, int32_t& width, int32_t& height, VuiTiming* timing) {
    // NAL header: forbidden:1 nal_ref_idc:2 type:5 (7 = SPS)
    if (size < 2 || (nal[0] & 0x80) || (nal[0] & 0x1F) != 7) return false;
    const std::vector<uint8_t> rbsp = Unescape(nal + 1, size - 1);
    BitReader r(rbsp.data(), rbsp.size());

    const uint32_t profile = r.Bits(8);
    r.Skip(16);   // constraint flags, level
    r.UeMax(31);  // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separateColourPlane = false;
    if (AvcHighProfile(profile)) {
        chromaFormat = r.UeMax(3);
        if (chromaFormat == 3) separateColourPlane = r.Flag();
        r.UeMax(6);      // luma bit depth - 8
        r.UeMax(6);      // chroma bit depth - 8
        r.Skip(1);       // qpprime_y_zero_transform_bypass
        if (r.Flag()) {  // seq_scaling_matrix_present: 6 lists of 16, then 2 (4:4:4: 6) of 64
            const unsigned lists = chromaFormat != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; ++i)
                if (r.Flag() && !SkipAvcScalingList(r, i < 6 ? 16 : 64)) return false;
        }
    }
    r.UeMax(12);  // log2_max_frame_num - 4
    const uint32_t pocType = r.UeMax(2);
    if (pocType == 0) {
        r.UeMax(12);  // log2_max_pic_order_cnt_lsb - 4
    } else if (pocType == 1) {
        r.Skip(1);  // delta_pic_order_always_zero
        r.Se();     // offset_for_non_ref_pic
        r.Se();     // offset_for_top_to_bottom_field
        const uint32_t cycle = r.UeMax(255);
        for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) r.Se();
    }
    r.Ue();     // max_num_ref_frames
    r.Skip(1);  // gaps_in_frame_num_value_allowed
    const uint64_t widthMbs = uint64_t{r.Ue()} + 1;
    const uint64_t heightMapUnits = uint64_t{r.Ue()} + 1;
    const bool frameMbsOnly = r.Flag();
    if (!frameMbsOnly) r.Skip(1);  // mb_adaptive_frame_field
    r.Skip(1);                     // direct_8x8_inference
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Flag()) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    if (r.Failed()) return false;

    // Cropping counts chroma samples: 2 luma columns for 4:2:0 and 4:2:2, 2 rows for 4:2:0; a field
    // pair doubles the rows. Monochrome and separate planes crop luma samples.
    const uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormat;
    const uint64_t fieldFactor = frameMbsOnly ? 1 : 2;
    uint64_t cropUnitX = 1, cropUnitY = fieldFactor;
    if (chromaArrayType != 0) {
        cropUnitX = chromaArrayType == 3 ? 1 : 2;
        cropUnitY = (chromaArrayType == 1 ? 2 : 1) * fieldFactor;
    }
    const int64_t w = int64_t(widthMbs * 16) - int64_t(cropUnitX * (cropLeft + cropRight));
    const int64_t h =
        int64_t(fieldFactor * heightMapUnits * 16) - int64_t(cropUnitY * (cropTop + cropBottom));
    if (!StoreSize(w, h, width, height)) return false;
    if (timing && r.Flag()) {  // vui_parameters_present
        SkipVuiDescription(r);
        if (r.Flag()) {  // timing_info_present
            const uint32_t units = r.Bits(32);
            const uint32_t scale = r.Bits(32);
            if (!r.Failed()) *timing = {units, scale};
        }
    }
    return true;
}

}  // namespace

bool AvcPictureSize(const uint8_t* record, size_t size, int32_t& width, int32_t& height) {
    // version 1 | profile | compatibility | level | 111111 length size-1:2 | 111 SPS count:5
    // then per SPS: length UI16 | NAL unit
    if (!record || size < 6 || record[0] != 1) return false;
    if ((record[5] & 0x1F) == 0 || size < 8) return false;
    const size_t nalSize = Be16(record + 6);
    if (nalSize > size - 8) return false;
    return AvcSpsWalk(record + 8, nalSize, width, height, nullptr);
}

bool AvcFrameRate(const uint8_t* record, size_t size, double& fps) {
    if (!record || size < 8 || record[0] != 1 || (record[5] & 0x1F) == 0) return false;
    const size_t nalSize = Be16(record + 6);
    if (nalSize > size - 8) return false;
    int32_t width = 0, height = 0;
    VuiTiming timing;
    if (!AvcSpsWalk(record + 8, nalSize, width, height, &timing) || timing.unitsInTick == 0 ||
        timing.timeScale == 0)
        return false;
    // A tick is a field: two of them make a frame.
    fps = static_cast<double>(timing.timeScale) / (2.0 * timing.unitsInTick);
    return true;
}

// ---------------------------------------------------------------------------------------------
// HEVC

namespace {

// profile_tier_level: the general profile (88 bits) and level (8 bits); one present-flag pair
// per sub-layer, padded to 8 pairs; then the sub-layer profiles and levels that are present.
void SkipHevcProfileTierLevel(BitReader& r, uint32_t maxSubLayersMinus1) {
    r.Skip(96);
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.Flag();
        levelPresent[i] = r.Flag();
    }
    if (maxSubLayersMinus1 > 0) r.Skip(2 * (8 - maxSubLayersMinus1));
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.Skip(88);
        if (levelPresent[i]) r.Skip(8);
    }
}

// The timing of a VPS (vps_timing_info), where encoders state the stream's rate for all layers.
bool HevcVpsRate(const uint8_t* nal, size_t size, double& fps) {
    // NAL header: type 32 = VPS
    if (size < 3 || (nal[0] & 0x80) || ((nal[0] >> 1) & 0x3F) != 32) return false;
    const std::vector<uint8_t> rbsp = Unescape(nal + 2, size - 2);
    BitReader r(rbsp.data(), rbsp.size());
    r.Skip(4 + 1 + 1 + 6);  // id, base layer internal and available, max layers - 1
    const uint32_t maxSubLayersMinus1 = r.Bits(3);
    if (maxSubLayersMinus1 > 6) return false;
    r.Skip(1 + 16);  // temporal_id_nesting, reserved 0xffff
    SkipHevcProfileTierLevel(r, maxSubLayersMinus1);
    const bool orderingForAll = r.Flag();
    for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.Ue();  // max_dec_pic_buffering - 1
        r.Ue();  // max_num_reorder_pics
        r.Ue();  // max_latency_increase + 1
    }
    const uint32_t maxLayerId = r.Bits(6);
    const uint32_t layerSets = r.UeMax(1023);
    r.Skip(size_t{layerSets} * (maxLayerId + 1));  // layer_id_included flags
    if (!r.Flag()) return false;                   // vps_timing_info_present
    const uint32_t units = r.Bits(32);
    const uint32_t scale = r.Bits(32);
    if (r.Failed() || units == 0 || scale == 0) return false;
    fps = static_cast<double>(scale) / units;  // a tick is a picture
    return true;
}

// Walks an HEVC scaling_list_data: per size and matrix a prediction flag and either a delta or
// the coefficients (with a DC one for the larger sizes).
bool SkipHevcScalingList(BitReader& r) {
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.Flag()) {
                r.UeMax(sizeId == 3 ? matrixId / 3 : matrixId);  // pred_matrix_id_delta
                continue;
            }
            const uint32_t coefficients = std::min<uint32_t>(64, 1u << (4 + (sizeId << 1)));
            if (sizeId > 1) r.Se();
            for (uint32_t i = 0; i < coefficients && !r.Failed(); ++i) r.Se();
        }
    }
    return !r.Failed();
}

// Walks the short-term reference picture sets of an SPS; a set predicted from the one before it
// has one flag (or two) per picture of that set.
bool SkipHevcShortTermSets(BitReader& r, uint32_t count) {
    if (r.Failed()) return false;
    std::vector<uint32_t> pictures(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (i != 0 && r.Flag()) {  // inter_ref_pic_set_prediction
            r.Skip(1);             // delta_rps_sign
            r.UeMax(32767);        // abs_delta_rps - 1
            uint32_t used = 0;
            for (uint32_t j = 0; j <= pictures[i - 1] && !r.Failed(); ++j)
                if (r.Flag() || r.Flag()) ++used;  // used_by_curr_pic, else use_delta
            pictures[i] = used;
        } else {
            const uint32_t negative = r.UeMax(16), positive = r.UeMax(16);
            for (uint32_t j = 0; j < negative + positive && !r.Failed(); ++j) {
                r.UeMax(32767);  // delta_poc - 1
                r.Skip(1);       // used_by_curr_pic
            }
            pictures[i] = negative + positive;
        }
        if (r.Failed()) return false;
    }
    return true;
}

// The part of an HEVC SPS after the conformance window, up to the VUI timing.
bool HevcSpsTiming(BitReader& r, uint32_t maxSubLayersMinus1, VuiTiming& timing) {
    r.UeMax(8);  // bit_depth_luma - 8
    r.UeMax(8);  // bit_depth_chroma - 8
    const uint32_t pocLsbBits = r.UeMax(12) + 4;
    const bool orderingForAll = r.Flag();
    for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.Ue();
        r.Ue();
        r.Ue();
    }
    for (int i = 0; i < 6; ++i) r.Ue();  // coding and transform block sizes and depths
    if (r.Flag() && r.Flag() && !SkipHevcScalingList(r)) return false;
    r.Skip(2);       // amp, sample_adaptive_offset
    if (r.Flag()) {  // pcm
        r.Skip(8);
        r.Ue();
        r.Ue();
        r.Skip(1);
    }
    if (!SkipHevcShortTermSets(r, r.UeMax(64))) return false;
    if (r.Flag()) {  // long_term_ref_pics_present
        const uint32_t count = r.UeMax(32);
        for (uint32_t i = 0; i < count && !r.Failed(); ++i) r.Skip(pocLsbBits + 1);
    }
    r.Skip(2);                                     // temporal_mvp, strong_intra_smoothing
    if (!r.Flag()) return false;  // vui_parameters_present
    SkipVuiDescription(r);
    r.Skip(3);       // neutral_chroma, field_seq, frame_field_info
    if (r.Flag()) {  // default display window
        for (int i = 0; i < 4; ++i) r.Ue();
    }
    if (!r.Flag()) return false;  // vui_timing_info_present
    const uint32_t units = r.Bits(32);
    const uint32_t scale = r.Bits(32);
    if (r.Failed()) return false;
    timing = {units, scale};
    return true;
}

bool HevcSpsSize(const uint8_t* nal, size_t size, int32_t& width, int32_t& height,
                 VuiTiming* timing = nullptr) {
    // NAL header: forbidden:1 type:6 layer:6 temporal id+1:3 (type 33 = SPS)
    if (size < 3 || (nal[0] & 0x80) || ((nal[0] >> 1) & 0x3F) != 33) return false;
    const std::vector<uint8_t> rbsp = Unescape(nal + 2, size - 2);
    BitReader r(rbsp.data(), rbsp.size());

    r.Skip(4);  // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = r.Bits(3);
    if (maxSubLayersMinus1 > 6) return false;
    r.Skip(1);  // temporal_id_nesting
    SkipHevcProfileTierLevel(r, maxSubLayersMinus1);
    r.UeMax(15);  // sps_seq_parameter_set_id
    const uint32_t chromaFormat = r.UeMax(3);
    bool separateColourPlane = false;
    if (chromaFormat == 3) separateColourPlane = r.Flag();
    const int64_t lumaWidth = r.Ue();
    const int64_t lumaHeight = r.Ue();
    int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.Flag()) {  // conformance_window
        left = r.Ue();
        right = r.Ue();
        top = r.Ue();
        bottom = r.Ue();
    }
    if (r.Failed()) return false;

    // The window is counted in chroma samples: 4:2:0 halves both ways, 4:2:2 only across.
    const uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormat;
    const int64_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    if (!StoreSize(lumaWidth - subWidth * (left + right), lumaHeight - subHeight * (top + bottom), width,
                   height))
        return false;
    if (timing && !HevcSpsTiming(r, maxSubLayersMinus1, *timing)) *timing = {};
    return true;
}

}  // namespace

namespace {

// The first NAL unit of a type in an HEVC configuration record: 22 bytes of profile, level and
// stream facts (version 1 first), then the array count; per array: completeness:1 reserved:1 NAL
// type:6 | NAL count UI16 | per NAL: length UI16 | NAL.
bool FindHevcNal(const uint8_t* record, size_t size, uint32_t type, const uint8_t*& nal, size_t& nalSize) {
    if (!record || size < 23 || record[0] != 1) return false;
    const uint32_t arrays = record[22];
    size_t pos = 23;
    for (uint32_t a = 0; a < arrays; ++a) {
        if (size - pos < 3) return false;
        const uint32_t count = Be16(record + pos + 1);
        pos += 3;
        for (uint32_t n = 0; n < count; ++n) {
            if (size - pos < 2) return false;
            nalSize = Be16(record + pos);
            pos += 2;
            if (nalSize > size - pos) return false;
            // The NAL header is what counts: the array type only groups the units.
            if (nalSize >= 1 && ((record[pos] >> 1) & 0x3F) == type) {
                nal = record + pos;
                return true;
            }
            pos += nalSize;
        }
    }
    return false;
}

}  // namespace

bool HevcPictureSize(const uint8_t* record, size_t size, int32_t& width, int32_t& height) {
    const uint8_t* nal = nullptr;
    size_t nalSize = 0;
    return FindHevcNal(record, size, 33, nal, nalSize) && HevcSpsSize(nal, nalSize, width, height);
}

bool HevcFrameRate(const uint8_t* record, size_t size, double& fps) {
    const uint8_t* nal = nullptr;
    size_t nalSize = 0;
    if (FindHevcNal(record, size, 32, nal, nalSize) && HevcVpsRate(nal, nalSize, fps)) return true;
    // Most encoders state it in the SPS's VUI only.
    int32_t width = 0, height = 0;
    VuiTiming timing;
    if (!FindHevcNal(record, size, 33, nal, nalSize) || !HevcSpsSize(nal, nalSize, width, height, &timing) ||
        timing.unitsInTick == 0 || timing.timeScale == 0)
        return false;
    fps = static_cast<double>(timing.timeScale) / timing.unitsInTick;  // a tick is a picture
    return true;
}

// ---------------------------------------------------------------------------------------------
// AV1

namespace {

// Variable-length code of a timing field: n zeros, a one, n bits. 32 zeros or more stand for
// 2^32 - 1 and carry no value bits.
void SkipAv1Uvlc(BitReader& r) {
    size_t zeros = 0;
    while (!r.Flag() && !r.Failed()) ++zeros;
    if (zeros < 32) r.Skip(zeros);
}

bool Av1SequenceHeaderSize(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    BitReader r(data, size);
    const uint32_t profile = r.Bits(3);
    if (profile > 2) return false;
    r.Skip(1);  // still_picture
    const bool reduced = r.Flag();
    if (reduced) {
        r.Skip(5);  // seq_level_idx of the one operating point
    } else {
        bool decoderModelInfo = false;
        uint32_t bufferDelayLength = 0;
        if (r.Flag()) {                    // timing_info_present
            r.Skip(64);                    // num_units_in_display_tick, time_scale
            if (r.Flag()) SkipAv1Uvlc(r);  // equal_picture_interval: num_ticks_per_picture - 1
            decoderModelInfo = r.Flag();
            if (decoderModelInfo) {
                bufferDelayLength = r.Bits(5) + 1;
                r.Skip(32 + 5 + 5);  // decoding tick, removal and presentation time lengths
            }
        }
        const bool initialDisplayDelay = r.Flag();
        const uint32_t operatingPoints = r.Bits(5) + 1;
        for (uint32_t i = 0; i < operatingPoints && !r.Failed(); ++i) {
            r.Skip(12);                    // operating_point_idc
            if (r.Bits(5) > 7) r.Skip(1);  // seq_level_idx, then seq_tier from level 4.0 up
            if (decoderModelInfo && r.Flag()) r.Skip(2 * bufferDelayLength + 1);
            if (initialDisplayDelay && r.Flag()) r.Skip(4);
        }
    }
    const unsigned widthBits = r.Bits(4) + 1;
    const unsigned heightBits = r.Bits(4) + 1;
    const int64_t w = int64_t{r.Bits(widthBits)} + 1;
    const int64_t h = int64_t{r.Bits(heightBits)} + 1;
    if (r.Failed()) return false;
    return StoreSize(w, h, width, height);
}

}  // namespace

bool Av1PictureSize(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    if (!data || size == 0) return false;
    size_t pos = 0;
    // A configuration record: marker:1 version:7 (0x81) | profile, level, tier, depth, chroma
    // bits over three bytes | OBUs. A bare OBU starts with its forbidden bit clear.
    if (data[0] & 0x80) {
        if (data[0] != 0x81 || size < 4) return false;
        pos = 4;
    }
    // OBU: forbidden:1 type:4 extension:1 has_size:1 reserved:1 | [extension byte] |
    //      [size, leb128] | payload (to the end when there is no size)
    while (pos < size) {
        const uint8_t header = data[pos++];
        if (header & 0x80) return false;
        const uint32_t type = (header >> 3) & 0x0F;
        if (header & 0x04) {
            if (pos >= size) return false;
            ++pos;
        }
        uint64_t obuSize = size - pos;
        if (header & 0x02) {
            obuSize = 0;
            for (unsigned i = 0;; ++i) {
                if (i == 8 || pos >= size) return false;
                const uint8_t b = data[pos++];
                obuSize |= uint64_t(b & 0x7F) << (7 * i);
                if (!(b & 0x80)) break;
            }
            if (obuSize > size - pos) return false;
        }
        if (type == 1) return Av1SequenceHeaderSize(data + pos, size_t(obuSize), width, height);
        pos += size_t(obuSize);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// VP9

bool Vp9PictureSize(const uint8_t* frame, size_t size, int32_t& width, int32_t& height) {
    if (!frame) return false;
    BitReader r(frame, size);
    // frame marker 10 | profile low, high | [reserved 0 in profile 3] | show_existing_frame |
    // frame_type (0 key) | show_frame | error_resilient | sync 49 83 42 | colour | size - 1 (16, 16)
    if (r.Bits(2) != 2) return false;
    const uint32_t low = r.Bits(1);
    const uint32_t profile = (r.Bits(1) << 1) | low;
    if (profile == 3 && r.Flag()) return false;
    if (r.Flag()) return false;  // shows an earlier frame: no header of its own
    if (r.Flag()) return false;  // not a key frame
    r.Skip(2);
    if (r.Bits(24) != 0x498342) return false;
    if (profile >= 2) r.Skip(1);  // ten_or_twelve_bit
    const uint32_t colourSpace = r.Bits(3);
    if (colourSpace != 7) {  // not RGB
        r.Skip(1);           // colour range
        if (profile == 1 || profile == 3) {
            r.Skip(2);                   // subsampling x, y
            if (r.Flag()) return false;  // reserved zero
        }
    } else {
        // RGB is 4:4:4, which profiles 0 and 2 cannot carry.
        if (profile != 1 && profile != 3) return false;
        if (r.Flag()) return false;
    }
    const int64_t w = int64_t{r.Bits(16)} + 1;
    const int64_t h = int64_t{r.Bits(16)} + 1;
    if (r.Failed()) return false;
    return StoreSize(w, h, width, height);
}

// ---------------------------------------------------------------------------------------------
// AAC

namespace {

uint32_t AacObjectType(BitReader& r) {
    const uint32_t type = r.Bits(5);
    return type == 31 ? 32 + r.Bits(6) : type;
}

// Index 15 is followed by the rate itself in 24 bits; 13 and 14 are unassigned.
uint32_t AacSampleRate(BitReader& r) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    const uint32_t index = r.Bits(4);
    if (index == 15) return r.Bits(24);
    return index < 13 ? kRates[index] : 0;
}

}  // namespace

bool AacFrameInfo(const uint8_t* asc, size_t size, uint32_t& sampleRate, uint32_t& frameSamples) {
    if (!asc) return false;
    BitReader r(asc, size);
    // object type:5 (31: 32 + 6 bits) | rate index:4 (15: 24-bit rate) | channels:4 | ...
    uint32_t type = AacObjectType(r);
    const uint32_t rate = AacSampleRate(r);
    r.Skip(4);  // channel configuration
    if (type == 5 || type == 29) {
        // SBR / PS signalled first: the output rate and then the core's object type follow.
        // The rate read above is the core rate, and a frame of the core lasts as long as the
        // doubled-rate output frame, so core rate and core frame length give the play length.
        AacSampleRate(r);
        type = AacObjectType(r);
        if (type == 22) r.Skip(4);  // extension channel configuration
    }
    uint32_t samples;
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 17:
        case 19:
        case 20:
        case 21:
        case 22:
            // The first bit of the codec-specific config picks the short frame.
            samples = r.Flag() ? 960 : 1024;
            break;
        case 23:  // low delay
        case 39:  // enhanced low delay
            samples = r.Flag() ? 480 : 512;
            break;
        default:
            return false;
    }
    if (r.Failed() || rate == 0) return false;
    sampleRate = rate;
    frameSamples = samples;
    return true;
}

bool AacAudioFormat(const uint8_t* asc, size_t size, uint32_t& sampleRate, uint32_t& channels) {
    if (!asc) return false;
    BitReader r(asc, size);
    const uint32_t type = AacObjectType(r);
    uint32_t rate = AacSampleRate(r);
    uint32_t layout = r.Bits(4);
    if (type == 5 || type == 29) {
        // SBR doubles the rate heard (the extension rate follows); PS makes one channel two.
        rate = AacSampleRate(r);
        if (type == 29 && layout == 1) layout = 2;
    }
    // Configurations 1-6 hold that many channels, 7 holds 8; 0 leaves them to a program config.
    static const uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    if (r.Failed() || rate == 0 || layout == 0 || layout > 7) return false;
    sampleRate = rate;
    channels = kChannels[layout];
    return true;
}

bool MpegAudioFormat(const uint8_t* frame, size_t size, uint32_t& sampleRate, uint32_t& channels) {
    // sync:11 version:2 layer:2 protection:1 | bitrate:4 rate:2 padding:1 private:1 | mode:2 ...
    if (!frame || size < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return false;
    const uint32_t version = (frame[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
    const uint32_t index = (frame[2] >> 2) & 3;
    if (version == 1 || index == 3 || ((frame[1] >> 1) & 3) == 0) return false;
    static const uint32_t kMpeg1Rates[3] = {44100, 48000, 32000};
    sampleRate = kMpeg1Rates[index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    channels = (frame[3] >> 6) == 3 ? 1 : 2;
    return true;
}

bool OpusHeadChannels(const uint8_t* head, size_t size, uint32_t& channels) {
    // "OpusHead" | version | channel count | pre-skip | input rate | gain | mapping
    static const uint8_t kMagic[8] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    if (!head || size < 19 || !std::equal(kMagic, kMagic + 8, head) || head[9] == 0) return false;
    channels = head[9];
    return true;
}

// ---------------------------------------------------------------------------------------------
// Opus

bool OpusPacketSamples(const uint8_t* packet, size_t size, uint32_t& samples48k) {
    if (!packet || size == 0) return false;
    // TOC: config:5 stereo:1 code:2. Configs 0-11 (SILK) run 10/20/40/60 ms in fours, 12-15
    // (hybrid) 10/20 ms in pairs, 16-31 (CELT) 2.5/5/10/20 ms in fours.
    const uint32_t config = packet[0] >> 3;
    static const uint32_t kSilk[4] = {480, 960, 1920, 2880};
    static const uint32_t kCelt[4] = {120, 240, 480, 960};
    const uint32_t frame = config < 12   ? kSilk[config & 3]
                           : config < 16 ? 480u << (config & 1)
                                         : kCelt[config & 3];
    uint32_t frames;
    switch (packet[0] & 3) {
        case 0:
            frames = 1;
            break;
        case 1:  // two frames of equal size: the rest must split evenly
            if ((size - 1) % 2 != 0) return false;
            frames = 2;
            break;
        case 2: {  // two frames; the first one's length: 1 byte below 252, else 2 bytes
            if (size < 2) return false;
            size_t header = 2;
            size_t first = packet[1];
            if (first >= 252) {
                if (size < 3) return false;
                first += size_t{packet[2]} * 4;
                header = 3;
            }
            if (first > size - header) return false;
            frames = 2;
            break;
        }
        default:  // code 3: vbr:1 padding:1 count:6, up to 120 ms in all
            if (size < 2) return false;
            frames = packet[1] & 0x3F;
            if (frames == 0) return false;
            break;
    }
    const uint32_t total = frames * frame;
    if (total > 5760) return false;
    samples48k = total;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoder configurations

namespace {

// Where count NAL units from pos end, each a length UI16 and the unit; 0 where the record ends
// inside them.
size_t SkipUnits(const uint8_t* record, size_t size, size_t pos, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) {
        if (size - pos < 2 || Be16(record + pos) > size - pos - 2) return 0;
        pos += 2 + Be16(record + pos);
    }
    return pos;
}

// The AVC configuration record's length: five bytes, the SPS and the PPS; after them the
// extension of the profiles that carry one, where its reserved bits show it. 0 when malformed.
size_t AvcRecordLength(const uint8_t* record, size_t size) {
    if (size < 7 || record[0] != 1) return 0;
    size_t pos = SkipUnits(record, size, 6, record[5] & 0x1F);
    if (pos == 0 || pos >= size) return 0;
    pos = SkipUnits(record, size, pos + 1, record[pos]);
    if (pos == 0) return 0;
    const uint32_t profile = record[1];
    if (profile == 66 || profile == 77 || profile == 88 || size - pos < 4) return pos;
    // 111111 chroma format:2 | 11111 luma depth:3 | 11111 chroma depth:3 | SPS-ext count
    if ((record[pos] & 0xFC) != 0xFC || (record[pos + 1] & 0xF8) != 0xF8 || (record[pos + 2] & 0xF8) != 0xF8)
        return pos;
    const size_t end = SkipUnits(record, size, pos + 4, record[pos + 3]);
    return end ? end : pos;
}

// The HEVC configuration record's length: 22 bytes, then the arrays of parameter sets.
size_t HevcRecordLength(const uint8_t* record, size_t size) {
    if (size < 23 || record[0] != 1) return 0;
    size_t pos = 23;
    for (uint32_t a = 0; a < record[22]; ++a) {
        if (size - pos < 3) return 0;
        pos = SkipUnits(record, size, pos + 3, Be16(record + pos + 1));
        if (pos == 0) return 0;
    }
    return pos;
}

// The bits of an AudioSpecificConfig up to its last field, for the object types of the general
// audio coder (with SBR and PS signalled first or in the sync extension after); 0 for any other
// layout (a program config element, error protection, other coders).
size_t AacConfigBits(const uint8_t* asc, size_t size) {
    BitReader r(asc, size);
    uint32_t type = AacObjectType(r);
    AacSampleRate(r);
    const uint32_t channels = r.Bits(4);
    const bool explicitSbr = type == 5 || type == 29;
    if (explicitSbr) {
        AacSampleRate(r);
        type = AacObjectType(r);
        if (type == 22) r.Skip(4);
    }
    // Main, LC, SSR, LTP, scalable and TwinVQ: the general audio coder without error protection.
    if (type < 1 || type > 7 || type == 5 || channels == 0) return 0;
    r.Skip(1);                 // frame length
    if (r.Flag()) r.Skip(14);  // core coder delay
    const bool extension = r.Flag();
    if (type == 6) r.Skip(3);  // layer
    if (extension) r.Skip(1);  // extension flag 3
    if (r.Failed()) return 0;
    const size_t bits = size * 8 - r.BitsLeft();
    if (explicitSbr || r.BitsLeft() < 16) return bits;
    // The sync extension of SBR (and PS) signalled after the configuration; anything else after it
    // is no part of it.
    BitReader ahead = r;
    if (ahead.Bits(11) != 0x2B7 || AacObjectType(ahead) != 5) return bits;
    if (ahead.Flag()) {
        AacSampleRate(ahead);
        if (ahead.BitsLeft() >= 12 && ahead.Bits(11) == 0x548) ahead.Skip(1);
    }
    return ahead.Failed() ? bits : size * 8 - ahead.BitsLeft();
}

}  // namespace

std::vector<uint8_t> DecoderConfiguration(uint32_t codec, const uint8_t* data, size_t size) {
    if (!data) return {};
    size_t bytes = 0;
    uint8_t lastMask = 0xFF;
    if (codec == kVideoCodecAvc || codec == MakeFourCc("avc1")) {
        bytes = AvcRecordLength(data, size);
    } else if (codec == kVideoCodecHevc || codec == MakeFourCc("hvc1")) {
        bytes = HevcRecordLength(data, size);
    } else if (codec == kSoundFormatAac || codec == MakeFourCc("mp4a")) {
        const size_t bits = AacConfigBits(data, size);
        bytes = (bits + 7) / 8;
        if (bits % 8) lastMask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    }
    if (bytes == 0 || bytes > size) return std::vector<uint8_t>(data, data + size);
    std::vector<uint8_t> config(data, data + bytes);
    config.back() &= lastMask;
    return config;
}

}  // namespace zavrin
