/*
 * Checks how an AMF date becomes text and how its body is read from bytes. The fixture installs
 * fixed global formats before each test and puts default settings back afterwards, so the expected
 * texts do not depend on what ran earlier. The tests go from the plain conversions (zone to text,
 * milliseconds to day numbers and back) up to a date object that combines its time and its zone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfDate.h"
#include "core/Platform.h"

namespace zavrin::test {
namespace {

class DateTest : public AmfTest {
protected:
    void SetUp() override {
        AmfTest::SetUp();
        FormatSettings settings;
        settings.ShortDateFormat = "%d.%m.%Y";
        settings.LongTimeFormat = "%H:%M:%S";
        FormatSettings::SetCurrent(settings);
    }
    void TearDown() override {
        FormatSettings::SetCurrent(FormatSettings{});
        AmfTest::TearDown();
    }
};

// A zone counts minutes with the opposite sign to its text: 300 gives GMT-0500. Hours take at
// least two digits but may need more, so 6000 minutes, 100 hours, gives GMT-10000. The last row is
// the lowest int16_t, whose negation 32768 does not fit that type: 546 hours and 8 minutes.
TEST_F(DateTest, ZoneTexts) {
    const struct {
        int16_t zone;
        const char* text;
    } cases[] = {{0, "GMT"},      {-60, "GMT+0100"},  {300, "GMT-0500"},   {-330, "GMT+0530"},
                 {1, "GMT-0001"}, {-720, "GMT+1200"}, {6000, "GMT-10000"}, {-32768, "GMT+54608"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(ZoneToText(c.zone), c.text);
    }
}

TEST_F(DateTest, TimeConversions) {
    // Day number 25569 is 1 January 1970, and a day has 86400000 ms, so 43200000 ms adds 0.5.
    EXPECT_EQ(AmfTimeToDateTime(0), 25569.0);
    EXPECT_EQ(AmfTimeToDateTime(43200000), 25569.5);
    EXPECT_EQ(AmfTimeToDateTime(-86400000), 25568.0);
    EXPECT_EQ(DateTimeToAmfTime(25569.5), 43200000.0);
    EXPECT_EQ(DateTimeToAmfTime(25569), 0.0);
    // Truncated toward zero, not rounded down.
    EXPECT_EQ(DateTimeToAmfTime(25568.9999999), -8.0);
    // 0.0000001 of a day is 8.64 ms, which is cut to 8.
    EXPECT_EQ(DateTimeToAmfTime(25569.0000001), 8.0);
    // Less than a millisecond before the epoch is 0, not -0.
    EXPECT_FALSE(std::signbit(DateTimeToAmfTime(25568.99999999999)));
}

// The zone is appended but does not shift the time: noon with zone 300 still reads 12:00:00.
TEST_F(DateTest, DateTextShowsTheTimeUnlessItIsMidnightToTheSecond) {
    const struct {
        double ms;
        int16_t zone;
        std::u16string text;
    } cases[] = {
        {0, 0, u"01.01.1970 GMT"},
        {500, 0, u"01.01.1970 GMT"},
        {1500, -60, u"01.01.1970 00:00:01 GMT+0100"},
        {43200000, 300, u"01.01.1970 12:00:00 GMT-0500"},
        {1262347200000.0, -330, u"01.01.2010 12:00:00 GMT+0530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        auto date = New<oAmfDate>();
        date->Date.Value = c.ms;
        date->Zone.Value = c.zone;
        EXPECT_EQ(date->GetValueText(), c.text);
    }
}

TEST_F(DateTest, DateTextFollowsTheSettings) {
    FormatSettings settings;
    settings.ShortDateFormat = "%Y-%m-%d";
    settings.LongTimeFormat = "%I:%M %p";
    FormatSettings::SetCurrent(settings);
    auto date = New<oAmfDate>();
    date->Date.Value = 50400000;  // 14:00
    EXPECT_EQ(date->GetValueText(), u"1970-01-01 02:00 PM GMT");
}

TEST_F(DateTest, PropertyTextsForDateAndZoneOnly) {
    auto date = New<oAmfDate>();
    date->Date.Value = 1500;
    date->Zone.Value = -60;
    ASSERT_EQ(date->PropertyName(3), "Date");
    auto dateText = date->GetPropertyText(3);
    ASSERT_TRUE(dateText);
    EXPECT_EQ(*dateText, StringList{"01.01.1970 00:00:01"});
    auto zoneText = date->GetPropertyText(4);
    ASSERT_TRUE(zoneText);
    EXPECT_EQ(*zoneText, StringList{"GMT+0100"});
    for (int index : {0, 1, 2, 5}) EXPECT_EQ(date->GetPropertyText(index), nullptr) << index;
}

TEST_F(DateTest, BodyIsDateThenSignedZone) {
    // 0xFEB6 is 65206 unsigned, and 65206 - 65536 = -330.
    auto amf = Decode(Bytes().U8(11).F64BE(1500).U16BE(0xFEB6));
    auto& date = ValueAt<oAmfDate>(amf->DataList, 1);
    EXPECT_EQ(date.Date.Value, 1500.0);
    EXPECT_EQ(date.Zone.Value, -330);
}

}  // namespace
}  // namespace zavrin::test
