#include "amf/uAmfData.h"

#include <algorithm>
#include <iterator>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfXml.h"
#include "core/StatErr.h"
#include "core/koStream.h"

namespace zavrin {

namespace {

constexpr const char* kUnknownDataType = "Unknown data type.";
constexpr uint32_t kEndSequence = 0x000009;  // empty name, marker 9

template <class T>
oAmfData* Make() {
    T* value = Create<T>();
    if (!value) throw Exception("Out of memory");
    return value;
}

// The list takes the reference; if it cannot, the new value must not leak.
oAmfData* Append(ObjList& list, oAmfData* value) {
    try {
        list.Add(value);
    } catch (...) {
        Release(value);
        throw;
    }
    return value;
}

// Puts the position back where it was when the scope ends, however it ends.
class PositionRestorer {
  public:
    explicit PositionRestorer(koStream& stream) : m_stream(stream), m_position(stream.Position()) {}
    ~PositionRestorer() { m_stream.SetPosition(m_position); }
    PositionRestorer(const PositionRestorer&) = delete;
    PositionRestorer& operator=(const PositionRestorer&) = delete;

  private:
    koStream& m_stream;
    uint32_t m_position;
};

thread_local int t_nesting = 0;

// The heap a block of n bytes occupies with the C allocator's header and 16-byte rounding.
constexpr uint64_t Block(uint64_t n) {
    return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15});
}

struct ValueType {
    oAmfData* (*make)();
    uint64_t cost;  // the object, its entry in the list that holds it (doubling leaves up to
                    // twice the room), and for a container the first entry array of its own
};

template <class T>
constexpr ValueType Type() {
    constexpr bool container = requires(T & t) {
        t.Items;
    };
    return {&Make<T>, Block(sizeof(T)) + 2 * koStream::kPointerWidth +
                          (container ? Block(koStream::kFirstPointerRoom * koStream::kPointerWidth) : 0)};
}

// By marker; none for 4 (movie clip), 9 (object end), 12 (long string), 14 (record set), 17 up.
// Marker 13 has no body in AMF0, but files carry an object body after it: it is read like an
// object and written back with 13.
constexpr ValueType kTypes[] = {Type<oAmfNumber>(),
                                Type<oAmfBool>(),
                                Type<oAmfString>(),
                                Type<oAmfObject>(),
                                {},
                                Type<oAmfNull>(),
                                Type<oAmfUndef>(),
                                Type<oAmfType7>(),
                                Type<oAmfMixed>(),
                                {},
                                Type<oAmfArray>(),
                                Type<oAmfDate>(),
                                {},
                                Type<oAmfObject>(),
                                {},
                                Type<oAmfXml>(),
                                Type<oAmfCustom>()};

thread_local AmfDecodeBudget* t_budget = nullptr;

// Charges the budget in force, if any, for a value about to be read.
void ChargeFor(uint8_t marker) {
    if (AmfDecodeBudget* budget = AmfDecodeBudget::Current()) budget->Charge(AmfValueCost(marker));
}

}  // namespace

AmfDecodeBudget::AmfDecodeBudget(uint64_t limit) : m_limit(limit), m_previous(t_budget) {
    t_budget = this;
}

AmfDecodeBudget::~AmfDecodeBudget() {
    t_budget = m_previous;
}

AmfDecodeBudget* AmfDecodeBudget::Current() {
    return t_budget;
}

void AmfDecodeBudget::Charge(uint64_t bytes) {
    if (bytes > m_limit - m_used)
        throw AmfBudgetExceeded("AMF values exceed the memory allowed for this input");
    m_used += bytes;
}

uint64_t AmfValueCost(uint8_t marker) {
    return marker < std::size(kTypes) ? kTypes[marker].cost : 0;
}

oAmfData* CreateAmfValue(uint8_t marker) {
    if (marker >= std::size(kTypes) || !kTypes[marker].make) StatErr::Instance().Error(2, kUnknownDataType);
    oAmfData* value = kTypes[marker].make();
    value->DataType.Value = marker;
    return value;
}

oAmfData* ReadUnnamedValue(koStream& stream, ObjList& list) {
    const uint8_t marker = stream.PeekByte();
    ChargeFor(marker);
    oAmfData* value = Append(list, CreateAmfValue(marker));
    value->ReadAmf(stream, false);
    return value;
}

oAmfData* ReadNamedValue(koStream& stream, ObjList& list) {
    uint8_t marker;
    {
        PositionRestorer restore(stream);
        const uint16_t nameLength = stream.ReadU16BE();
        // A name running past the end raises the stream's positioning error ("Error 1003").
        const uint64_t afterName = static_cast<uint64_t>(stream.Position()) + nameLength;
        stream.SetPosition(static_cast<uint32_t>(std::min<uint64_t>(afterName, UINT32_MAX)));
        marker = stream.PeekByte();
    }
    ChargeFor(marker);
    oAmfData* value = Append(list, CreateAmfValue(marker));
    value->ReadAmf(stream, true);
    return value;
}

void WriteNamedMembers(koStream& stream, ObjList& list) {
    const uint32_t n = list.Count();
    for (uint32_t i = 1; i <= n; ++i) AmfItem(list, i).WriteAmf(stream, true);
    stream.WriteU24BE(kEndSequence);
}

void ReadNamedMembers(koStream& stream, ObjList& list) {
    while (stream.PeekU24BE() != kEndSequence) ReadNamedValue(stream, list);
    stream.ReadU24BE();
}

oAmfData& AmfItem(const ObjList& list, uint32_t index) {
    auto* value = dynamic_cast<oAmfData*>(list.Item(index));
    if (!value) throw Exception("Not an AMF value");
    return *value;
}

AmfNestingGuard::AmfNestingGuard() {
    if (t_nesting >= kMaxAmfNesting) throw Exception("AMF nesting too deep");
    ++t_nesting;
}

AmfNestingGuard::~AmfNestingGuard() {
    --t_nesting;
}

}  // namespace zavrin
