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
#include <nlohmann/json.hpp>
#include <string>

namespace zavrin {

class oAmfData;
class ObjList;

using Json = nlohmann::ordered_json;

// The JSON form of one value (recursively).
Json AmfToJson(oAmfData& value);
// The named members of an object, mixed array or typed object, as one JSON object.
Json MembersToJson(const ObjList& items);
// The key of a member name ("$" names escaped).
std::string JsonKey(const std::string& name);
// A date as ISO 8601 with its zone; false when it has no such form (see above).
bool IsoDateText(double milliseconds, int16_t zone, std::string& text);

// A document as text: two-space indentation, a line feed at the end; the numbers never depend
// on the locale.
std::string JsonText(const Json& document);

}  // namespace zavrin
