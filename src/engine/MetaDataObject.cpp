#include "engine/MetaDataObject.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "amf/oAmfBool.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"
#include "amf/uAmfData.h"
#include "core/StatErr.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "repair/RepairLedger.h"

namespace zavrin {

namespace {

const char* const kMetaDataEvent = "onMetaData";
const char* const kLastSecondEvent = "onLastSecond";

// The event name of a script tag: its first value when that is a string, else nothing. Peeked, as
// the next one: the values of the tags that are only copied are never made.
std::optional<std::string_view> EventName(oFlvAmfTag& tag) {
    if (tag.TagType.Value != kFlvScriptData) return std::nullopt;
    const AmfPeek first = tag.PeekValue(1);
    if (first.marker != oAmfString::kDefaultMarker) return std::nullopt;
    return first.text;
}

// How an onMetaData tag can be imported.
enum class Usable { No, Whole, Cut, Undecodable, TooLarge };

// An onMetaData tag is usable when its second value is a mixed array and its entries decode. A tag
// kept raw would be written back from its stored bytes, not from its entries: one in which a
// value does not decode is usable up to that value only once it holds what decodes and nothing
// else (KeepReadableValues); one of which not even the first entry decodes is not. Which of the
// two a damaged tag is needs a walk over its bytes, taken only while the answer can matter
// (without wanted, a damaged tag is said to be undecodable).
Usable UsableMetaData(oFlvAmfTag& tag, bool wanted) {
    if (tag.PeekValue(2).marker != oAmfMixed::kDefaultMarker) return Usable::No;
    if (!tag.TestFlags(RawPayload)) return Usable::Whole;
    if (tag.OverBudget()) return Usable::TooLarge;
    if (!wanted) return Usable::Undecodable;
    const AmfReadable readable = tag.ReadableValues();
    return readable.values >= 2 || readable.members > 0 ? Usable::Cut : Usable::Undecodable;
}

std::string EntriesText(uint32_t n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

template <class T>
T* CreateValue() {
    T* value = Create<T>();
    if (!value) throw Exception("Out of memory");
    return value;
}

}  // namespace

void MetaDataObject::Clear() {
    oBase::Clear();
    Release(std::exchange(MetaTag, nullptr));
    Found = MetaDataFound::None;
    EntriesBeforeCut = 0;
    Warnings.clear();
    LaterMetaData.clear();
}

void MetaDataObject::Done() {
    Release(std::exchange(MetaTag, nullptr));
    oBase::Done();
}

void MetaDataObject::Reset() {
    oBase::Reset();  // calls Clear, which drops the tag
}

void MetaDataObject::ImportMetaData(oFlv& file) {
    Reset();
    oFlvAmfTag* found = nullptr;
    oFlvAmfTag* cut = nullptr;  // the first tag cut at a value that does not decode
    bool undecodable = false;
    std::vector<uint32_t> unexpected;  // times of the later valid onMetaData tags
    std::vector<uint32_t> tooLarge;    // times of the tags too large to import
    // One compaction pass over the list: the predicate sees the tags in order, so the first
    // valid onMetaData tag is the one kept (with a reference of its own). A whole one is taken
    // before one that is cut, which says less.
    try {
        file.Tags.DeleteWhere(kFlvScriptData, [&](oBase* item) {
            // Told apart by type identifier: this runs once per tag of the file.
            auto* tag = item->TypeId() == kFlvAmfTagId ? static_cast<oFlvAmfTag*>(item) : nullptr;
            const auto event = tag ? EventName(*tag) : std::nullopt;
            if (!event) return false;
            if (*event == kLastSecondEvent) return true;
            if (*event != kMetaDataEvent) return false;
            switch (UsableMetaData(*tag, !found && !cut)) {
                case Usable::Whole:
                    if (found) {
                        unexpected.push_back(tag->TimeStamp.Value);
                        LaterMetaData.push_back({tag->FileOffset.Value >= 11 ? tag->FileOffset.Value - 11 : 0,
                                                 11 + tag->DataSize.Value, tag->TimeStamp.Value});
                    } else {
                        found = tag;
                        found->AddRef();
                    }
                    return true;
                case Usable::Cut:
                    if (!cut) {
                        cut = tag;
                        cut->AddRef();
                    }
                    return true;
                case Usable::TooLarge:
                    tooLarge.push_back(tag->TimeStamp.Value);
                    return true;
                case Usable::Undecodable:
                    undecodable = true;
                    return true;
                case Usable::No:
                    return true;
            }
            return true;
        });
    } catch (...) {
        Release(found);
        Release(cut);
        throw;
    }
    if (found) {
        Found = MetaDataFound::Whole;
    } else if (cut && cut->KeepReadableValues()) {
        Found = MetaDataFound::Cut;
        std::swap(found, cut);
    } else {
        Found = !tooLarge.empty()    ? MetaDataFound::TooLarge
                : undecodable || cut ? MetaDataFound::Undecodable
                                     : MetaDataFound::None;
    }
    Release(cut);
    if (!found) {
        found = CreateValue<oFlvAmfTag>();
        try {
            found->Amf().DataList.Add(CreateValue<oAmfString>());
            static_cast<oAmfString*>(found->Amf().DataList.Item(1))->Value.Value = kMetaDataEvent;
            found->Amf().DataList.Add(CreateValue<oAmfMixed>());
        } catch (...) {
            Release(found);
            throw;
        }
        found->AddRef();
    }
    MetaTag = found;
    if (Found == MetaDataFound::Cut) EntriesBeforeCut = Entries() ? Entries()->Items.Count() : 0;
    // Reported once the list is consistent, so that a warning that raises (outside batch mode)
    // leaves a completed import behind.
    if (Found == MetaDataFound::Cut)
        Warnings.push_back("onMetaData event at " + TimeToText(MetaTag->TimeStamp.Value) +
                           " has a value that cannot be decoded after " + EntriesText(EntriesBeforeCut) +
                           "; only those imported.");
    for (uint32_t time : tooLarge)
        Warnings.push_back("onMetaData event at " + TimeToText(time) + " is too large to import.");
    for (const std::string& warning : Warnings) file.Status().Warning(6, warning);
    for (uint32_t time : unexpected)
        file.Status().Warning(6, "Unexpected onMetaData event at " + TimeToText(time) + " not imported.");
}

oAmfMixed* MetaDataObject::Entries() {
    if (!MetaTag || MetaTag->Amf().DataList.Count() < 2) return nullptr;
    return dynamic_cast<oAmfMixed*>(MetaTag->Amf().DataList.Item(2));
}

oAmfData* MetaDataObject::FindValue(const std::string& name) {
    oAmfMixed* entries = Entries();
    if (!entries) return nullptr;
    const uint32_t n = entries->Items.Count();
    for (uint32_t i = 1; i <= n; ++i) {
        auto* value = dynamic_cast<oAmfData*>(entries->Items.Item(i));
        if (value && value->Name.Value == name) return value;
    }
    return nullptr;
}

void MetaDataObject::RemoveOthers(const std::string& name, const oAmfData* keep) {
    oAmfMixed* entries = Entries();
    if (!entries) return;
    entries->Items.DeleteWhere([&](oBase* item) {
        const auto* value = dynamic_cast<const oAmfData*>(item);
        return value && value != keep && value->Name.Value == name;
    });
}

void MetaDataObject::RemoveValue(const std::string& name) {
    RemoveOthers(name, nullptr);
}

void MetaDataObject::KeepFirstOnly(const std::string& name) {
    if (oAmfData* first = FindValue(name)) RemoveOthers(name, first);
}

// The entry a setter writes into: the existing one when it has the setter's type (second is
// false), else a new entry appended at the end (second is true); an entry of another type is
// removed first. {nullptr, false} while there is no metadata tag.
template <class T>
std::pair<T*, bool> MetaDataObject::Slot(const std::string& name) {
    oAmfMixed* entries = Entries();
    if (!entries) return {nullptr, false};
    if (oAmfData* present = FindValue(name)) {
        auto* typed = dynamic_cast<T*>(present);
        if (typed && present->DataType.Value == T::kDefaultMarker) {
            RemoveOthers(name, typed);
            return {typed, false};
        }
    }
    RemoveOthers(name, nullptr);
    T* value = CreateValue<T>();
    value->Name.Value = name;
    entries->Items.Add(value);
    return {value, true};
}

void MetaDataObject::SetBool(const std::string& name, uint8_t value) {
    if (auto* entry = Slot<oAmfBool>(name).first) entry->Value.Value = value;
}

void MetaDataObject::SetNumber(const std::string& name, bool keepNonZero, double value) {
    const auto [entry, created] = Slot<oAmfNumber>(name);
    if (!entry) return;
    if (created || !keepNonZero || entry->Value.Value == 0) entry->Value.Value = value;
}

void MetaDataObject::SetString(const std::string& name, const std::string& text) {
    if (auto* entry = Slot<oAmfString>(name).first) entry->Value.Value = text;
}

void MetaDataObject::SetDate(const std::string& name, int16_t zone, double ms) {
    if (auto* entry = Slot<oAmfDate>(name).first) {
        entry->Date.Value = ms;
        entry->Zone.Value = zone;
    }
}

void LogDroppedMetaData(const MetaDataObject& meta, oFlv& file, RepairLedger& ledger) {
    oFlvTagList& tags = file.Tags;
    const auto offsetOf = [&](uint32_t i) -> uint64_t {
        const oFlvTagList::Record& r = tags.At(i);
        if (!oFlvTagList::IsObject(r)) return oFlvTagList::PayloadOffset(r);
        const oFlvTag* tag = oFlvTagList::ObjectOf(r);
        return tag ? tag->FileOffset.Value : 0;
    };
    for (const MetaDataObject::Dropped& d : meta.LaterMetaData) {
        uint32_t low = 0, high = tags.Count();
        while (low < high) {
            const uint32_t mid = low + (high - low) / 2;
            if (offsetOf(mid) < d.offset + 11)
                low = mid + 1;
            else
                high = mid;
        }
        RepairEntry entry;
        entry.kind = RepairEntry::Kind::MetaDataDropped;
        entry.offset = d.offset;
        entry.length = d.length;
        entry.tag = low;
        entry.why = "a later onMetaData tag (at " + GroupedNumber(d.time) + " ms); the first one is imported";
        ledger.entries.push_back(std::move(entry));
    }
}

}  // namespace zavrin
