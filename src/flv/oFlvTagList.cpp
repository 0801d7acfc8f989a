#include "flv/oFlvTagList.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/BlockPool.h"
#include "core/MemoryMap.h"
#include "core/koStream.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"

namespace zavrin {

oFlvTagList::~oFlvTagList() {
    // Done has run for a list that was Created; a member list of an object that was not still
    // frees what it holds.
    ReleaseAll();
    if (m_largeBytes)
        BlockPool::FreeLarge(m_block, m_largeBytes);
    else
        std::free(m_block);
}

std::string oFlvTagList::GetText() {
    return "[List] " + std::to_string(Count()) + " item(s)";
}

void oFlvTagList::Init() {
    oBase::Init();
}

void oFlvTagList::ReleaseAll() {
    // Entries leave the list before their objects are released, so that a release that looks at
    // the list sees it consistent.
    const uint32_t n = std::exchange(m_count, 0);
    m_objects = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (IsObject(m_records[i])) Release(ObjectAt(m_records[i]));
    if (m_source) std::exchange(m_source, nullptr)->Release();
}

void oFlvTagList::Done() {
    ReleaseAll();
    oBase::Done();
}

void oFlvTagList::Reset() {
    ReleaseAll();
    oBase::Reset();
}

void oFlvTagList::Enlarge(uint32_t need) {
    if (uint64_t{m_front} + need > m_capacity) {
        // The front gap goes first; it is rarely more than an entry or two.
        if (m_front > 0) {
            std::memmove(m_block, m_records, size_t{m_count} * sizeof(Record));
            m_records = m_block;
            m_front = 0;
        }
        if (need > m_capacity) Reallocate(need);
    }
    if (const uint64_t end = uint64_t{m_front} + need; end > m_ready) {
        // A large block's pages are brought in a step ahead of the entries, many pages in one call,
        // so that filling it costs a call per step rather than a fault per page.
        const uint32_t ready = static_cast<uint32_t>(
            std::min<uint64_t>(m_capacity, std::max<uint64_t>(end, uint64_t{m_ready} + kPrefaultStep)));
        BlockPool::PrefaultLarge(m_block + m_ready, size_t{ready - m_ready} * sizeof(Record));
        m_ready = ready;
    }
}

void oFlvTagList::Reallocate(uint32_t need) {
    // Half as much again. A large block grows by moving its pages, so the peak is the new block
    // alone.
    uint64_t capacity = std::max<uint64_t>({need, uint64_t{m_capacity} + m_capacity / 2, 16});
    capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(Record);
    void* p;
    if (bytes < BlockPool::kLargeBlock) {
        p = std::realloc(m_block, bytes);
    } else {
        const size_t large = BlockPool::LargeBlockBytes(bytes);
        if (m_largeBytes) {
            p = BlockPool::ResizeLarge(m_block, m_largeBytes, large);
        } else {
            // From the heap to a large block once: the entries are copied this one time.
            p = BlockPool::ResizeLarge(nullptr, 0, large);
            if (p) {
                std::memcpy(p, m_block, size_t{m_count} * sizeof(Record));
                std::free(m_block);
                m_ready = m_count;  // the pages the copy filled; a heap block was all in
            }
        }
        if (p) {
            m_largeBytes = large;
            capacity = std::min<uint64_t>(large / sizeof(Record), UINT32_MAX);
        }
    }
    if (!p) throw Exception("Out of memory");
    m_block = m_records = static_cast<Record*>(p);
    m_capacity = static_cast<uint32_t>(capacity);
    // A heap block is all in; a large block keeps the pages it had, which moved with it.
    if (!m_largeBytes) m_ready = m_capacity;
}

void oFlvTagList::OpenAt(uint32_t i) {
    if (m_front > 0 && i < m_count / 2) {
        std::memmove(m_records - 1, m_records, size_t{i} * sizeof(Record));
        --m_records;
        --m_front;
    } else {
        Grow(m_count + 1);
        std::memmove(m_records + i + 1, m_records + i, size_t{m_count - i} * sizeof(Record));
    }
    ++m_count;
}

void oFlvTagList::CloseAt(uint32_t i) {
    if (i < m_count / 2) {
        std::memmove(m_records + 1, m_records, size_t{i} * sizeof(Record));
        ++m_records;
        ++m_front;
    } else {
        std::memmove(m_records + i, m_records + i + 1, size_t{m_count - i - 1} * sizeof(Record));
    }
    --m_count;
}

void oFlvTagList::Reserve(uint32_t n) {
    Grow(n);
}

void oFlvTagList::Put(uint32_t i, oBase* object) {
    // An object's address has bit 0 clear, which tells it from a record.
    static_assert(alignof(oBase) > kRecord);
    Record& r = m_records[i];
    r = Record{};
    std::memcpy(&r.word, &object, sizeof object);
    ++m_objects;
}

void oFlvTagList::Add(oBase* object) {
    Insert(m_count + 1, object);
}

void oFlvTagList::Insert(uint32_t index, oBase* object) {
    if (!object) throw Exception("ObjList: no object");
    if (index < 1 || index > m_count + 1) throw Exception("Error 1039");
    if (m_count == UINT32_MAX) throw Exception("Out of memory");
    OpenAt(index - 1);
    Put(index - 1, object);
    object->AddRef();
}

void oFlvTagList::AttachSource(TMemoryMappedFile& file) {
    m_source = &file;
    file.AddRef();
}

oFlvTag* oFlvTagList::ReadObject(const Record& r) const {
    const uint64_t offset = PayloadOffset(r);
    const uint32_t size = PayloadSize(r);
    oFlvTag* tag = CreateFlvTag(Type(r));
    if (!tag) throw Exception("Out of memory");
    try {
        // The tag read again as the loader read it: the same bytes give the same object, its
        // payload a view of the mapping.
        const auto window = koStream::CreateOnMapping(*m_source, offset - 11, 11 + size);
        DecodeContext context{m_rereading};
        tag->ReadFlv(*window, offset - 11, context);
        if (SizeBefore(r)) tag->SetFlags(InputSizeBefore);
        tag->TimeStamp.Value = r.time;  // a time set since (SetTime) makes the object a changed one
        tag->EndTime = EndTimeOf(r);
    } catch (...) {
        tag->AddRef();
        Release(tag);
        throw;
    }
    return tag;
}

void oFlvTagList::MakeObject(uint32_t i) {
    if (IsObject(m_records[i])) return;
    oFlvTag* tag = ReadObject(m_records[i]);
    tag->AddRef();
    Put(i, tag);
}

void oFlvTagList::SetEndTimeOfObject(uint32_t i, uint32_t value) {
    MakeObject(i);
    ObjectOf(m_records[i])->EndTime = value;
}

uint32_t oFlvTagList::InputTime(const Record& r) const {
    const uint8_t* head = m_source->view + PayloadOffset(r) - 11;
    return uint32_t{head[7]} << 24 | uint32_t{head[4]} << 16 | uint32_t{head[5]} << 8 | head[6];
}

oRef<oFlvTag> oFlvTagList::Peek(uint32_t i) const {
    const Record& r = m_records[i];
    if (IsObject(r)) return oRef<oFlvTag>(ObjectOf(r));
    return oRef<oFlvTag>(ReadObject(r));
}

void oFlvTagList::MakeAllObjects() {
    for (uint32_t i = 0; i < m_count; ++i) MakeObject(i);
}

oBase* oFlvTagList::Item(uint32_t index) {
    if (index < 1 || index > m_count) throw Exception("Error 1039");
    MakeObject(index - 1);
    return ObjectAt(m_records[index - 1]);
}

oFlvTag* oFlvTagList::TagOrNull(oBase* object) {
    return AsTag(object);
}

void oFlvTagList::Delete(uint32_t index) {
    oBase* object = Item(index);  // "Error 1039" before anything changes
    CloseAt(index - 1);
    --m_objects;
    Release(object);
}

oBase* oFlvTagList::Extract(uint32_t index) {
    oBase* object = Item(index);  // "Error 1039" before anything changes
    std::memmove(m_records + index - 1, m_records + index, size_t{m_count - index} * sizeof(Record));
    --m_count;
    --m_objects;
    object->DropRef();
    return object;
}

uint32_t oFlvTagList::IndexOf(const oBase* object) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (IsObject(m_records[i]) && ObjectAt(m_records[i]) == object) return i + 1;
    return 0;
}

