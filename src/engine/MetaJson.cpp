#include "engine/MetaJson.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfLongString.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfXml.h"
#include "core/oObjList.h"

namespace zavrin {

namespace {

// Type identifiers of the AMF value classes.
constexpr uint16_t kNumberId = 0x4008, kBoolId = 0x4009, kStringId = 0x400a, kObjectId = 0x400b,
                   kNullId = 0x400c, kUndefId = 0x400d, kType7Id = 0x400e, kMixedId = 0x400f,
                   kArrayId = 0x4010, kDateId = 0x4011, kXmlId = 0x4012, kCustomId = 0x4013,
                   kLongStringId = 0x4015, kUnsupportedId = 0x4016;

constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53

Json NumberToJson(double value) {
    if (std::isnan(value)) return Json{{"$number", "NaN"}};
    if (std::isinf(value)) return Json{{"$number", value > 0 ? "Infinity" : "-Infinity"}};
    // Whole numbers print without a fraction (74752, not 74752.0); -0 stays a double, "-0.0".
    if (std::trunc(value) == value && std::fabs(value) <= kLargestExactWhole &&
        !(value == 0 && std::signbit(value)))
        return static_cast<int64_t>(value);
    return value;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Members and, for a name that occurs more than once, all its copies under the first one's key.
void AddMembers(Json& object, const ObjList& items) {
    std::map<std::string, int> counts;
    for (uint32_t i = 1; i <= items.Count(); ++i)
        if (auto* member = dynamic_cast<oAmfData*>(items.Item(i))) ++counts[member->Name.Value];
    for (uint32_t i = 1; i <= items.Count(); ++i) {
        auto* member = dynamic_cast<oAmfData*>(items.Item(i));
        if (!member) continue;
        const std::string key = JsonKey(member->Name.Value);
        if (counts[member->Name.Value] == 1) {
            object[key] = AmfToJson(*member);
        } else {
            Json& copies = object[key];
            if (copies.is_null()) copies = Json{{"$duplicates", Json::array()}};
            copies["$duplicates"].push_back(AmfToJson(*member));
        }
    }
}

}  // namespace

std::string JsonKey(const std::string& name) {
    return !name.empty() && name[0] == '$' ? "$" + name : name;
}

bool IsoDateText(double milliseconds, int16_t zone, std::string& text) {
    // Years 0001 to 9999, whole milliseconds.
    constexpr double kFirst = -62135596800000.0, kLast = 253402300799999.0;
    if (!std::isfinite(milliseconds) || std::trunc(milliseconds) != milliseconds || milliseconds < kFirst ||
        milliseconds > kLast)
        return false;
    const int offset = -static_cast<int>(zone);  // minutes east of UTC
    if (offset <= -24 * 60 || offset >= 24 * 60) return false;
    const auto ms = static_cast<int64_t>(milliseconds);
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    const int hours = static_cast<int>(rest / 3600000), minutes = static_cast<int>(rest / 60000 % 60),
              seconds = static_cast<int>(rest / 1000 % 60), millis = static_cast<int>(rest % 1000);
    const int zoneAbs = offset < 0 ? -offset : offset;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                  static_cast<int>(year), month, day, hours, minutes, seconds, millis, offset < 0 ? '-' : '+',
                  zoneAbs / 60, zoneAbs % 60);
    text = buffer;
    return true;
}

Json MembersToJson(const ObjList& items) {
    Json object = Json::object();
    AddMembers(object, items);
    return object;
}

Json AmfToJson(oAmfData& value) {
    switch (value.TypeId()) {
        case kNumberId:
            return NumberToJson(static_cast<oAmfNumber&>(value).Value.Value);
        case kBoolId:
            return static_cast<oAmfBool&>(value).Value.Value == 1;
        case kStringId:
            return static_cast<oAmfString&>(value).Value.Value;
        case kLongStringId:
            return static_cast<oAmfLongString&>(value).Value.Value;
        case kNullId:
            return nullptr;
        case kUndefId:
            return Json{{"$undefined", true}};
        case kUnsupportedId:
            return Json{{"$unsupported", true}};
        case kType7Id:
            return Json{{"$reference", static_cast<oAmfType7&>(value).Value.Value}};
        case kDateId: {
            auto& date = static_cast<oAmfDate&>(value);
            std::string text;
            if (IsoDateText(date.Date.Value, date.Zone.Value, text)) return Json{{"$date", text}};
            return Json{{"$date", Json{{"ms", NumberToJson(date.Date.Value)}, {"zone", date.Zone.Value}}}};
        }
        case kXmlId:
            return Json{{"$xml", static_cast<oAmfXml&>(value).Value.Value}};
        case kArrayId: {
            Json array = Json::array();
            const ObjList& items = static_cast<oAmfArray&>(value).Items;
            for (uint32_t k = 1; k <= items.Count(); ++k)
                if (auto* element = dynamic_cast<oAmfData*>(items.Item(k)))
                    array.push_back(AmfToJson(*element));
            return array;
        }
        case kObjectId: {
            Json object = Json::object();
            AddMembers(object, static_cast<oAmfObject&>(value).Items);
            return object;
        }
        case kMixedId: {
            Json object = Json::object();
            object["$mixed"] = true;
            AddMembers(object, static_cast<oAmfMixed&>(value).Items);
            return object;
        }
        case kCustomId: {
            auto& custom = static_cast<oAmfCustom&>(value);
            Json object = Json::object();
            object["$class"] = custom.ClassName.Value;
            AddMembers(object, custom.Items);
            return object;
        }
        default:  // a value without content
            return nullptr;
    }
}

std::string JsonText(const Json& document) {
    // The serializer writes numbers with its own shortest round-trip conversion, never through
    // the C locale; invalid UTF-8 in names and texts becomes U+FFFD.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zavrin
