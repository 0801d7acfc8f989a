/*
 * Writes AMF values as indented JSON text, streamed to a sink in blocks. WriteJsonDocument runs
 * the caller's producer twice, first into a sink that charges the decoding budget, then into the
 * real one. The producer drives a JsonWriter, while WriteMembersJson and WriteAmfJson call each
 * other to descend through containers, and LeafToJson maps the values at the ends. The writer's
 * stack of open containers decides separators and indentation, so begin and end calls must
 * balance, a key must come before each member's value, and Finish must come last to send the
 * remaining text.
 */
#include "engine/MetaJson.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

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
#include "core/DecodeContext.h"
#include "core/Exception.h"
#include "core/oObjList.h"
#include "engine/TextSink.h"

namespace zavrin {

namespace {

// Type identifiers of the AMF value classes.
constexpr uint16_t kNumberId = 0x4008, kBoolId = 0x4009, kStringId = 0x400a, kObjectId = 0x400b,
                   kNullId = 0x400c, kUndefId = 0x400d, kType7Id = 0x400e, kMixedId = 0x400f,
                   kArrayId = 0x4010, kDateId = 0x4011, kXmlId = 0x4012, kCustomId = 0x4013,
                   kLongStringId = 0x4015, kUnsupportedId = 0x4016;

// Up to here a double holds whole numbers exactly, and the bound lies well inside int64_t, so the
// cast in NumberToJson cannot overflow.
constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53

Json NumberToJson(double value) {
    // Left to nlohmann, a NaN or an infinity would be serialized as null and could not be told
    // from a real AMF null.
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
    // Moves day 0 to 0000-03-01. With years that start in March the leap day is the last day of
    // the year, so month lengths need no leap case. Day 0 becomes 719468, which gives era 4, doe
    // 135080, yoe 369, doy 306 and mp 10: 1970-01-01.
    days += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
    // shifted first to round down, which keeps doe within 0 to 146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0; five months from there take 153 days.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end the March-based year, so they belong to the next calendar year.
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Doubling the mark keeps the mapping reversible: a member named "$date" is written as "$$date"
// and cannot be taken for a date value.
std::string JsonKey(const std::string& name) {
    return !name.empty() && name[0] == '$' ? "$" + name : name;
}

// Leaves text untouched when it returns false. The time is printed as stored, not shifted by the
// zone.
bool IsoDateText(double milliseconds, int16_t zone, std::string& text) {
    // Years 0001 to 9999, whole milliseconds.
    constexpr double kFirst = -62135596800000.0, kLast = 253402300799999.0;
    // The range keeps the cast to int64_t defined and the year at four digits.
    if (!std::isfinite(milliseconds) || std::trunc(milliseconds) != milliseconds || milliseconds < kFirst ||
        milliseconds > kLast)
        return false;
    // The stored zone has the sign of a bias, so -120 gives +02:00. Widening to int first lets
    // even -32768 be negated.
    const int offset = -static_cast<int>(zone);  // minutes east of UTC
    if (offset <= -24 * 60 || offset >= 24 * 60) return false;
    const auto ms = static_cast<int64_t>(milliseconds);
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // The remainder of a negative time is negative, so a day is borrowed: -1 ms becomes day -1
    // with 86399999 ms, that is 1969-12-31 at 23:59:59.999.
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

namespace {

// The JSON form of a value that holds no others; containers are written by WriteAmfJson.
Json LeafToJson(oAmfData& value) {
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
        default:  // a value without content
            return nullptr;
    }
}

}  // namespace

// The text is appended before the size is tested, so a block may exceed kBlockBytes. Indentation
// goes straight into the buffer and is counted at the next Put.
void JsonWriter::Put(std::string_view text) {
    m_buffer += text;
    if (m_buffer.size() >= kBlockBytes) {
        m_sink.Write(m_buffer);
        m_buffer.clear();
    }
}

// The opening bracket is held back until the first item arrives, which is how Close can still
// write an empty container as "{}" or "[]".
void JsonWriter::Item() {
    if (m_open.empty()) return;  // the document itself
    Frame& frame = m_open.back();
    if (frame.empty) {
        const char opening[] = {frame.bracket, '\n'};
        Put(std::string_view(opening, 2));
        frame.empty = false;
    } else {
        Put(",\n");
    }
    m_buffer.append(2 * m_open.size(), ' ');
}

// Only records the container; its bracket is written by Item or Close.
void JsonWriter::Open(char bracket) {
    // A member's value follows its key; an element gets its place first.
    if (!m_open.empty() && m_open.back().bracket == '[') Item();
    m_open.push_back({bracket, true});
}

// Needs an open container, which is not checked. The frame is popped first so that the closing
// bracket is indented like the line that opened it.
void JsonWriter::Close(char bracket) {
    const Frame frame = m_open.back();
    m_open.pop_back();
    if (frame.empty) {
        const char both[] = {frame.bracket, bracket};
        Put(std::string_view(both, 2));
        return;
    }
    Put("\n");
    m_buffer.append(2 * m_open.size(), ' ');
    Put(std::string_view(&bracket, 1));
}

void JsonWriter::Key(const std::string& key) {
    Item();
    // The replace handler matters: with nlohmann's default, a name that is not valid UTF-8 would
    // throw.
    Put(Json(key).dump(-1, ' ', false, Json::error_handler_t::replace));
    Put(": ");
}

// Objects and arrays are walked through the writer's own calls, because a dump of the whole value
// would ignore the current nesting depth.
void JsonWriter::Value(const Json& value) {
    if (value.is_object()) {
        BeginObject();
        for (const auto& [key, member] : value.items()) {
            Key(key);
            Value(member);
        }
        EndObject();
    } else if (value.is_array()) {
        BeginArray();
        for (const Json& element : value) Value(element);
        EndArray();
    } else {
        if (!m_open.empty() && m_open.back().bracket == '[') Item();
        Put(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

void JsonWriter::Finish() {
    m_buffer += '\n';
    m_sink.Write(m_buffer);
    m_buffer.clear();
}

// Members a=1, b=2, a=3 give "a": {"$duplicates": [1, 3]}, then "b": 2. The map keys are views
// into the members' names, so the items must not change meanwhile.
void WriteMembersJson(const ObjList& items, JsonWriter& out) {
    // A name that occurs more than once: all its copies, in file order, at the first one's place.
    std::unordered_map<std::string_view, std::vector<oAmfData*>> copies;
    {
        std::unordered_map<std::string_view, uint32_t> counts;
        for (uint32_t i = 1; i <= items.Count(); ++i)
            if (auto* member = dynamic_cast<oAmfData*>(items.Item(i))) ++counts[member->Name.Value];
        for (uint32_t i = 1; i <= items.Count(); ++i)
            if (auto* member = dynamic_cast<oAmfData*>(items.Item(i));
                member && counts[member->Name.Value] > 1)
                copies[member->Name.Value].push_back(member);
    }
    for (uint32_t i = 1; i <= items.Count(); ++i) {
        auto* member = dynamic_cast<oAmfData*>(items.Item(i));
        if (!member) continue;
        const auto group = copies.find(member->Name.Value);
        if (group == copies.end()) {
            out.Key(JsonKey(member->Name.Value));
            WriteAmfJson(*member, out);
            continue;
        }
        if (group->second.front() != member) continue;  // written with the first copy
        out.Key(JsonKey(member->Name.Value));
        out.BeginObject();
        out.Key("$duplicates");
        out.BeginArray();
        for (oAmfData* copy : group->second) WriteAmfJson(*copy, out);
        out.EndArray();
        out.EndObject();
    }
}

void WriteAmfJson(oAmfData& value, JsonWriter& out) {
    switch (value.TypeId()) {
        case kArrayId: {
            out.BeginArray();
            const ObjList& items = static_cast<oAmfArray&>(value).Items;
            for (uint32_t k = 1; k <= items.Count(); ++k)
                if (auto* element = dynamic_cast<oAmfData*>(items.Item(k))) WriteAmfJson(*element, out);
            out.EndArray();
            return;
        }
        case kObjectId:
            out.BeginObject();
            WriteMembersJson(static_cast<oAmfObject&>(value).Items, out);
            out.EndObject();
            return;
        case kMixedId:
            out.BeginObject();
            // The mark cannot clash with a member of that name, since JsonKey turns such a member
            // into "$$mixed".
            out.Key("$mixed");
            out.Value(true);
            WriteMembersJson(static_cast<oAmfMixed&>(value).Items, out);
            out.EndObject();
            return;
        case kCustomId: {
            auto& custom = static_cast<oAmfCustom&>(value);
            out.BeginObject();
            out.Key("$class");
            out.Value(custom.ClassName.Value);
            WriteMembersJson(custom.Items, out);
            out.EndObject();
            return;
        }
        default:
            out.Value(LeafToJson(value));
    }
}

namespace {

// Takes what is written from the budget, and writes nothing.
class MeasuringSink : public TextSink {
  public:
    // The room is fixed at construction, as the budget's use grows with each block and the message
    // must state the original allowance.
    explicit MeasuringSink(DecodeBudget& budget) : m_budget(budget), m_room(budget.Limit() - budget.Used()) {}
    void Write(std::string_view text) override {
        // Throwing here stops the producer at the first block that does not fit, so an oversized
        // document is never generated to its end.
        if (!m_budget.TryCharge(text.size()))
            throw Exception("The JSON form of the metadata would take more than the " +
                            std::to_string(m_room) + " bytes allowed for this input.");
    }

  private:
    DecodeBudget& m_budget;
    const uint64_t m_room;
};

}  // namespace

// The producer must write the same text both times, or the measurement says nothing about the
// second run. An exception in the first run leaves before the real sink is touched.
void WriteJsonDocument(TextSink& sink, DecodeBudget& budget,
                       const std::function<void(JsonWriter&)>& produce) {
    {
        MeasuringSink measure(budget);
        JsonWriter writer(measure);
        produce(writer);
        writer.Finish();
    }
    JsonWriter writer(sink);
    produce(writer);
    writer.Finish();
}

}  // namespace zavrin
