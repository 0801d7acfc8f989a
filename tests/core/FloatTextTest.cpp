/*
 * Runs tables of doubles through the number formatters and compares the exact text. FloatToText
 * and FixedTwoDecimals are mostly given their separator as an argument, while the last test
 * installs one in the current FormatSettings and shows which function follows it. Those settings
 * outlive the test, so it saves them first and puts them back at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/FloatText.h"
#include "core/Platform.h"

namespace zavrin {
namespace {

// Rounding to fifteen digits comes before the choice of notation: 999999999999999.9 has sixteen
// digits, rounds to 1E15 and so gets an exponent, although the value itself is below 1e15. At the
// small end 0.00005 is still under 0.0001 after rounding and gives 5E-5. Trailing zeros are
// dropped, a positive exponent has no plus sign, and negative zero loses its sign.
TEST(FloatText, FifteenDigitsAndTheNotationOfTheRoundedValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {12.5, "12.5"},
        {100.0, "100"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.100000001490116"},  // a single, widened
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.0001, "0.0001"},
        {0.0000999999999999999999, "0.0001"},  // rounds up into fixed notation
        {0.00005, "5E-5"},
        {0.00009, "9E-5"},
        {1.5e-7, "1.5E-7"},
        {-1.25e-10, "-1.25E-10"},
        {999999999999999.0, "999999999999999"},
        {123456789012345.67, "123456789012346"},
        {999999999999999.9, "1E15"},  // rounds up out of fixed notation
        {1e15, "1E15"},
        {1e20, "1E20"},
        {1234567e20, "1.234567E26"},
        {std::numeric_limits<double>::max(), "1.79769313486232E308"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
        {std::nan(""), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatToText(c.value, "."), c.text) << c.text;
}

TEST(FloatText, DecimalSeparatorIsTheGivenOne) {
    EXPECT_EQ(FloatToText(-12.5, ","), "-12,5");
    EXPECT_EQ(FloatToText(1.5e-7, ","), "1,5E-7");
    EXPECT_EQ(FloatToText(3.0, ","), "3");
    EXPECT_EQ(FixedTwoDecimals(1.5, ","), "1,50");
    // 65535 / 256 is 255.99609375, so rounding to two decimals carries into the whole part.
    EXPECT_EQ(FixedTwoDecimals(65535 / 256.0, "."), "256.00");
    EXPECT_EQ(FixedTwoDecimals(0.0, "."), "0.00");
}

// The report's number text reads the same under every locale: a "," separator becomes ".".
TEST(FloatText, NumberToTextUsesAPointUnderEveryLocale) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {12.5, "12.5"},
        {25.0, "25"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {1e15, "1E15"},
        {29.9, "29.9"},
        {-1.5, "-1.5"},
        {10.04, "10.04"},
        {-2.5e-20, "-2.5E-20"},
        {std::nan(""), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    const FormatSettings saved = FormatSettings::Current();
    // The comma has to come last: the check after the loop expects it to be still installed.
    for (const char* separator : {".", ","}) {
        FormatSettings settings;
        settings.DecimalSeparator = separator;
        FormatSettings::SetCurrent(settings);
        for (const auto& c : cases) EXPECT_EQ(NumberToText(c.value), c.text) << "separator " << separator;
    }
    // The general text keeps the locale's separator; only NumberToText replaces it.
    EXPECT_EQ(FloatToText(10.04), "10,04");
    // A failed EXPECT does not leave the test, so the settings are restored after a mismatch too.
    FormatSettings::SetCurrent(saved);
}

}  // namespace
}  // namespace zavrin
