#pragma once
// Facts read from the codec bytes inside FLV audio and video tags: how a tag payload is laid out
// (classic header or the FourCC ex-header), the picture size in a codec's sequence header, and
// how long one audio frame plays. Pure functions over a byte range; every read is bounded by the
// size given, and anything malformed or truncated is answered with false (or ok == false).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavrin {

// A FourCC as the big-endian 32-bit number its four characters make ('hvc1' = 0x68766331).
constexpr uint32_t MakeFourCc(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Codec numbers of the classic headers.
enum : uint8_t {
    kVideoCodecVp6 = 4,
    kVideoCodecVp6Alpha = 5,
    kVideoCodecAvc = 7,
    kVideoCodecHevc = 12,  // not in the classic table; laid out like AVC by the servers that send it
    kSoundFormatAac = 10,
    kSoundFormatExHeader = 9,
};

enum : uint8_t {
    kVideoFrameKey = 1,
    kVideoFrameInter = 2,
    kVideoFrameDisposable = 3,
    kVideoFrameGeneratedKey = 4,
    kVideoFrameCommand = 5,
};

// Packet types of the ex-headers (the low nibble of the first byte).
enum : uint8_t {
    kExVideoSequenceStart = 0,
    kExVideoCodedFrames = 1,
    kExVideoSequenceEnd = 2,
    kExVideoCodedFramesX = 3,
    kExVideoMetadata = 4,
    kExVideoTsSequenceStart = 5,
    kExVideoMultitrack = 6,
    kExVideoModEx = 7,

    kExAudioSequenceStart = 0,
    kExAudioCodedFrames = 1,
    kExAudioSequenceEnd = 2,
    kExAudioMultichannelConfig = 4,
    kExAudioMultitrack = 5,
    kExAudioModEx = 7,
};

enum : uint8_t { kOneTrack = 0, kManyTracks = 1, kManyTracksManyCodecs = 2 };

// The header of one video tag payload, walked up to the codec data. When ok is false the other
// fields hold what was read before the walk stopped and must not be trusted.
struct VideoTagHeader {
    bool ok = false;
    bool enhanced = false;        // bit 7 of the first byte: the FourCC ex-header
    uint8_t frameType = 0;        // classic: bits 7-4; enhanced: bits 6-4
    uint8_t codecId = 0;          // classic only: bits 3-0
    uint32_t fourcc = 0;          // enhanced only (of the first track when there are several)
    uint8_t packetType = 0;       // AVC/HEVC classic: byte 1; enhanced: the type left after ModEx/Multitrack
    int32_t compositionTime = 0;  // signed 24-bit milliseconds where the layout carries one
    bool multitrack = false;
    uint8_t multitrackType = 0;        // kOneTrack, kManyTracks or kManyTracksManyCodecs
    uint8_t trackId = 0;               // of the first track
    uint32_t timestampNanoOffset = 0;  // from a ModEx nano-offset entry, else 0
    uint8_t command = 0;               // of a command frame
    size_t dataOffset = 0;             // codec data: [dataOffset, dataOffset + dataSize) of the payload
    size_t dataSize = 0;
    bool carriesPicture = false;  // a coded picture (or the frames of other classic codecs)
    bool isSequenceHeader = false;
    bool isEndOfSequence = false;
    bool isMetadata = false;  // enhanced metadata packet (AMF values)
    bool isCommand = false;   // frame type 5: a one-byte command, no picture
};

VideoTagHeader ParseVideoTagHeader(const uint8_t* payload, size_t size);
// The same for a payload held in two pieces, as a tag object keeps it: the first byte, then the
// restSize bytes after it. Offsets in the result still count from the first byte.
VideoTagHeader ParseVideoTagHeader(uint8_t first, const uint8_t* rest, size_t restSize);

// The header of one audio tag payload, walked up to the codec data. An empty payload (a silence
// message) has no header: ok is false.
struct AudioTagHeader {
    bool ok = false;
    bool enhanced = false;    // sound format 9: the FourCC ex-header
    uint8_t soundFormat = 0;  // bits 7-4
    uint8_t soundRate = 0;    // classic only: bits 3-2
    uint8_t soundSize = 0;    // classic only: bit 1
    uint8_t soundType = 0;    // classic only: bit 0
    uint32_t fourcc = 0;      // enhanced only (of the first track when there are several)
    uint8_t packetType = 0;   // AAC classic: byte 1; enhanced: the type left after ModEx/Multitrack
    bool multitrack = false;
    uint8_t multitrackType = 0;
    uint8_t trackId = 0;
    uint32_t timestampNanoOffset = 0;
    size_t dataOffset = 0;
    size_t dataSize = 0;
    bool carriesFrames = false;  // coded audio (every packet of the codecs without packet types)
    bool isSequenceHeader = false;
    bool isEndOfSequence = false;
    bool isMultichannelConfig = false;
};

AudioTagHeader ParseAudioTagHeader(const uint8_t* payload, size_t size);
// The same for a payload held as its first byte and the restSize bytes after it.
AudioTagHeader ParseAudioTagHeader(uint8_t first, const uint8_t* rest, size_t restSize);

// Displayed picture size (cropping applied) from the first SPS of an AVC configuration record.
bool AvcPictureSize(const uint8_t* record, size_t size, int32_t& width, int32_t& height);

// Displayed picture size (conformance window applied) from the first SPS of an HEVC
// configuration record.
bool HevcPictureSize(const uint8_t* record, size_t size, int32_t& width, int32_t& height);

// Maximum picture size from the first AV1 sequence header: either in a configuration record
// (marker and version byte 0x81, three more bytes, then OBUs) or in a bare OBU sequence.
bool Av1PictureSize(const uint8_t* data, size_t size, int32_t& width, int32_t& height);

// Picture size from the uncompressed header of a VP9 key frame; false for any other frame.
bool Vp9PictureSize(const uint8_t* frame, size_t size, int32_t& width, int32_t& height);

// Frames a second from the VUI timing of the first SPS of an AVC configuration record
// (time_scale over two ticks a frame); false when it states none.
bool AvcFrameRate(const uint8_t* record, size_t size, double& fps);

// Pictures a second from the VPS timing of an HEVC configuration record, else from its SPS's VUI
// timing (time_scale over num_units_in_tick); false when neither states one.
bool HevcFrameRate(const uint8_t* record, size_t size, double& fps);

// The rate heard and the channels of an AudioSpecificConfig (with SBR the doubled rate, with PS
// two channels); false for a program-defined channel layout.
bool AacAudioFormat(const uint8_t* asc, size_t size, uint32_t& sampleRate, uint32_t& channels);

// Rate and channels of the MPEG audio frame header at the start of frame (layers I-III, MPEG-1,
// 2 and 2.5).
bool MpegAudioFormat(const uint8_t* frame, size_t size, uint32_t& sampleRate, uint32_t& channels);

// The channel count of an Opus identification header ("OpusHead"); Opus always plays at 48 kHz.
bool OpusHeadChannels(const uint8_t* head, size_t size, uint32_t& channels);

// The play length of one AAC frame as frameSamples / sampleRate, read from an AudioSpecificConfig.
// With SBR or PS the rate is the core rate, at which a frame holds 1024 (960) samples.
bool AacFrameInfo(const uint8_t* asc, size_t size, uint32_t& sampleRate, uint32_t& frameSamples);

// The bytes of a sequence header's codec data that configure the decoder, for telling two headers
// apart: an AVC or HEVC configuration record up to its last parameter set (with AVC's extension
// where one is there), an AAC AudioSpecificConfig up to its last field (the bits after it in its
// last byte cleared). What a sender appended after them is left out; other codecs, and data that
// does not read as its codec's, count whole. codec: the classic codec id or sound format, or the
// FourCC of the enhanced form.
std::vector<uint8_t> DecoderConfiguration(uint32_t codec, const uint8_t* data, size_t size);

// Samples at 48 kHz in one Opus packet, from its table-of-contents byte (and frame count).
bool OpusPacketSamples(const uint8_t* packet, size_t size, uint32_t& samples48k);

}  // namespace zavrin
