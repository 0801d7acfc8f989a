// Feeds arbitrary bytes to every codec header reader, both as a whole tag payload and, where the
// tag header walk finds codec data, as that data. Beyond running clean under the sanitizers, the
// answers must keep their promises: codec data inside the payload, sizes positive, frame lengths
// from the known set, Opus packets no longer than 120 ms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flv/CodecHeaders.h"

using namespace zavrin;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "codec_headers: %s\n", what);
    std::abort();
}

void CheckSize(bool found, int32_t width, int32_t height) {
    if (found && (width <= 0 || height <= 0)) Fail("a picture size that is not positive");
}

void Pictures(const uint8_t* data, size_t size) {
    int32_t w = 0, h = 0;
    CheckSize(AvcPictureSize(data, size, w, h), w, h);
    CheckSize(HevcPictureSize(data, size, w, h), w, h);
    CheckSize(Av1PictureSize(data, size, w, h), w, h);
    const bool vp9 = Vp9PictureSize(data, size, w, h);
    CheckSize(vp9, w, h);
    if (vp9 && (w > 65536 || h > 65536)) Fail("a VP9 size beyond 16 bits");
}

void Audio(const uint8_t* data, size_t size) {
    uint32_t rate = 0, samples = 0;
    if (AacFrameInfo(data, size, rate, samples)) {
        if (rate == 0) Fail("an AAC rate of 0");
        if (samples != 1024 && samples != 960 && samples != 512 && samples != 480)
            Fail("an AAC frame length outside 1024/960/512/480");
    }
    if (OpusPacketSamples(data, size, samples) && (samples == 0 || samples > 5760 || samples % 120 != 0))
        Fail("an Opus packet length outside 2.5 ms steps up to 120 ms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's length, so that the sanitizer sees any read past the end.
    const std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* p = bytes.data();

    const VideoTagHeader video = ParseVideoTagHeader(p, size);
    if (video.ok) {
        if (video.dataOffset > size || video.dataSize > size - video.dataOffset)
            Fail("video codec data outside the payload");
        if (video.carriesPicture && (video.isCommand || video.isMetadata))
            Fail("a picture that is a command");
        Pictures(p + video.dataOffset, video.dataSize);
    }
    const AudioTagHeader audio = ParseAudioTagHeader(p, size);
    if (audio.ok) {
        if (audio.dataOffset > size || audio.dataSize > size - audio.dataOffset)
            Fail("audio codec data outside the payload");
        Audio(p + audio.dataOffset, audio.dataSize);
    }
    Pictures(p, size);
    Audio(p, size);
    return 0;
}
