#pragma once
#include "amf/oAmfData.h"
#include "core/oFP64.h"
#include "core/oSI16.h"

namespace zavrin {

// Marker 11: milliseconds since 1970-01-01 00:00 as a double, then the time-zone offset in
// minutes with the sign of a bias (UTC = local time + zone, so -60 is one hour east).
class oAmfDate : public oAmfValue<oAmfDate, 0x4011, 11> {
public:
    oFP64 Date;
    oSI16 Zone;

    static constexpr std::array<const char*, 2> kOwnNames{"Date", "Zone"};
    std::array<oBase*, 2> Own() { return {&Date, &Zone}; }

    std::string GetText() override { return "[AmfDate]"; }
    // One line for "Date" (the date text) and for "Zone" (the zone text); nothing otherwise.
    StringListPtr GetPropertyText(int index) override;
    void WriteAmfBody(koStream& stream) override;
    void ReadAmfBody(koStream& stream, DecodeContext& context) override;
    // The date text, one blank, the zone text.
    std::u16string GetValueText() override;
};

// Milliseconds since 1970-01-01 to days since 1899-12-30 (time of day as the fraction).
double AmfTimeToDateTime(double milliseconds);
// Days since 1899-12-30 to milliseconds since 1970-01-01, truncated toward zero.
double DateTimeToAmfTime(double dateTime);
// "GMT" for 0, otherwise "GMT" with the offset from UTC as +hhmm or -hhmm.
std::string ZoneToText(int16_t zone);
// A date in the user's short date format, followed by the long time unless it is exactly
// midnight to the second.
std::string AmfDateText(double milliseconds);

}  // namespace zavrin
