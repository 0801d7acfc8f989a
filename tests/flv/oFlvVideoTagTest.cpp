/*
 * Checks how a video tag splits its first payload byte into codec and frame type, and how it finds
 * the picture size in the codec data behind it. A helper builds the payload from a flags byte and
 * a hex string and loads it into a tag, which the tests then ask for sizes, numbers and property
 * texts. Cut-off data and unknown codecs must give zeros, not an error.
 */
#include <gtest/gtest.h>

#include "FlvTestSupport.h"
#include "flv/oFlvVideoTag.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// The high four bits of flags are the frame type and the low four the codec, so 0x52 gives
// FrameType 5 and CodecId 2. Empty data leaves a payload of that one byte.
oRef<oFlvVideoTag> VideoTag(uint8_t flags, const char* data) {
    auto tag = New<oFlvVideoTag>();
    auto stream = StreamOf(Bytes().U8(flags).Append(Bytes::Hex(data)));
    DecodeContext context = DefaultDecodeContext();
    tag->LoadData(*stream, context);
    return tag;
}

}  // namespace

// H.263 has a three-bit size code after 30 header bits: in 00 00 84 02 93 it is the last two bits
// of 02 and the first of 93, binary 101, for 320 x 240. Screen video uses the low 12 bits of each
// pair, so 31 40 is 0x140, or 320. VP6 counts blocks of 16, height first: 0F 14 means 240 and 320,
// and 88 in front takes 8 off both.
TEST(FlvVideoTag, DimensionsByCodec) {
    const struct {
        uint8_t flags;
        const char* data;
        int32_t width, height;
    } cases[] = {
        // Sorenson H.263, every picture size code
        {0x12, "00 00 80 01 00", 352, 288},
        {0x12, "00 00 80 00 58 48 00", 176, 144},
        {0x12, "00 00 80 00 80 C8 00 96 00", 400, 300},
        {0x12, "00 00 84 00 64 4B 13 26", 200, 150},  // first frames of real files from here
        {0x12, "00 00 84 00 80 80 00 48 13 26 20", 256, 144},
        {0x12, "00 00 84 00 80 C8 00 96 14", 400, 300},
        {0x12, "00 00 84 01 13 26", 352, 288},
        {0x12, "00 00 84 01 93 26", 176, 144},
        {0x12, "00 00 84 02 13 26", 128, 96},
        {0x12, "00 00 84 02 93 26", 320, 240},
        {0x12, "00 00 84 03 13 26", 160, 120},
        {0x12, "00 00 84 03 93", 0, 0},        // size code 7
        {0x12, "00 00 84", 0, 0},              // cut off before the size code
        {0x12, "00 00 84 00 80 80 00", 0, 0},  // cut off inside the height
        // Screen video 1 and 2
        {0x13, "31 40 30 F0 01 1B", 320, 240},
        {0x16, "31 40 30 F0 00 00 9C", 320, 240},
        {0x13, "31 40 30", 0, 0},
        // VP6, and VP6 with alpha (three bytes of alpha offset first)
        {0x14, "00 00 00 0F 14", 320, 240},
        {0x14, "88 00 00 0F 14", 312, 232},
        {0x14, "00 00 00", 0, 0},
        {0x15, "00 00 00 00 00 00 0F 14", 320, 240},
        {0x15, "88 00 00 00 00 00 0F 14", 312, 232},
        {0x15, "00 00 00 00 00 00 0F", 0, 0},
        // Codecs without a known picture header
        {0x17, "00 00 00 00 01 64 00 0D FF E1", 0, 0},
        {0x11, "FF D8 FF E0", 0, 0},
    };
    for (const auto& c : cases) {
        auto tag = VideoTag(c.flags, c.data);
        const uint32_t position = tag->VideoData.Stream.Position();
        // Starting from -1 tells a size set to 0 from one never written.
        int32_t w = -1, h = -1;
        tag->GetDimensions(w, h);
        EXPECT_EQ(w, c.width) << c.data;
        EXPECT_EQ(h, c.height) << c.data;
        EXPECT_EQ(tag->VideoData.Stream.Position(), position) << "reading the size moved the data";
    }
    // A tag that was never loaded must still write both sizes.
    auto tag = New<oFlvVideoTag>();
    int32_t w = -1, h = -1;
    tag->GetDimensions(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(FlvVideoTag, FlagsAndTheirTexts) {
    const struct {
        uint8_t flags;
        const char* data;
        std::vector<std::string> flagLines, sizeLines;
    } cases[] = {
        {0x52,
         "00 00 84 02 93",
         {"Codec ID: Sorenson H.263", "Frame Type: FT5"},
         {"Width: 320", "Height: 240"}},
        {0x13,
         "31 40 30 F0",
         {"Codec ID: Screen Video", "Frame Type: keyframe"},
         {"Width: 320", "Height: 240"}},
        {0x24,
         "00 00 00 0F 14",
         {"Codec ID: On2 VP6", "Frame Type: inter frame"},
         {"Width: 320", "Height: 240"}},
        {0x35,
         "00",
         {"Codec ID: On2 VP6 (alpha)", "Frame Type: disposable inter frame"},
         {"Width: 0", "Height: 0"}},
        {0x16, "00", {"Codec ID: Screen Video V2", "Frame Type: keyframe"}, {"Width: 0", "Height: 0"}},
        {0x17, "00", {"Codec ID: Unknown codec (ID:7)", "Frame Type: keyframe"}, {"Width: 0", "Height: 0"}},
        {0x01, "00", {"Codec ID: Unknown codec (ID:1)", "Frame Type: FT0"}, {"Width: 0", "Height: 0"}},
    };
    for (const auto& c : cases) {
        auto tag = VideoTag(c.flags, c.data);
        EXPECT_EQ(*tag->GetPropertyText(7), c.flagLines);
        EXPECT_EQ(*tag->GetPropertyText(8), c.sizeLines);
    }
    // With the flags byte alone the numbers are known but both texts are empty; one more byte, as
    // in the rows with 00, brings the lines back.
    auto tag = VideoTag(0x52, "");
    EXPECT_EQ(tag->FrameType(), 5);
    EXPECT_EQ(tag->CodecId(), 2);
    EXPECT_TRUE(tag->GetPropertyText(7)->empty());
    EXPECT_TRUE(tag->GetPropertyText(8)->empty());
}

TEST(FlvVideoTag, IdentityAndProperties) {
    auto tag = New<oFlvVideoTag>();
    EXPECT_EQ(tag->TypeId(), 0x4003);
    EXPECT_EQ(tag->GetText(), "[FlvVideoTag]");
    EXPECT_EQ(tag->TagType.Value, 9);
    ASSERT_EQ(tag->PropertyCount(), 8);
    EXPECT_EQ(tag->PropertyName(7), "VideoFlags");
    EXPECT_EQ(tag->PropertyName(8), "VideoData");
    // Compared by address, since the property must be the member itself and not a copy.
    EXPECT_EQ(tag->PropertyAt(8), &tag->VideoData);
}
