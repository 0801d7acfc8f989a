#pragma once
#include "core/oBase.h"
// The type registry: one entry per object type, kept sorted by its 16-bit identifier.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavrin {

class oBase;

// What the registry knows of a type: its name and how to make an empty object of it.
struct TypeInfo {
    const char* name;
    oBase* (*create)();
};

class TypeRegistry {
public:
    struct Entry {
        uint16_t id;
        const TypeInfo* type;
    };
    // Inserts in ascending order of id. A duplicate id, a failed allocation or any other failure
    // is fatal: the message goes to standard error and the process ends (status 4).
    void RegisterType(uint16_t id, const TypeInfo* type);
    uint32_t Count() const { return m_count; }
    size_t Capacity() const { return m_entries.size(); }
    const Entry& EntryAt(uint32_t index) const { return m_entries[index]; }  // 0-based
    const TypeInfo* Find(uint16_t id) const;

private:
    std::vector<Entry> m_entries;  // the used part is [0, m_count)
    uint32_t m_count = 0;
};

// The process-wide registry.
TypeRegistry& sFactory();
void RegisterType(uint16_t id, const TypeInfo* type);
// Registers T under id and name: created through Create<T>. The type's record lives as long as
// the process.
template <class T>
void RegisterType(uint16_t id, const char* name) {
    static const TypeInfo info{name, []() -> oBase* { return Create<T>(); }};
    RegisterType(id, &info);
}

// Registers every type of the system once; later calls do nothing.
void RegisterAllTypes();
// The registrations of each subsystem, called by RegisterAllTypes.
void RegisterCoreTypes();
void RegisterAmfTypes();
void RegisterFlvTypes();

}  // namespace zavrin
