#include "amf/uAmfData.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfLongString.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfUnsupported.h"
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

// By marker; none for 4 (movie clip), 9 (object end), 14 (record set), 17 up.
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
                                Type<oAmfLongString>(),
                                Type<oAmfUnsupported>(),
                                {},
                                Type<oAmfXml>(),
                                Type<oAmfCustom>()};

// Charges the context's budget, if any, for a value about to be read.
void ChargeFor(uint8_t marker, DecodeContext& context) {
    if (context.budget) context.budget->Charge(AmfValueCost(marker));
}

}  // namespace

namespace {

// Walks AMF0 values in place, accepting what ReadUnnamedValue and ReadNamedValue read and failing
// where they fail, at the same point relative to what the budget is charged: each value is charged
// once its marker is known, before it is made, so the first of a budget overrun and a read failure
// is the one ReadAmf meets. Nothing is allocated but the list of mixed-array counts to set.
class AmfWalker {
  public:
    struct Failed {};

    AmfWalker(const uint8_t* bytes, uint32_t n, DecodeBudget* budget, int depth)
        : m_begin(bytes),
          m_at(bytes),
          m_end(bytes + n),
          m_budget(budget),
          m_depth(depth),
          m_topDepth(depth) {}

    bool AtEnd() const { return m_at == m_end; }
    const uint8_t* At() const { return m_at; }
    uint64_t Charged() const { return m_charged; }
    // Mixed arrays whose count differs from their members: the count's offset and the members.
    const std::vector<std::pair<uint32_t, uint32_t>>& Recounts() const { return m_recounts; }
    // The members of the top-level value being read (object, mixed array or typed object) that
    // were read whole.
    uint32_t TopMembers() const { return m_topMembers; }

    // marker, body
    void Unnamed() {
        if (m_depth == m_topDepth) m_topMembers = 0;
        Need(1);
        const uint8_t marker = *m_at;
        Admit(marker);
        ++m_at;
        Body(marker);
    }

  private:
    void Need(uint64_t k) const {
        if (k > static_cast<uint64_t>(m_end - m_at)) throw Failed{};
    }
    uint32_t U16(uint32_t at) const { return uint32_t{m_at[at]} << 8 | m_at[at + 1]; }
    uint32_t U32(uint32_t at) const { return U16(at) << 16 | U16(at + 2); }

    // What the readers do between finding a marker and reading the value: charge, then create.
    void Admit(uint8_t marker) {
        if (m_budget) {
            const uint64_t cost = AmfValueCost(marker);
            m_budget->Charge(cost);
            m_charged += cost;
        }
        if (marker >= std::size(kTypes) || !kTypes[marker].make) throw Failed{};
    }

    // u16 name length, name, marker, body
    void Named() {
        Need(2);
        const uint32_t nameEnd = 2 + U16(0);
        Need(uint64_t{nameEnd} + 1);  // the name, and a marker after it
        const uint8_t marker = m_at[nameEnd];
        Admit(marker);
        m_at += nameEnd + 1;
        Body(marker);
    }

    // Named values up to the end sequence 00 00 09; returns how many there were.
    uint32_t Members() {
        uint32_t count = 0;
        for (;;) {
            Need(3);
            if (m_at[0] == 0 && m_at[1] == 0 && m_at[2] == 9) {
                m_at += 3;
                return count;
            }
            Named();
            ++count;
            if (m_depth == m_topDepth + 1) m_topMembers = count;
        }
    }

    void Body(uint8_t marker) {
        switch (marker) {
            case 0:  // number
                Skip(8);
                break;
            case 1:  // boolean
                Skip(1);
                break;
            case 2:  // string
                Need(2);
                Skip(2 + uint64_t{U16(0)});
                break;
            case 3:  // object
                Nested([&] { Members(); });
                break;
            case 7:
                Skip(2);
                break;
            case 8:  // mixed array: the count is written from the members
                Nested([&] {
                    Need(4);
                    const uint32_t count = U32(0);
                    const auto at = static_cast<uint32_t>(m_at - m_begin);
                    m_at += 4;
                    const uint32_t members = Members();
                    if (members != count) m_recounts.emplace_back(at, members);
                });
                break;
            case 10:  // strict array
                Nested([&] {
                    Need(4);
                    const uint32_t count = U32(0);
                    m_at += 4;
                    for (uint32_t i = 0; i < count; ++i) Unnamed();
                });
                break;
            case 11:  // date
                Skip(10);
                break;
            case 12:  // long string
            case 15:  // XML
                Need(4);
                Skip(4 + uint64_t{U32(0)});
                break;
            case 16:  // typed object
                Nested([&] {
                    Need(2);
                    Skip(2 + uint64_t{U16(0)});
                    Members();
                });
                break;
            default:  // null, undefined, unsupported
                break;
        }
    }

    void Skip(uint64_t k) {
        Need(k);
        m_at += k;
    }

    template <class Read>
    void Nested(Read&& read) {
        if (m_depth >= kMaxAmfNesting) throw Failed{};
        ++m_depth;
        read();
        --m_depth;
    }

    const uint8_t* const m_begin;
    const uint8_t* m_at;
    const uint8_t* const m_end;
    DecodeBudget* const m_budget;
    int m_depth;
    const int m_topDepth;  // the depth of the top-level values
    uint32_t m_topMembers = 0;
    uint64_t m_charged = 0;
    std::vector<std::pair<uint32_t, uint32_t>> m_recounts;
};

}  // namespace

