#pragma once
// Choosing a value's type by its marker byte, and reading values whose type is not yet known.
#include <cstdint>
#include <string_view>

#include "amf/oAmfData.h"
#include "core/DecodeContext.h"
#include "core/oObjList.h"

namespace zavrin {

// A new, empty value of the type the marker selects, holding no reference yet, with the marker
// in DataType. A marker that selects no type reports
// "Unknown data type." (error level 2, which raises) to the status object and creates nothing.
oAmfData* CreateAmfValue(uint8_t marker, StatErr& status);
oAmfData* CreateAmfValue(uint8_t marker);  // reporting to the process-wide status object

// Reads one unnamed value (marker, body): peeks the marker, creates the value, appends it to the
// list, then reads it. The value is in the list before its body is read, so a failure leaves it
// there, incomplete, as the last item. The value is charged to the context's budget, if any.
oAmfData* ReadUnnamedValue(koStream& stream, ObjList& list, DecodeContext& context);
// The same for a named value (name, marker, body): the marker is found by skipping the name and
// peeking; the position returns to the name before the value reads it, also on failure.
oAmfData* ReadNamedValue(koStream& stream, ObjList& list, DecodeContext& context);

// The members of an object, mixed array or typed object: each child with its name, then the
// end sequence 00 00 09. Only those exact three bytes end the members.
void WriteNamedMembers(koStream& stream, ObjList& list);
void ReadNamedMembers(koStream& stream, ObjList& list, DecodeContext& context);

// An item of a value list as a value; anything else in the list is a programming error.
oAmfData& AmfItem(const ObjList& list, uint32_t index);

// What a value of the type the marker selects is charged when read (0 for unknown markers).
uint64_t AmfValueCost(uint8_t marker);

// Script payloads without value objects. Nearly every script tag of a file is only copied to the
// output: making a value object for each of its values costs some hundred bytes and a fraction of
// a microsecond per input byte, which a file of nothing but tiny values turns into gigabytes and
// minutes. These walk the payload's bytes instead, accepting exactly what ReadAmf reads.

// What checking a payload found.
enum class AmfCheck : uint8_t {
    Reads,       // ReadAmf reads the payload whole
    Fails,       // ReadAmf fails on it (running out, an unknown marker, nesting too deep)
    OverBudget,  // its values would take more than the decoding budget has left
};

// Checks that ReadAmf would read the n bytes whole, charging the context's budget (or one sized by
// n, as ReadAmf makes when it has none) what their values would take, in the order ReadAmf would: a
// payload is then kept raw for the budget exactly when it would have been. Only a payload that
// reads keeps its charge. canonical tells whether writing the values would give the same bytes:
// only a mixed array's count can differ, since it is written from the members present.
AmfCheck CheckAmfPayload(const uint8_t* bytes, uint32_t n, bool& canonical, DecodeContext& context);
// Appends what writing the values of a payload that reads would give: the bytes themselves, with
// each mixed array's count set to its members.
void CopyAmfPayload(const uint8_t* bytes, uint32_t n, koStream& out);

// A top-level value of a payload, found without making it: its marker (-1 past the last value,
// or when a value before it does not read) and, for a string, its text (a view of the bytes).
struct AmfPeek {
    int marker = -1;
    std::string_view text;
};
AmfPeek PeekAmfValue(const uint8_t* bytes, uint32_t n, uint32_t index);

// How much of a payload reads whole: the top-level values before the first that does not read,
// and when that one is an object, mixed array or typed object, its members before the one that
// does not read (or before its end sequence, when that is what is missing). All the values for a
// payload that reads, and no members.
struct AmfReadable {
    uint32_t values = 0;
    uint32_t members = 0;
};
AmfReadable ReadableAmfPrefix(const uint8_t* bytes, uint32_t n);

// Containers deeper than this fail to read, like any other read failure.
constexpr int kMaxAmfNesting = 1000;

// Counts one level of container nesting in the context while a container reads its body.
class AmfNestingGuard {
  public:
    explicit AmfNestingGuard(DecodeContext& context);
    ~AmfNestingGuard();
    AmfNestingGuard(const AmfNestingGuard&) = delete;
    AmfNestingGuard& operator=(const AmfNestingGuard&) = delete;

  private:
    DecodeContext& m_context;
};

}  // namespace zavrin
