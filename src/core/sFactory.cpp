/*
 * Keeps the process-wide table of types, sorted by id, which registration fills and Find searches.
 */
#include "core/sFactory.h"

#include <exception>
#include <new>

#include "core/Platform.h"

namespace zavrin {

// Only the pointer is stored, so the TypeInfo must outlive the registry.
void TypeRegistry::RegisterType(uint16_t id, const TypeInfo* type) {
    const char* fatal = nullptr;
    try {
        uint32_t place = 0;
        while (place < m_count && m_entries[place].id <= id) {
            if (m_entries[place].id == id) {
                fatal = "Duplicate object ID. Terminating.";
                break;
            }
            ++place;
        }
        if (!fatal) {
            // Grows before the count changes, with 255 spare entries, so the first registration
            // makes 256.
            if (m_entries.size() < m_count + 1) m_entries.resize(m_count + 1 + 255);
            ++m_count;
            // Moves from the end down so no entry is overwritten: adding 6 to 2, 5, 9 shifts 9 to
            // slot 3, then 6 takes slot 2.
            for (uint32_t i = m_count - 1; i > place; --i) m_entries[i] = m_entries[i - 1];
            m_entries[place] = Entry{id, type};
        }
    } catch (const std::bad_alloc&) {
        fatal = "Not enough memory. Terminating.";
    } catch (...) {
        fatal = "Unexpected exception. Terminating.";
    }
    if (fatal) FatalMessage(fatal);
}

const TypeInfo* TypeRegistry::Find(uint16_t id) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].id == id) return m_entries[i].type;
    // An unknown id yields nullptr, which callers must check.
    return nullptr;
}

TypeRegistry& sFactory() {
    // Built on the first call, so static initializers elsewhere can register types in any order.
    static TypeRegistry registry;
    return registry;
}

void RegisterType(uint16_t id, const TypeInfo* type) { sFactory().RegisterType(id, type); }

}  // namespace zavrin
