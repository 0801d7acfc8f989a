#pragma once
// Small tag lists for the statistics and metadata tests: a whole FLV file built tag by tag with
// full 32-bit times (the byte after the 24-bit time carries bits 31-24), then read into an oFlv.
#include <gtest/gtest.h>

#include <string>

#include "core/koStream.h"
#include "flv/oFlv.h"
#include "support/ByteBuilder.h"

namespace zavrin::test {

// Payloads.
// PCM, 11 kHz, 8-bit mono: 11 bytes a millisecond, so the sound lasts exactly ms.
inline Bytes PcmAudio(uint32_t ms) {
    return Bytes().U8(0x04).Fill(ms * 11, 0x80);
}
// AAC: a play time the statistics cannot tell.
inline Bytes AacAudio() {
    return Bytes::Hex("AF 01 21 10 04");
}
inline Bytes Mp3Audio() {
    return Bytes::Hex("2E FF FB 90 44");
}
// Sorenson H.263 frames whose picture header says 320 x 240.
inline Bytes KeyFrame() {
    return Bytes::Hex("12 00 00 84 02 93 26");
}
inline Bytes InterFrame() {
    return Bytes::Hex("22 00 00 84 02 93 26");
}
// H.264: the payload names no picture size the tag can read.
inline Bytes AvcKeyFrame() {
    return Bytes::Hex("17 01 00 00 00 00 00 00 02 65 88");
}
// A script payload: an event name, then the given values.
inline Bytes Event(const std::string& name, const Bytes& values = Bytes()) {
    return Bytes().AmfString(name).Append(values);
}
// A mixed array of the given members (each a name followed by a value) and its end marker.
inline Bytes Mixed(const Bytes& members, uint32_t count = 0) {
    return Bytes().U8(8).U32BE(count).Append(members).AmfEnd();
}

class TagList {
  public:
    explicit TagList(uint32_t extraHeaderBytes = 0) {
        bytes.FlvHeader(0x05, 9 + extraHeaderBytes).Fill(extraHeaderBytes, 0xEE).U32BE(0);
    }
    TagList& Tag(uint8_t type, uint32_t ms, const Bytes& payload) {
        bytes.FlvTag(type, ms & 0xFFFFFF, payload, static_cast<uint8_t>(ms >> 24));
        bytes.U32BE(static_cast<uint32_t>(11 + payload.size()));
        return *this;
    }
    TagList& Audio(uint32_t ms, const Bytes& payload) { return Tag(8, ms, payload); }
    TagList& Video(uint32_t ms, const Bytes& payload) { return Tag(9, ms, payload); }
    TagList& Script(uint32_t ms, const Bytes& payload) { return Tag(18, ms, payload); }

    // The file read into a new object; fails the test when reading raises.
    oRef<oFlv> Load() const {
        auto flv = New<oFlv>();
        auto stream = StreamOf(bytes);
        try {
            flv->ReadFlv(*stream);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reading the built file failed: " << e.what();
        }
        return flv;
    }

    Bytes bytes;
};

// Audio from 0 ms, video from 40 ms; three video tags (the last a keyframe) and three PCM tags
// whose sound lasts 40 ms each; after the tags given, if any.
inline TagList AudioVideo(TagList tags = TagList()) {
    return tags
        .Audio(0, PcmAudio(40))
        .Video(40, KeyFrame())
        .Audio(40, PcmAudio(40))
        .Video(80, InterFrame())
        .Audio(80, PcmAudio(40))
        .Video(120, KeyFrame());
}

}  // namespace zavrin::test
