/*
 * Converts AMF dates between milliseconds since 1970 and days since 1899-12-30, and builds their
 * display text. The body is ten bytes, a double and a 16-bit zone, and AmfWalker::Body skips the
 * same ten.
 */
#include "amf/oAmfDate.h"

#include <cmath>
#include <cstdio>

#include "core/Platform.h"
#include "core/koStream.h"

namespace zavrin {

namespace {
constexpr double kMsPerDay = 86400000.0;
constexpr double kUnixEpochDay = 25569.0;  // 1970-01-01 counted from 1899-12-30
}  // namespace

// One day, 86400000 ms, gives 1 + 25569 = 25570.
double AmfTimeToDateTime(double milliseconds) {
    return milliseconds / kMsPerDay + kUnixEpochDay;
}

double DateTimeToAmfTime(double dateTime) {
    const double ms = std::trunc((dateTime - kUnixEpochDay) * kMsPerDay);
    // Through a 64-bit integer where one can hold it, so -0.5 ms becomes 0 and not -0.
    if (std::fabs(ms) < 9.2e18) return static_cast<double>(static_cast<int64_t>(ms));
    // NaN, infinities and huge values come here, since converting them to int64_t would be
    // undefined.
    return ms;
}

std::string ZoneToText(int16_t zone) {
    if (zone == 0) return "GMT";
    // As an int, even -32768 can be negated.
    const int minutes = zone > 0 ? zone : -static_cast<int>(zone);
    // The longest text, "GMT+54608" for -32768, fits with its terminator.
    char text[16];
    // The sign is turned round because the zone is a bias: -60 gives GMT+0100, and 330 gives
    // GMT-0530.
    std::snprintf(text, sizeof text, "GMT%c%02d%02d", zone > 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string AmfDateText(double milliseconds) {
    const double dateTime = AmfTimeToDateTime(milliseconds);
    const FormatSettings& settings = FormatSettings::Current();
    std::string text = FormatDateTime(dateTime, settings.ShortDateFormat);
    int hours = 0, minutes = 0, seconds = 0;
    DecodeTime(dateTime, hours, minutes, seconds);
    if (hours != 0 || minutes != 0 || seconds != 0) {
        text += ' ';
        text += FormatDateTime(dateTime, settings.LongTimeFormat);
    }
    return text;
}

StringListPtr oAmfDate::GetPropertyText(int index) {
    const int own = OwnIndex(index);
    // The numbers 1 and 2 follow the order of Date and Zone in Own().
    if (own == 1) return std::make_unique<StringList>(StringList{AmfDateText(Date.Value)});
    if (own == 2) return std::make_unique<StringList>(StringList{ZoneToText(Zone.Value)});
    return nullptr;
}

void oAmfDate::WriteAmfBody(koStream& stream) {
    stream.WriteFP64BE(Date.Value);
    // The cast keeps the bits: -60 is written as FF C4 and ReadAmfBody's cast brings back -60.
    stream.WriteU16BE(static_cast<uint16_t>(Zone.Value));
}

void oAmfDate::ReadAmfBody(koStream& stream, DecodeContext&) {
    Date.Value = stream.ReadFP64BE();
    Zone.Value = static_cast<int16_t>(stream.ReadU16BE());
}

std::u16string oAmfDate::GetValueText() {
    std::string text = AmfDateText(Date.Value);
    text += ' ';
    text += ZoneToText(Zone.Value);
    return Utf8ToUtf16(text);
}

}  // namespace zavrin