AmfCheck CheckAmfPayload(const uint8_t* bytes, uint32_t n, bool& canonical, DecodeContext& context) {
    // As ReadAmf: a payload read on its own gets a budget sized by itself.
    std::optional<DecodeBudget> own;
    if (!context.budget) own.emplace(DecodeBudget::ForInput(n));
    DecodeBudget& budget = context.budget ? *context.budget : *own;
    AmfWalker walker(bytes, n, &budget, context.depth);
    try {
        while (!walker.AtEnd()) walker.Unnamed();
    } catch (const DecodeBudgetExceeded&) {
        budget.Refund(walker.Charged());
        return AmfCheck::OverBudget;
    } catch (const AmfWalker::Failed&) {
        // The caller reads the payload with the values to fail as ReadAmf does; that charges again.
        budget.Refund(walker.Charged());
        return AmfCheck::Fails;
    }
    canonical = walker.Recounts().empty();
    return AmfCheck::Reads;
}

void CopyAmfPayload(const uint8_t* bytes, uint32_t n, koStream& out) {
    AmfWalker walker(bytes, n, nullptr, 0);
    try {
        while (!walker.AtEnd()) walker.Unnamed();
    } catch (const AmfWalker::Failed&) {
        throw Exception("AMF payload does not read");
    }
    const uint32_t start = out.Position();
    out.WriteBlock(bytes, n);
    if (walker.Recounts().empty()) return;
    const uint32_t end = out.Position();
    for (const auto& [at, members] : walker.Recounts()) {
        out.SetPosition(start + at);
        out.WriteU32BE(members);
    }
    out.SetPosition(end);
}

AmfPeek PeekAmfValue(const uint8_t* bytes, uint32_t n, uint32_t index) {
    AmfWalker walker(bytes, n, nullptr, 0);
    try {
        for (uint32_t i = 1; i < index && !walker.AtEnd(); ++i) walker.Unnamed();
    } catch (const AmfWalker::Failed&) {
        return {};
    }
    if (walker.AtEnd()) return {};
    const uint8_t* at = walker.At();
    AmfPeek peek{at[0], {}};
    const auto left = static_cast<uint64_t>(bytes + n - at);
    if (at[0] == 2 && left >= 3) {
        const uint32_t length = uint32_t{at[1]} << 8 | at[2];
        if (left >= 3 + uint64_t{length}) peek.text = {reinterpret_cast<const char*>(at + 3), length};
    }
    return peek;
}

AmfReadable ReadableAmfPrefix(const uint8_t* bytes, uint32_t n) {
    AmfWalker walker(bytes, n, nullptr, 0);
    AmfReadable readable;
    try {
        while (!walker.AtEnd()) {
            walker.Unnamed();
            ++readable.values;
        }
    } catch (const AmfWalker::Failed&) {
        readable.members = walker.TopMembers();
    }
    return readable;
}

uint64_t AmfValueCost(uint8_t marker) {
    return marker < std::size(kTypes) ? kTypes[marker].cost : 0;
}

oAmfData* CreateAmfValue(uint8_t marker) {
    return CreateAmfValue(marker, StatErr::Instance());
}

oAmfData* CreateAmfValue(uint8_t marker, StatErr& status) {
    if (marker >= std::size(kTypes) || !kTypes[marker].make) status.Error(2, kUnknownDataType);
    oAmfData* value = kTypes[marker].make();
    value->DataType.Value = marker;
    return value;
}

oAmfData* ReadUnnamedValue(koStream& stream, ObjList& list, DecodeContext& context) {
    const uint8_t marker = stream.PeekByte();
    ChargeFor(marker, context);
    oAmfData* value = Append(list, CreateAmfValue(marker, context.status));
    value->ReadAmf(stream, false, context);
    return value;
}

oAmfData* ReadNamedValue(koStream& stream, ObjList& list, DecodeContext& context) {
    uint8_t marker;
    {
        PositionRestorer restore(stream);
        const uint16_t nameLength = stream.ReadU16BE();
        // A name running past the end raises the stream's positioning error ("Error 1003").
        const uint64_t afterName = static_cast<uint64_t>(stream.Position()) + nameLength;
        stream.SetPosition(static_cast<uint32_t>(std::min<uint64_t>(afterName, UINT32_MAX)));
        marker = stream.PeekByte();
    }
    ChargeFor(marker, context);
    oAmfData* value = Append(list, CreateAmfValue(marker, context.status));
    value->ReadAmf(stream, true, context);
    return value;
}

void WriteNamedMembers(koStream& stream, ObjList& list) {
    const uint32_t n = list.Count();
    for (uint32_t i = 1; i <= n; ++i) AmfItem(list, i).WriteAmf(stream, true);
    stream.WriteU24BE(kEndSequence);
}

void ReadNamedMembers(koStream& stream, ObjList& list, DecodeContext& context) {
    while (stream.PeekU24BE() != kEndSequence) ReadNamedValue(stream, list, context);
    stream.ReadU24BE();
}

oAmfData& AmfItem(const ObjList& list, uint32_t index) {
    oBase* item = list.Item(index);
    // Numbers fill the large lists (a keyframe index), and telling one by its type identifier
    // costs far less than the general cast.
    if (item && item->TypeId() == oAmfNumber::kTypeId) return static_cast<oAmfNumber&>(*item);
    auto* value = dynamic_cast<oAmfData*>(item);
    if (!value) throw Exception("Not an AMF value");
    return *value;
}

AmfNestingGuard::AmfNestingGuard(DecodeContext& context) : m_context(context) {
    if (m_context.depth >= kMaxAmfNesting) throw Exception("AMF nesting too deep");
    ++m_context.depth;
}

AmfNestingGuard::~AmfNestingGuard() {
    --m_context.depth;
}

}  // namespace zavrin
