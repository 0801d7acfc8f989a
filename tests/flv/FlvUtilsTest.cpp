/*
 * Checks time stamps as text and as bytes: the FLV form carries 24 bits of the value, while the
 * native form and copies carry all 32.
 */
#include <gtest/gtest.h>

#include "core/koStream.h"
#include "flv/FlvUtils.h"
#include "flv/oFlvTimeStamp.h"
#include "support/ByteBuilder.h"

using namespace zavrin;
using namespace zavrin::test;

TEST(TimeToText, FormatsHoursMinutesSecondsAndMillis) {
    const struct {
        uint32_t ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00:000"},
        {999, "00:00:00:999"},
        {61001, "00:01:01:001"},
        {3723004, "01:02:03:004"},
        {16777215, "04:39:37:215"},
        {360000000, "100:00:00:000"},
        {4294967295u, "1193:02:47:295"},
    };
    // Hours are not wrapped at a day and widen past two digits: 4294967295 ms is 1193 h
    // (4294800000) plus 167295 ms, which is 2 min 47 s 295.
    for (const auto& c : cases) EXPECT_EQ(TimeToText(c.ms), c.text) << c.ms;
}

TEST(FlvTimeStamp, ReadsAndWritesTheLow24BitsBigEndian) {
    auto ts = New<oFlvTimeStamp>();
    auto in = StreamOf(Bytes::Hex("00 03 E8"));
    ts->ReadFlv(*in);
    EXPECT_EQ(ts->Value, 1000u);
    EXPECT_EQ(ts->GetText(), "00:00:01:000");

    const struct {
        uint32_t value;
        const char* bytes;
    } cases[] = {{1000, "00 03 E8"}, {(1u << 24) + 5, "00 00 05"}, {0xFFFFFF, "FF FF FF"}};
    // Bits above the low 24 are dropped on writing, so (1 << 24) + 5 comes out as 00 00 05.
    for (const auto& c : cases) {
        ts->Value = c.value;
        koStream out;
        ts->WriteFlv(out);
        EXPECT_EQ(HexOf(BytesOf(out)), c.bytes) << c.value;
    }
}

TEST(FlvTimeStamp, NativeFormAndCopyKeepTheFull32Bits) {
    auto ts = New<oFlvTimeStamp>();
    ts->Value = 0x01020304;
    koStream s;
    ts->SaveToStream(s);
    // The value takes the last four bytes, low byte first, unlike the big-endian FLV form.
    EXPECT_EQ(HexOf(BytesOf(s)), "00 00 00 00 04 03 02 01");
    auto loaded = New<oFlvTimeStamp>();
    // Stream positions count from 1, so this rewinds to the first saved byte before loading.
    s.SetPosition(1);
    loaded->LoadFromStream(s);
    EXPECT_EQ(loaded->Value, 0x01020304u);
    auto copy = New<oFlvTimeStamp>();
    ts->CopyTo(*copy);
    EXPECT_EQ(copy->Value, 0x01020304u);
    EXPECT_EQ(copy->TypeId(), 0x4001);
}
