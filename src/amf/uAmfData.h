#pragma once
// Choosing a value's type by its marker byte, and reading values whose type is not yet known.
#include <cstdint>
#include <string_view>

#include "amf/oAmfData.h"
#include "core/oObjList.h"

namespace zavrin {

// A new, empty value of the type the marker selects, holding no reference yet, with the marker
// in DataType (13 makes an object that keeps 13). A marker that selects no type reports
// "Unknown data type." (error level 2, which raises) and creates nothing.
oAmfData* CreateAmfValue(uint8_t marker);

// Reads one unnamed value (marker, body): peeks the marker, creates the value, appends it to the
// list, then reads it. The value is in the list before its body is read, so a failure leaves it
// there, incomplete, as the last item.
oAmfData* ReadUnnamedValue(koStream& stream, ObjList& list);
// The same for a named value (name, marker, body): the marker is found by skipping the name and
// peeking; the position returns to the name before the value reads it, also on failure.
oAmfData* ReadNamedValue(koStream& stream, ObjList& list);

// The members of an object, mixed array or typed object: each child with its name, then the
// end sequence 00 00 09. Only those exact three bytes end the members.
void WriteNamedMembers(koStream& stream, ObjList& list);
void ReadNamedMembers(koStream& stream, ObjList& list);

// An item of a value list as a value; anything else in the list is a programming error.
oAmfData& AmfItem(const ObjList& list, uint32_t index);

// Heap that reading values may take, so that memory stays bounded by the input whatever its
// bytes: a one-byte null costs an object of some 160 bytes, and a payload of nothing else would
// take gigabytes. Each value read is charged what it occupies (the object, its list entry and
// a container's first entry array) against the budget installed at the time; a value beyond it
// fails to read like any other read failure, and its payload is kept raw. Strings are not
// charged: they take about the bytes they came from.
class AmfDecodeBudget {
  public:
    // Heap allowed for the values of an input of that many bytes. Real metadata takes about 13
    // bytes per byte read (a keyframe index: 224 per 9-byte number) and fits with room to spare.
    static constexpr uint64_t kBytesPerInputByte = 28;
    static constexpr uint64_t kBaseBytes = 48ull << 20;
    static uint64_t ForInput(uint64_t inputBytes) { return inputBytes * kBytesPerInputByte + kBaseBytes; }
    // The budget of a whole file, which its tag records and objects share with its values: what a
    // run may take at most is 2 bytes of heap per input byte and 64 MiB. Set aside from that are
    // the buffers of reading and writing (24 MiB, a tag of 16 MiB included) and the input once
    // more for bytes taken from it (payloads kept as copies, the strings of values).
    static constexpr uint64_t kFileBytesPerInputByte = 2 - 1;
    static constexpr uint64_t kFileBaseBytes = (64ull - 24) << 20;
    static uint64_t ForFile(uint64_t inputBytes) { return inputBytes * kFileBytesPerInputByte + kFileBaseBytes; }

    // Puts a budget of limit bytes in force until it is destroyed; the one in force before
    // comes back then.
    explicit AmfDecodeBudget(uint64_t limit);
    ~AmfDecodeBudget();
    AmfDecodeBudget(const AmfDecodeBudget&) = delete;
    AmfDecodeBudget& operator=(const AmfDecodeBudget&) = delete;

    // The budget in force, or nullptr when none is.
    static AmfDecodeBudget* Current();
    // Takes bytes from the budget; raises AmfBudgetExceeded (and takes nothing) when they are
    // not there.
    void Charge(uint64_t bytes);
    // Gives back what values that were released had taken.
    void Refund(uint64_t bytes) { m_used -= bytes < m_used ? bytes : m_used; }
    uint64_t Used() const { return m_used; }
    uint64_t Limit() const { return m_limit; }

  private:
    uint64_t m_limit;
    uint64_t m_used = 0;
    AmfDecodeBudget* m_previous;
};

class AmfBudgetExceeded : public Exception {
  public:
    using Exception::Exception;
};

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

// Checks that ReadAmf would read the n bytes whole, charging the budget in force (or one sized by
// n, as ReadAmf makes when none is) what their values would take, in the order ReadAmf would: a
// payload is then kept raw for the budget exactly when it would have been. Only a payload that
// reads keeps its charge. canonical tells whether writing the values would give the same bytes:
// only a mixed array's count can differ, since it is written from the members present.
AmfCheck CheckAmfPayload(const uint8_t* bytes, uint32_t n, bool& canonical);
// Appends what writing the values of a payload that reads would give: the bytes themselves, with
// each mixed array's count set to its members.
void CopyAmfPayload(const uint8_t* bytes, uint32_t n, koStream& out);

// A top-level value of a payload that reads, found without making it: its marker (-1 past the
// last value) and, for a string, its text (a view of the bytes).
struct AmfPeek {
    int marker = -1;
    std::string_view text;
};
AmfPeek PeekAmfValue(const uint8_t* bytes, uint32_t n, uint32_t index);

// Containers deeper than this fail to read, like any other read failure.
constexpr int kMaxAmfNesting = 1000;

// Counts one level of container nesting while a container reads its body.
class AmfNestingGuard {
  public:
    AmfNestingGuard();
    ~AmfNestingGuard();
    AmfNestingGuard(const AmfNestingGuard&) = delete;
    AmfNestingGuard& operator=(const AmfNestingGuard&) = delete;
};

}  // namespace zavrin
