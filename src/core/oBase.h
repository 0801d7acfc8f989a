#pragma once
// The object model: reference-counted objects with a fixed table of virtual operations, a
// 16-bit flags word, an optional extra-data block and an optional message list.
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "core/koExtraData.h"

namespace zavrin {

class koStream;

using StringList = std::vector<std::string>;
using StringListPtr = std::unique_ptr<StringList>;

struct ObjectMessage {
    std::string text;
    uint32_t code;
};

// Flag bits with a system-wide meaning.
constexpr uint16_t Unassigned = 0x2000;
constexpr uint16_t Written = 0x4000;

class oBase {
  public:
    oBase() = default;
    virtual ~oBase();
    oBase(const oBase&) = delete;
    oBase& operator=(const oBase&) = delete;

    // The fifteen operations, in table order.
    virtual uint16_t TypeId() const;
    virtual std::string GetText();
    virtual StringListPtr GetPropertyText(int index);
    virtual void Changed();
    virtual void Init();
    virtual void Clear();
    virtual void Done();
    virtual void Reset();
    virtual void CopyTo(oBase& destination);
    virtual void SaveReferences(koStream& stream);
    virtual void SaveToStream(koStream& stream);
    virtual void LoadFromStream(koStream& stream);
    virtual int PropertyCount();
    virtual oBase* PropertyAt(int index);
    virtual std::string PropertyName(int index);

    // Flag bits the native form leaves out: they hold only in memory.
    virtual uint16_t UnrecordedFlags() const { return Written; }

    // Non-virtual operations.
    void AddRef() { ++RefCount; }
    void DropRef() { --RefCount; }
    void SetFlags(uint16_t mask) { Flags |= mask; }
    void ClearFlags(uint16_t mask) { Flags &= static_cast<uint16_t>(~mask); }
    bool TestFlags(uint16_t mask) const { return (Flags & mask) == mask; }
    void SetUnassigned(bool value) {
        value ? SetFlags(::zavrin::Unassigned) : ClearFlags(::zavrin::Unassigned);
    }
    void AddMessage(const std::string& text, uint32_t code);

    // The extra-data block and the message list: each absent (nullptr) until first made.
    koExtraData* ExtraData() {
        Side* side = FindSide();
        return side && side->extraData ? &*side->extraData : nullptr;
    }
    const koExtraData* ExtraData() const { return const_cast<oBase*>(this)->ExtraData(); }
    std::vector<ObjectMessage>* Messages() {
        Side* side = FindSide();
        return side && side->messages ? &*side->messages : nullptr;
    }
    const std::vector<ObjectMessage>* Messages() const { return const_cast<oBase*>(this)->Messages(); }
    koExtraData& MakeExtraData();                // the block, made empty if absent
    std::vector<ObjectMessage>& MakeMessages();  // the list, made empty if absent
    void DropExtraData();
    void DropMessages();

    // Objects that hold extra data or messages now, for tests that every way an object ends
    // gives its block back.
    static size_t SideCount();

  private:
    // Nearly no object has either: the two live in one block behind a pointer, made on first use.
    struct Side {
        std::optional<koExtraData> extraData;
        std::optional<std::vector<ObjectMessage>> messages;
    };
    Side* FindSide() { return m_side.get(); }
    Side& MakeSide();
    void DropSide() noexcept;
    void DropSideIfEmpty();

    std::unique_ptr<Side> m_side;

  public:
    int32_t RefCount = 0;
    uint16_t Flags = 0;
};

// The destination of CopyTo is an object of the same type; anything else is a programming error.
template <class T>
T& CopyTarget(oBase& destination) {
    T* target = dynamic_cast<T*>(&destination);
    if (!target) throw Exception("CopyTo: destination of another type");
    return *target;
}

// Two-phase construction: allocate, then Init and Clear through the table. Any failure runs
// Done and yields nullptr; nothing escapes.
template <class T>
T* Create() noexcept {
    T* object = new (std::nothrow) T();
    if (!object) return nullptr;
    try {
        object->Init();
        object->Clear();
    } catch (...) {
        try {
            object->Done();
        } catch (...) {
        }
        delete object;
        return nullptr;
    }
    return object;
}

// Owned sub-objects are plain members of their owner. The owner's Init brings each one to the
// state Create would give it (Init, then Clear); its Done, Reset, CopyTo and the native form
// forward to them in property order.
inline void InitMember(oBase& member) {
    member.Init();
    member.Clear();
}

// Drops one reference; at 0 or below the object runs Done (exceptions swallowed) and is freed.
void Release(oBase* object) noexcept;

// Holds one reference for a scope and releases it on exit.
template <class T>
class oRef {
  public:
    oRef() = default;
    explicit oRef(T* object) : m_object(object) {
        if (m_object) m_object->AddRef();
    }
    ~oRef() { Release(m_object); }
    oRef(const oRef& other) : oRef(other.m_object) {}
    oRef& operator=(const oRef& other) {
        oRef copy(other);
        std::swap(m_object, copy.m_object);
        return *this;
    }
    oRef(oRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    oRef& operator=(oRef&& other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

  private:
    T* m_object = nullptr;
};

// Creates an object and holds it; throws "Out of memory" when creation yields nothing.
template <class T>
oRef<T> New() {
    T* object = Create<T>();
    if (!object) throw Exception("Out of memory");
    return oRef<T>(object);
}

// Native writing of object graphs: each object once, the objects it refers to first.
void WriteObject(oBase* object, koStream& stream);
// The 32-bit identity under which an object is written (unique among live objects).
uint32_t ObjectIdentity(const oBase* object);
// The object created for a stored identity, or nullptr.
oBase* ResolveIdentity(uint32_t identity);
// Records the object a graph reader created for a stored identity (replacing an earlier one).
void AddIdentity(uint32_t identity, oBase* object);
// Number of objects WriteObject has marked Written.
size_t WrittenObjectCount();
// Forgets the written-objects list and the identity tables (for tests).
void ResetGraphSupport();

}  // namespace zavrin
