// Display texts of the scalar and container values.
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "core/Platform.h"

namespace zavrin::test {
namespace {

// FormatSettings has one current instance shared by the tests, so the fixture puts a default one
// in place before and after each test. Without that, a separator changed by one test would show up
// in the number texts of the next.
class ValueTextTest : public AmfTest {
protected:
    void SetUp() override {
        AmfTest::SetUp();
        FormatSettings::SetCurrent(FormatSettings{});
    }
    // Undoes SetUp in reverse order: the settings go back first, then the base fixture ends.
    void TearDown() override {
        FormatSettings::SetCurrent(FormatSettings{});
        AmfTest::TearDown();
    }
};

// The text of the single value a payload holds.
std::u16string TextOf(const Bytes& payload) {
    // Starts as true, so the expectation below holds only if Decode really reports success.
    bool failed = true;
    auto amf = Decode(payload, &failed);
    EXPECT_FALSE(failed);
    return AmfItem(amf->DataList, 1).GetValueText();
}

// Malformed UTF-8 empties the whole text instead of keeping the readable part: "a\xFF" gives "",
// not "a". Type 7 is a signed 16-bit big-endian number, so FF FF reads as -1 and 01 00 as 256.
// Containers give "?", but a typed object gives its class name.
TEST_F(ValueTextTest, TextsByType) {
    const struct {
        const char* name;
        Bytes payload;
        std::u16string text;
    } cases[] = {
        {"number", Bytes().AmfNumber(1.5), u"1.5"},
        {"integer", Bytes().AmfNumber(320), u"320"},
        {"large", Bytes().AmfNumber(1e20), u"1E20"},
        {"small", Bytes().AmfNumber(0.00005), u"5E-5"},
        {"negative", Bytes().AmfNumber(-0.25), u"-0.25"},
        {"false", Bytes().AmfBool(0), u"False"},
        {"true", Bytes().AmfBool(1), u"True"},
        {"otherByte", Bytes().AmfBool(2), u""},
        {"string", Bytes().AmfString("caf\xC3\xA9"), u"caf\u00E9"},
        {"invalidUtf8", Bytes().AmfString("a\xFF"), u""},
        {"overlong", Bytes().AmfString("\xC0\xAF"), u""},
        {"null", Bytes::Hex("05"), u"[null]"},
        {"undefined", Bytes::Hex("06"), u"[undefined]"},
        {"type7", Bytes::Hex("07 FF FF"), u"-1"},
        {"type7Positive", Bytes::Hex("07 01 00"), u"256"},
        {"xml", Bytes().U8(15).U32BE(6).Raw("<a>\xE2\x82\xAC"), u"<a>\u20AC"},
        {"xmlInvalid", Bytes().U8(15).U32BE(1).Raw("\x80"), u""},
        {"longString", Bytes().U8(12).U32BE(5).Raw("caf\xC3\xA9"), u"caf\u00E9"},
        {"longStringInvalid", Bytes().U8(12).U32BE(1).Raw("\xFF"), u""},
        {"unsupported", Bytes::Hex("0D"), u"[unsupported]"},
        {"object", Bytes::Hex("03 00 00 09"), u"?"},
        {"mixed", Bytes::Hex("08 00 00 00 00 00 00 09"), u"?"},
        {"array", Bytes::Hex("0A 00 00 00 00"), u"?"},
        {"customName", Bytes().U8(16).AmfName("Pt").AmfEnd(), u"Pt"},
        {"customInvalid", Bytes().U8(16).AmfName("\xFE").AmfEnd(), u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextOf(c.payload), c.text);
    }
    EXPECT_EQ(New<oAmfData>()->GetValueText(), u"?");
}

TEST_F(ValueTextTest, NumbersUseTheDecimalSeparatorOfTheSettings) {
    // Only the separator differs from the defaults, which turns 12.5 into "12,5"; TearDown takes
    // the change back.
    FormatSettings settings;
    settings.DecimalSeparator = ",";
    FormatSettings::SetCurrent(settings);
    EXPECT_EQ(TextOf(Bytes().AmfNumber(12.5)), u"12,5");
}

}  // namespace
}  // namespace zavrin::test
