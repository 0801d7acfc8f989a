#include "core/oObjList.h"

#include <algorithm>
#include <vector>

namespace zavrin {

std::string ObjList::GetText() {
    return "[List] " + std::to_string(Count()) + " item(s)";
}

void ObjList::Init() {
    oBase::Init();
}

void ObjList::ReleaseAll() {
    const uint32_t n = Count();
    for (uint32_t i = 1; i <= n; ++i) Release(Item(i));
}

void ObjList::Done() {
    ReleaseAll();
    Items.Clear();
    oBase::Done();
}

void ObjList::Reset() {
    ReleaseAll();
    Items.Clear();
    oBase::Reset();
}

void ObjList::Reserve(uint32_t n) {
    Items.ReservePointers(n);
}

void ObjList::CopyTo(oBase& destination) {
    // Onto itself the Reset below would release every item before it could be added back.
    if (&destination == this) return;
    oBase::CopyTo(destination);
    auto& target = CopyTarget<ObjList>(destination);
    target.Reset();
    target.Items.SetCapacity(Items.Size());
    const uint32_t n = Count();
    for (uint32_t i = 1; i <= n; ++i) target.Add(Item(i));
}

void ObjList::Add(oBase* object) {
    if (!object) throw Exception("ObjList: no object");
    Items.AddPointer(object);
    object->AddRef();
}

void ObjList::Insert(uint32_t index, oBase* object) {
    if (!object) throw Exception("ObjList: no object");
    Items.InsertPointer(index, object);
    object->AddRef();
}

void ObjList::Delete(uint32_t index) {
    oBase* object = Item(index);  // "Error 1039" before anything changes
    Items.DeletePointer(index);
    Release(object);
}

oBase* ObjList::Extract(uint32_t index) {
    oBase* object = Item(index);
    Items.DeletePointer(index);
    object->DropRef();
    return object;
}

uint32_t ObjList::Compact(const std::vector<bool>& dropping) {
    const auto n = static_cast<uint32_t>(dropping.size());
    void** slots = Items.PointerSlots();
    // Kept items slide down over the dropped ones; the dropped ones are released only after the
    // array holds the survivors, so a release that looks at the list sees it consistent.
    std::vector<oBase*> dropped;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (dropping[i])
            dropped.push_back(static_cast<oBase*>(slots[i]));
        else
            slots[kept++] = slots[i];
    }
    Items.TruncatePointers(kept);
    for (oBase* item : dropped) Release(item);
    return static_cast<uint32_t>(dropped.size());
}

uint32_t ObjList::IndexOf(const oBase* object) const {
    return Items.IndexOfPointer(object);
}

void ObjList::SaveReferences(koStream& stream) {
    oBase::SaveReferences(stream);
    const uint32_t n = Count();
    for (uint32_t i = 1; i <= n; ++i) WriteObject(Item(i), stream);
}

void ObjList::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    const uint32_t n = Count();
    stream.WriteU32LE(n);
    for (uint32_t i = 1; i <= n; ++i) stream.WriteU32LE(ObjectIdentity(Item(i)));
}

void ObjList::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    const int32_t n = static_cast<int32_t>(stream.ReadU32LE());
    ReleaseAll();
    Items.Clear();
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
