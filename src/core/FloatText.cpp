/*
 * Turns doubles into text: snprintf rounds, then the general form lays out the digits by hand
 * around the separator. The XML number text is built on that form, while the two-decimal text goes
 * straight through snprintf.
 */
#include "core/FloatText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/Platform.h"

namespace zavrin {

std::string FloatToText(double value, const std::string& sep) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Catches negative zero too, so it never prints as "-0".
    if (value == 0) return "0";
    // Round to 15 significant digits first; the notation is chosen from the rounded exponent.
    char buffer[64];
    // One digit before the point and 14 after; 999999999999999.9 rounds up to exponent 15 here and
    // so prints as 1E15.
    std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
    std::string digits;
    const char* p = buffer;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits.push_back(*p);
    const int exponent = std::atoi(p + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string text = value < 0 ? "-" : "";
    if (exponent >= -4 && exponent < 15) {
        if (exponent >= 0) {
            const size_t intDigits = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= intDigits) {
                text += digits + std::string(intDigits - digits.size(), '0');
            } else {
                text += digits.substr(0, intDigits) + sep + digits.substr(intDigits);
            }
        } else {
            // For 0.00015 the digits are "15" and the exponent is -4, so three zeros go between
            // the separator and the digits.
            text += "0" + sep + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        }
    } else {
        text += digits.substr(0, 1);
        if (digits.size() > 1) text += sep + digits.substr(1);
        text += "E";
        if (exponent < 0) text += "-";
        text += std::to_string(std::abs(exponent));
    }
    return text;
}

std::string FloatToText(double value) {
    return FloatToText(value, FormatSettings::Current().DecimalSeparator);
}

std::string NumberToText(double value) {
    std::string text = FloatToText(value);
    for (char& c : text)
        if (c == ',') c = '.';
    return text;
}

std::string FixedTwoDecimals(double value, const std::string& sep) {
    // The largest double has 309 digits before the point, so sign, decimals and terminator fit
    // too.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    std::string text = buffer;
    if (auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, sep);
    return text;
}

}  // namespace zavrin
