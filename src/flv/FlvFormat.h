#pragma once
// The FLV container as it is on disk: every constant of the wire format in one place.
//
// File:    header (9 bytes, or the data offset it states), then records of
//          previous-tag size (u32 BE) + tag, ending with the size of the last tag.
// Header:  "FLV", version (1), flags, data offset (u32 BE), extra bytes up to the data offset.
// Tag:     type (u8), payload length (u24 BE), time (u24 BE, bits 23-0), time bits 31-24 (u8),
//          stream id (u24, 0 in every file seen), payload.
// Audio payload: sound flags (format 7-4, rate 3-2, size 1, channels 0), then the sound data.
// Video payload: video flags (frame type 7-4, codec 3-0; bit 7 set marks an enhanced header),
//          then the video data.
#include <cstdint>

namespace zavrin {

// Tag type bytes.
constexpr uint8_t kFlvAudio = 8;
constexpr uint8_t kFlvVideo = 9;
constexpr uint8_t kFlvScriptData = 18;

// Header flag bits. 0x08 is reserved and written as 0: script data is not announced there.
constexpr uint8_t kFlvHasVideo = 0x01;
constexpr uint8_t kFlvHasAudio = 0x04;
constexpr uint8_t kFlvHasScriptData = 0x08;

// Sizes in bytes.
constexpr uint32_t kFlvHeaderSize = 9;       // the header without extra bytes
constexpr uint32_t kFlvTagHeaderSize = 11;   // type, length, time, stream id
constexpr uint32_t kFlvTagSizeFieldSize = 4;  // the previous-tag size before every tag
// A record as the loader walks them: the previous-tag size and the tag header after it.
constexpr uint32_t kFlvRecordHeadSize = kFlvTagSizeFieldSize + kFlvTagHeaderSize;

// The largest payload the 24-bit length field of a tag header can describe.
constexpr uint32_t kMaxFlvPayload = 0xFFFFFF;

// Masks of the media flags bytes.
constexpr uint8_t kVideoFrameTypeShift = 4;
constexpr uint8_t kVideoCodecMask = 0x0F;
constexpr uint8_t kVideoEnhancedBit = 0x80;
constexpr uint8_t kSoundFormatShift = 4;

}  // namespace zavrin
