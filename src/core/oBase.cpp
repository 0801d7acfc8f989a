/*
 * Holds the default behaviour of the object base and the shared tables for saving object graphs.
 * Extra data and messages live in one side block per object, allocated on first use and freed once
 * both are gone. Saving writes flags and these two parts as one record, and loading reads them
 * back in the same order. Graph writing puts an object's references ahead of its own record and
 * numbers objects through process-wide tables, which also map stored identities back to objects
 * until they are reset.
 */
#include "core/oBase.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/koStream.h"

namespace zavrin {

uint16_t oBase::TypeId() const {
    return 0;
}
std::string oBase::GetText() {
    return "Base" + std::to_string(Flags);
}
StringListPtr oBase::GetPropertyText(int) {
    return nullptr;
}
void oBase::Changed() {}
void oBase::Init() {}
void oBase::Clear() {
    Flags = 0;
}
// Release runs this before the delete; the destructor's second DropSide then finds no block and
// does nothing.
void oBase::Done() {
    DropSide();
}
void oBase::Reset() {
    Clear();
    DropSide();
}
void oBase::SaveReferences(koStream&) {}
int oBase::PropertyCount() {
    return 0;
}
oBase* oBase::PropertyAt(int) {
    return nullptr;
}
std::string oBase::PropertyName(int) {
    return "?";
}

namespace {
// Live side blocks over all objects, changed only where a block is really made or dropped, so
// repeated calls don't skew it.
std::atomic<size_t> g_sides{0};
}  // namespace

oBase::~oBase() {
    DropSide();
}

oBase::Side& oBase::MakeSide() {
    if (!m_side) {
        m_side = std::make_unique<Side>();
        ++g_sides;
    }
    return *m_side;
}

void oBase::DropSide() noexcept {
    if (m_side) {
        m_side.reset();
        --g_sides;
    }
}

// Presence decides here, not content: an empty message list that was created still keeps the
// block.
void oBase::DropSideIfEmpty() {
    Side* side = FindSide();
    if (side && !side->extraData && !side->messages) DropSide();
}

size_t oBase::SideCount() {
    return g_sides;
}

koExtraData& oBase::MakeExtraData() {
    Side& side = MakeSide();
    if (!side.extraData) side.extraData.emplace();
    return *side.extraData;
}

std::vector<ObjectMessage>& oBase::MakeMessages() {
    Side& side = MakeSide();
    if (!side.messages) side.messages.emplace();
    return *side.messages;
}

void oBase::DropExtraData() {
    Side* side = FindSide();
    if (!side) return;
    side->extraData.reset();
    DropSideIfEmpty();
}

void oBase::DropMessages() {
    Side* side = FindSide();
    if (!side) return;
    side->messages.reset();
    DropSideIfEmpty();
}

void oBase::AddMessage(const std::string& text, uint32_t code) {
    MakeMessages().push_back({text, code});
}

// The destination ends up with the same parts as the source: what the source lacks is dropped
// there, and the copied extra data starts at position 1.
void oBase::CopyTo(oBase& destination) {
    destination.Flags = Flags;
    if (const koExtraData* extra = ExtraData()) {
        koExtraData& target = destination.MakeExtraData();
        target.data = extra->data;
        target.position = 1;
    } else {
        destination.DropExtraData();
    }
    if (const auto* messages = Messages()) {
        destination.MakeMessages() = *messages;
    } else {
        destination.DropMessages();
    }
}

// Base record, little-endian:
//   flags u16 (bit 0x4000 cleared)
//   0x00 | 0xED len u16 bytes[len]            extra data
//   0x00 | 0xED count u32 (text\0 code u32)*   messages
void oBase::SaveToStream(koStream& stream) {
    stream.WriteU16LE(static_cast<uint16_t>(Flags & ~UnrecordedFlags()));
    const koExtraData* extra = ExtraData();
    // Empty extra data is stored like absent data, so it loads back as none. The shortest record
    // is 4 bytes: two of flags and two 0x00 markers.
    if (extra && extra->Length() > 0) {
        stream.WriteByte(0xED);
        stream.WriteU16LE(extra->Length());
        stream.WriteBlock(extra->data.data(), extra->Length());
    } else {
        stream.WriteByte(0x00);
    }
    const auto* messages = Messages();
    if (messages && !messages->empty()) {
        stream.WriteByte(0xED);
        stream.WriteU32LE(static_cast<uint32_t>(messages->size()));
        for (const auto& m : *messages) {
            stream.WriteStringZ(m.text);
            stream.WriteU32LE(m.code);
        }
    } else {
        stream.WriteByte(0x00);
    }
}

void oBase::LoadFromStream(koStream& stream) {
    Flags = stream.ReadU16LE();
    if (stream.ReadByte() == 0xED) {
        koExtraData& extra = MakeExtraData();
        const uint16_t length = stream.ReadU16LE();
        // Read first, then size the block: the length is only trusted once the bytes are there.
        std::string bytes = stream.ReadChars(length);
        extra.SetLength(length);
        std::copy(bytes.begin(), bytes.end(), extra.data.begin());
        extra.position = 1;
    } else {
        DropExtraData();
    }
    if (stream.ReadByte() == 0xED) {
        auto& messages = MakeMessages();
        const int32_t count = stream.ReadI32LE();
        for (int32_t i = 0; i < count; ++i) {
            std::string text = stream.ReadStringZ();
            const uint32_t code = stream.ReadU32LE();
            messages.push_back({std::move(text), code});
        }
    } else {
        DropMessages();
    }
}

// A count going from 2 to 1 returns early; from 1 to 0 destroys the object. Exceptions from Done
// are swallowed so that the delete is still reached.
void Release(oBase* object) noexcept {
    if (!object) return;
    if (--object->RefCount > 0) return;
    try {
        object->Done();
    } catch (...) {
    }
    delete object;
}

// ---------------------------------------------------------------------------------------------
// Graph support

namespace {

struct GraphTables {
    std::vector<oBase*> written;
    std::unordered_map<const oBase*, uint32_t> identities;
    uint32_t nextIdentity = 1;
    // The identity map of a graph reader: identities ascending, objects at the same index.
    std::vector<uint32_t> storedIdentities;
    std::vector<oBase*> storedObjects;
};

GraphTables& Tables() {
    static GraphTables tables;
    return tables;
}

}  // namespace

// Numbers follow first request: two new objects get 1 and 2, and asking for the first again gives
// 1. The key is the address, so objects must stay alive until the tables are reset.
uint32_t ObjectIdentity(const oBase* object) {
    auto& t = Tables();
    auto [it, added] = t.identities.try_emplace(object, t.nextIdentity);
    if (added) ++t.nextIdentity;
    return it->second;
}

void WriteObject(oBase* object, koStream& stream) {
    if (!object || object->TestFlags(Written)) return;
    // Marked before its references are saved, so a cycle leading back here stops at the check
    // above instead of recursing forever.
    object->SetFlags(Written);
    Tables().written.push_back(object);
    object->SaveReferences(stream);
    stream.WriteU16LE(object->TypeId());
    stream.WriteU32LE(ObjectIdentity(object));
    object->SaveToStream(stream);
}

// With identities 2, 5, 9 and 5 sought, low moves to 1, high to 2, and index 1 matches. Seeking 1
// leaves low at 0, where 2 differs, giving nullptr.
oBase* ResolveIdentity(uint32_t identity) {
    const auto& ids = Tables().storedIdentities;
    if (ids.empty()) return nullptr;
    // Last entry not greater than the identity, by repeated halving.
    size_t low = 0, high = ids.size();
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (ids[middle] <= identity)
            low = middle;
        else
            high = middle;
    }
    return ids[low] == identity ? Tables().storedObjects[low] : nullptr;
}

// Keeps both vectors in step and ascending, as ResolveIdentity's search requires: adding 5 to 2, 9
// inserts at index 1 in each. A known identity gets its object replaced.
void AddIdentity(uint32_t identity, oBase* object) {
    auto& t = Tables();
    const auto at = std::lower_bound(t.storedIdentities.begin(), t.storedIdentities.end(), identity);
    const auto index = at - t.storedIdentities.begin();
    if (at != t.storedIdentities.end() && *at == identity) {
        t.storedObjects[index] = object;
        return;
    }
    t.storedIdentities.insert(at, identity);
    t.storedObjects.insert(t.storedObjects.begin() + index, object);
}

size_t WrittenObjectCount() {
    return Tables().written.size();
}

// Numbering restarts at 1. Objects keep their Written flag, so WriteObject skips them until it is
// cleared.
void ResetGraphSupport() {
    Tables() = GraphTables();
}

}  // namespace zavrin
