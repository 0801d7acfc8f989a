/*
 * Holds a script-data payload either as bytes (m_payload) or as value objects (m_values). Loading
 * checks the bytes and, where they read, keeps them alone; Amf() makes the objects at the first
 * need and drops the bytes, after which sizes and writing come from the objects. A payload that
 * fails the check or the budget gets its objects at once, and KeepReadableValues can then cut a
 * failed one back to what was read whole.
 */
#include "flv/oFlvAmfTag.h"

#include <atomic>
#include <memory>

#include "amf/oAmfCustom.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "core/MemoryMap.h"
#include "core/StatErr.h"
#include "core/koStream.h"

namespace zavrin {

namespace {
constexpr const char* kErrorImportingAmf = "Error importing Amf.";

// Tags whose values are made now.
std::atomic<size_t> g_madeValues{0};
}  // namespace

// Done resets m_values when it counts them off, so a tag that went through Done is not counted
// down a second time here.
oFlvAmfTag::~oFlvAmfTag() {
    if (m_values) --g_madeValues;
}

// The objects are built in a local and stored only once read: if the reading throws, the tag still
// has its bytes and the count is unchanged. The reference lasts until Done or destruction.
oAmf& oFlvAmfTag::Amf() {
    if (m_values) return *m_values;
    auto values = std::make_unique<oAmf>();
    InitMember(*values);
    if (m_payload.Size() > 0) {
        // The payload was checked and charged when it was read: its values are not charged again.
        DecodeBudget charged(UINT64_MAX);
        DecodeContext context{StatErr::Instance(), &charged};
        koStream window;
        // Stream positions count from 1, so the window covers the payload from its first byte.
        m_payload.SetPosition(1);
        window.SetWindow(m_payload, m_payload.Size());
        values->ReadAmf(window, context);
    }
    m_values = std::move(values);
    ++g_madeValues;
    m_payload.Clear();
    return *m_values;
}

AmfPeek oFlvAmfTag::PeekValue(uint32_t index) {
    // Raw bytes go before any values made, which may be just those read before a failure. No path
    // here calls Amf(), so peeking never makes the objects.
    if (TestFlags(RawPayload)) {
        const oStreamData* raw = RawDataIfMade();
        return raw ? PeekAmfValue(raw->Bytes(), raw->Size(), index) : AmfPeek{};
    }
    oAmf* values = ValuesIfMade();
    if (!values) return PeekAmfValue(m_payload.Data(), m_payload.Size(), index);
    const ObjList& list = values->DataList;
    if (index < 1 || index > list.Count()) return {};
    const auto* value = dynamic_cast<const oAmfData*>(list.Item(index));
    if (!value) return {};
    const int marker = value->DataType.Value;
    if (const auto* text = dynamic_cast<const oAmfString*>(value)) return {marker, text->Value.Value};
    // A value that says it is a string or a mixed array without being one is neither.
    if (marker == oAmfString::kDefaultMarker ||
        (marker == oAmfMixed::kDefaultMarker && !dynamic_cast<const oAmfMixed*>(value)))
        return {};
    return {marker, {}};
}

AmfReadable oFlvAmfTag::ReadableValues() const {
    const oStreamData* raw = RawDataIfMade();
    if (!TestFlags(RawPayload) || m_overBudget || !raw) return {};
    return ReadableAmfPrefix(raw->Bytes(), raw->Size());
}

namespace {
// The members of an object, mixed array or typed object; nullptr for any other value.
ObjList* MembersOf(oBase* value) {
    switch (value ? value->TypeId() : 0) {
        case oAmfObject::kTypeId:
            return &static_cast<oAmfObject*>(value)->Items;
        case oAmfMixed::kTypeId:
            return &static_cast<oAmfMixed*>(value)->Items;
        case oAmfCustom::kTypeId:
            return &static_cast<oAmfCustom*>(value)->Items;
        default:
            return nullptr;
    }
}

// Positions are 1-based, so Count() is the last entry: with five entries and n = 2, entries 5, 4
// and 3 go in turn.
void KeepFirst(ObjList& list, uint32_t n) {
    while (list.Count() > n) list.Delete(list.Count());
}
}  // namespace

// False leaves the tag as it was, since the checks come before the first deletion. With 2 whole
// values and 3 readable members, the third value must be a container holding at least 3 members;
// it is cut to those 3 and kept, making 3 values in all.
bool oFlvAmfTag::KeepReadableValues() {
    const AmfReadable readable = ReadableValues();
    // The reading that failed left the values read before the failure, the one that failed last.
    ObjList* values = m_values ? &m_values->DataList : nullptr;
    if (!TestFlags(RawPayload) || m_overBudget || !values || values->Count() < readable.values) return false;
    uint32_t kept = readable.values;
    if (readable.members > 0) {
        ObjList* members = values->Count() > kept ? MembersOf(values->Item(kept + 1)) : nullptr;
        if (!members || members->Count() < readable.members) return false;
        KeepFirst(*members, readable.members);
        ++kept;
    }
    KeepFirst(*values, kept);
    ClearFlags(RawPayload);
    RawData().Reset();
    return true;
}

size_t oFlvAmfTag::MadeValuesCount() {
    return g_madeValues;
}

void oFlvAmfTag::Init() {
    oFlvTag::Init();
    TagType.Value = kFlvScriptData;
}

void oFlvAmfTag::Done() {
    if (m_values) {
        m_values->Done();
        m_values.reset();
        --g_madeValues;
    }
    m_payload.Clear();
    oFlvTag::Done();
}

// Amf() makes the values from any bytes still held before they are reset, so the tag is left in
// object form.
void oFlvAmfTag::Reset() {
    m_overBudget = false;
    Amf().Reset();
    oFlvTag::Reset();
}

void oFlvAmfTag::CopyTo(oBase& destination) {
    oFlvTag::CopyTo(destination);
    Amf().CopyTo(CopyTarget<oFlvAmfTag>(destination).Amf());
}

void oFlvAmfTag::SaveReferences(koStream& stream) {
    oFlvTag::SaveReferences(stream);
    Amf().SaveReferences(stream);
}

void oFlvAmfTag::SaveToStream(koStream& stream) {
    oFlvTag::SaveToStream(stream);
    Amf().SaveToStream(stream);
}

void oFlvAmfTag::LoadFromStream(koStream& stream) {
    oFlvTag::LoadFromStream(stream);
    Amf().LoadFromStream(stream);
}

int oFlvAmfTag::PropertyCount() {
    return oFlvTag::PropertyCount() + 1;
}

oBase* oFlvAmfTag::PropertyAt(int index) {
    return index == oFlvTag::PropertyCount() + 1 ? &Amf() : oFlvTag::PropertyAt(index);
}

std::string oFlvAmfTag::PropertyName(int index) {
    return index == oFlvTag::PropertyCount() + 1 ? "Amf" : oFlvTag::PropertyName(index);
}

// Made values may have been edited, so their size is found by writing them to a scratch stream; 0
// when that writing throws.
uint32_t oFlvAmfTag::GetDataSize() {
    oAmf* values = ValuesIfMade();
    if (!values) return m_payload.Size();
    try {
        koStream scratch;
        values->WriteAmf(scratch);
        return scratch.Size();
    } catch (...) {
        return 0;
    }
}

void oFlvAmfTag::SaveData(koStream& stream) {
    if (oAmf* values = ValuesIfMade())
        values->WriteAmf(stream);
    else
        stream.WriteBlock(m_payload.Data(), m_payload.Size());
}

void oFlvAmfTag::LoadData(koStream& stream, DecodeContext& context) {
    // Keeping bytes is only for a tag that holds nothing yet; otherwise the reading goes through
    // the value objects.
    if (m_values || m_payload.Size() > 0) {
        Amf().ReadAmf(stream, context);
        return;
    }
    const uint32_t n = stream.Remaining();
    const uint8_t* bytes = n > 0 ? stream.Data() + (stream.Position() - 1) : nullptr;
    bool canonical = false;
    switch (CheckAmfPayload(bytes, n, canonical, context)) {
        case AmfCheck::Reads:
            if (canonical && m_payload.Borrow(stream, n)) return;
            m_payload.Clear();
            m_payload.SetCapacity(n);
            CopyAmfPayload(bytes, n, m_payload);
            // The copy worked from the bare pointer, so the stream has to be moved past the
            // payload by hand.
            stream.SetPosition(stream.Position() + n);
            return;
        case AmfCheck::OverBudget: {
            // As ReadAmf: none of the values stay, and the list says why.
            m_overBudget = true;
            oAmf& values = Amf();
            values.DataList.Reset();
            context.status.Error(2, kErrorImportingAmf, &values);
            return;
        }
        case AmfCheck::Fails:
            // Read in spite of the failed check, for the values before the failure, which
            // KeepReadableValues needs.
            Amf().ReadAmf(stream, context);
            return;
    }
}

// The payload is the input's own bytes while it is a view of them at FileOffset of the length
// read: the check keeps such a view only when the values write back as those bytes.
const TMemoryMappedFile* oFlvAmfTag::PayloadSource() {
    if (m_values || !m_payload.Borrowed()) return nullptr;
    const TMemoryMappedFile* file = m_payload.Lender();
    const uint64_t offset = FileOffset.Value;
    // A changed length, spare capacity or a FileOffset that leads elsewhere means the view is not
    // simply the tag's bytes in the file. The offset is held below the file's length before it is
    // added to the view's address.
    if (!file || m_payload.Size() != DataSize.Value || m_payload.Capacity() != m_payload.Size() ||
        offset >= file->Length() || m_payload.Data() != file->view + offset)
        return nullptr;
    return file;
}

}  // namespace zavrin
