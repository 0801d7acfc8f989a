#pragma once
// AMF values as JSON, for the dump and the report. The mapping (README, "JSON"):
//   number          a JSON number that reads back to the same double (whole numbers up to 2^53
//                   without a fraction); NaN and the infinities, which JSON lacks, as
//                   {"$number": "NaN" | "Infinity" | "-Infinity"}
//   boolean         true, or false (for every byte but 1, as in the XML dump)
//   string          a JSON string (bytes that are not UTF-8 become U+FFFD, as in the XML dump);
//                   a long string (marker 12) the same
//   null            null
//   undefined       {"$undefined": true}
//   unsupported     {"$unsupported": true} (marker 13)
//   reference (7)   {"$reference": n}
//   date            {"$date": "YYYY-MM-DDThh:mm:ss.sss+hh:mm"}: the stored time as written, with
//                   the zone it carries; a time that is no whole millisecond of the years 0001 to
//                   9999, or a zone beyond 23:59, as {"$date": {"ms": number, "zone": minutes}}
//                   (the stored numbers, zone with the sign of a bias)
//   XML document    {"$xml": "text"}
//   strict array    a JSON array
//   object          a JSON object of the members in order
//   mixed array     the same with "$mixed": true (not at the top of a dump, which is the
//                   onMetaData mixed array itself)
//   typed object    {"$class": "name", then the members}
// Member names that begin with "$" get one more "$" in front, so keys with one "$" are only the
// mapping's own. A name that occurs more than once in one container keeps every copy: its key,
// at the place of the first copy, holds {"$duplicates": [the values in file order]}.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zavrin {

class DecodeBudget;
class oAmfData;
class ObjList;
class TextSink;

using Json = nlohmann::ordered_json;

// A JSON document written as it is produced, into a sink, in the text nlohmann's serializer gives
// for the whole document (two-space indentation, no space before a colon, "{}" and "[]" for empty
// containers, a line feed at the end): leaf values are serialized by nlohmann itself, so numbers
// never depend on the locale and invalid UTF-8 in names and texts becomes U+FFFD as there. The
// text goes out in blocks of 64 KiB.
class JsonWriter {
  public:
    explicit JsonWriter(TextSink& sink) : m_sink(sink) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    // The key of the next member of the object open, as it is written (see JsonKey).
    void Key(const std::string& key);
    // A value: a leaf, or a small tree written member by member.
    void Value(const Json& value);
    // Ends the document with its line feed and hands on what is left.
    void Finish();

  private:
    static constexpr size_t kBlockBytes = 64u << 10;
    struct Frame {
        char bracket;
        bool empty;
    };
    void Open(char bracket);
    void Close(char bracket);
    // Before an element of the array open, or the key of a member: the separator and indentation.
    void Item();
    void Put(std::string_view text);

    TextSink& m_sink;
    std::string m_buffer;
    std::vector<Frame> m_open;
};

// Writes the JSON form of one value (recursively).
void WriteAmfJson(oAmfData& value, JsonWriter& out);
// Writes the named members of an object, mixed array or typed object into the object open.
void WriteMembersJson(const ObjList& items, JsonWriter& out);
// The key of a member name ("$" names escaped).
std::string JsonKey(const std::string& name);
// A date as ISO 8601 with its zone; false when it has no such form (see above).
bool IsoDateText(double milliseconds, int16_t zone, std::string& text);

// Writes the document that produce writes, when it fits what the budget has left: it is produced
// once to be measured (those bytes taken from the budget), then once into sink. One that does not
// fit raises with the size it exceeds, and nothing of it reaches sink: the indentation of values
// nested a thousand deep would otherwise make a small file give gigabytes.
void WriteJsonDocument(TextSink& sink, DecodeBudget& budget, const std::function<void(JsonWriter&)>& produce);

}  // namespace zavrin
