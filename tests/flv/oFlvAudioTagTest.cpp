#include <gtest/gtest.h>

#include "FlvTestSupport.h"
#include "flv/oFlvAudioTag.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

oRef<oFlvAudioTag> AudioTag(uint8_t flags, const Bytes& data) {
    auto tag = New<oFlvAudioTag>();
    auto stream = StreamOf(Bytes().U8(flags).Append(data));
    DecodeContext context = DefaultDecodeContext();
    tag->LoadData(*stream, context);
    return tag;
}

// n bytes of sound data that begin with the given bytes.
Bytes Data(const char* start, size_t n) {
    Bytes b = Bytes::Hex(start);
    b.Fill(n - b.size(), 0x55);
    return b;
}

}  // namespace

TEST(FlvAudioTag, LengthByFormat) {
    const struct {
        uint8_t flags;
        Bytes data;
        int32_t ms;
    } cases[] = {
        {0x2E, Data("FF FB 90", 417), 26},  // MPEG-1 Layer III, 128 kbit/s
        {0x2A, Data("FF F3 40", 100), 25},  // MPEG-2, index 4: 32 kbit/s
        {0x26, Data("FF E3 20", 100), 50},  // MPEG-2.5 uses the MPEG-2 table: 16 kbit/s
        {0x2E, Data("FF EB 90", 417), -1},  // version bits 01 are reserved
        {0x2E, Data("FF FB 00", 417), -1},  // free bitrate
        {0x2E, Data("FF FB F0", 417), -1},  // bad bitrate
        {0x2E, Data("FF FB 90", 3), -1},    // too short for a frame header
        {0x0F, Data("", 17600), 100},       // PCM 44 kHz 16-bit stereo
        {0x00, Data("", 5500), 1000},       // PCM 5.5 kHz 8-bit mono
        {0x00, Data("", 5000000), 909090},  // n x 1000 exceeds 32 bits
        {0x52, Data("", 640), 320},         // Nellymoser 8 kHz: 32 ms per 64-byte block
        {0x5F, Data("", 640), 320},         // format 5 ignores its rate and channel bits
        {0x6A, Data("", 640), 116},         // Nellymoser at 22 kHz: 256 samples per block
        {0x6E, Data("", 64 * 100), 581},    // ... at 44 kHz
        {0x62, Data("", 63), 0},            // no whole block
        {0x1A, Data("", 100), -1},          // ADPCM
        {0x42, Data("", 100), -1},          // Nellymoser 16 kHz (format 4)
        {0xAF, Data("", 100), -1},          // AAC
        {0x2E, Bytes(), 0},                 // no sound data
    };
    for (const auto& c : cases) {
        auto tag = AudioTag(c.flags, c.data);
        EXPECT_EQ(tag->GetLength(), c.ms) << std::hex << int(c.flags) << std::dec << " n=" << c.data.size();
    }
}

TEST(FlvAudioTag, FlagsAndTheirTexts) {
    const struct {
        uint8_t flags;
        uint8_t format, rate, size, type;
        std::vector<std::string> lines;
    } cases[] = {
        {0xA3, 10, 0, 1, 1, {"Format: SF10", "Rate: 5.5kHz", "Size: 16bit", "Type: Stereo"}},
        {0x52, 5, 4, 1, 0, {"Format: Nellymoser", "Rate: 8kHz", "Size: 16bit", "Type: Mono"}},
        {0x5D, 5, 4, 0, 0, {"Format: Nellymoser", "Rate: 8kHz", "Size: 8bit", "Type: Mono"}},
        {0x6A, 6, 2, 1, 0, {"Format: Nellymoser", "Rate: 22kHz", "Size: 16bit", "Type: Mono"}},
        {0x04, 0, 1, 0, 0, {"Format: Uncompressed", "Rate: 11kHz", "Size: 8bit", "Type: Mono"}},
        {0x1F, 1, 3, 1, 1, {"Format: ADPCM", "Rate: 44kHz", "Size: 16bit", "Type: Stereo"}},
        {0x2E, 2, 3, 1, 0, {"Format: MP3", "Rate: 44kHz", "Size: 16bit", "Type: Mono"}},
    };
    for (const auto& c : cases) {
        auto tag = AudioTag(c.flags, Bytes::Hex("00 00"));
        EXPECT_EQ(tag->SoundFormat(), c.format);
        EXPECT_EQ(tag->SoundRate(), c.rate);
        EXPECT_EQ(tag->SoundSize(), c.size);
        EXPECT_EQ(tag->SoundType(), c.type);
        EXPECT_EQ(*tag->GetPropertyText(7), c.lines);
    }
    auto adpcm = AudioTag(0x1A, Bytes::Hex("00"));
    EXPECT_EQ(*adpcm->GetPropertyText(8), StringList{"Length: -1 ms"});
    auto flagsOnly = AudioTag(0x2E, Bytes());
    EXPECT_TRUE(flagsOnly->GetPropertyText(7)->empty());
    EXPECT_TRUE(flagsOnly->GetPropertyText(8)->empty());
}

TEST(FlvAudioTag, IdentityAndProperties) {
    auto tag = New<oFlvAudioTag>();
    EXPECT_EQ(tag->TypeId(), 0x4004);
    EXPECT_EQ(tag->GetText(), "[FlvAudioTag]");
    EXPECT_EQ(tag->TagType.Value, 8);
    ASSERT_EQ(tag->PropertyCount(), 8);
    EXPECT_EQ(tag->PropertyName(7), "SoundFlags");
    EXPECT_EQ(tag->PropertyName(8), "SoundData");
    EXPECT_EQ(tag->PropertyAt(7), &tag->SoundFlags);
    EXPECT_EQ(tag->PropertyAt(8), &tag->SoundData);
    EXPECT_EQ(tag->PropertyName(2), "TagType");
    EXPECT_EQ(*tag->GetPropertyText(2), StringList{"Audio"});
}