uint32_t oFlvTagList::DeleteAt(const std::vector<uint32_t>& indices) {
    for (const uint32_t i : indices) MakeObject(i);  // Compact releases objects
    return Compact(indices);
}

uint32_t oFlvTagList::Compact(const std::vector<uint32_t>& dropping) {
    if (dropping.empty()) return 0;
    std::vector<oBase*> dropped;
    dropped.reserve(dropping.size());
    for (const uint32_t i : dropping) dropped.push_back(ObjectAt(m_records[i]));
    // The kept entries close up toward the side that moves fewer of them: those before the last
    // dropped entry move back, or those after the first move forward. Either way each run between
    // dropped entries moves in one step.
    const uint32_t first = dropping.front(), last = dropping.back();
    if (last < m_count - first - 1) {
        uint32_t to = last + 1;  // the kept entries before it end here
        for (size_t k = dropping.size(); k-- > 0;) {
            const uint32_t i = dropping[k];
            const uint32_t from = k > 0 ? dropping[k - 1] + 1 : 0;
            to -= i - from;
            std::memmove(m_records + to, m_records + from, size_t{i - from} * sizeof(Record));
        }
        m_records += to;
        m_front += to;
    } else {
        uint32_t to = first;
        for (size_t k = 0; k < dropping.size(); ++k) {
            const uint32_t i = dropping[k];
            const uint32_t next = k + 1 < dropping.size() ? dropping[k + 1] : m_count;
            std::memmove(m_records + to, m_records + i + 1, size_t{next - i - 1} * sizeof(Record));
            to += next - i - 1;
        }
    }
    m_count -= static_cast<uint32_t>(dropping.size());
    m_objects -= static_cast<uint32_t>(dropped.size());
    for (oBase* item : dropped) Release(item);
    return static_cast<uint32_t>(dropped.size());
}

