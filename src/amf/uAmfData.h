#pragma once
// Choosing a value's type by its marker byte, and reading values whose type is not yet known.
#include <cstdint>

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