// The copy shares the tags, as a copied object list does: every entry of the source becomes its
// object first.
void oFlvTagList::CopyTo(oBase& destination) {
    if (&destination == this) return;
    oBase::CopyTo(destination);
    auto& target = CopyTarget<oFlvTagList>(destination);
    MakeAllObjects();
    target.ReleaseAll();
    target.Grow(m_count);
    for (uint32_t i = 0; i < m_count; ++i) target.Add(ObjectAt(m_records[i]));
}

// The native form is that of an object list: every entry as its object.
void oFlvTagList::SaveReferences(koStream& stream) {
    oBase::SaveReferences(stream);
    MakeAllObjects();
    for (uint32_t i = 0; i < m_count; ++i) WriteObject(ObjectAt(m_records[i]), stream);
}

void oFlvTagList::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    MakeAllObjects();
    stream.WriteU32LE(m_count);
    for (uint32_t i = 0; i < m_count; ++i) stream.WriteU32LE(ObjectIdentity(ObjectAt(m_records[i])));
}

void oFlvTagList::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    const int32_t n = static_cast<int32_t>(stream.ReadU32LE());
    ReleaseAll();
    if (n <= 0) return;
    // Room for the entries the stream can actually hold, not for the stored count.
    Reserve(std::min<uint32_t>(static_cast<uint32_t>(n), stream.Remaining() / 4));
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t identity = stream.ReadU32LE();
        // An identity that resolves to nothing cannot be held (a list never holds none): skipped.
        if (oBase* object = ResolveIdentity(identity)) Add(object);
    }
}

}  // namespace zavrin
