#pragma once
// The holder of a file's one onMetaData tag: its import from a loaded file, and find, set and
// remove of the named entries of its mixed array.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/oBase.h"

namespace zavrin {

class oAmfData;
class oAmfMixed;
class oFlv;
class oFlvAmfTag;

// What the import found of a file's onMetaData.
enum class MetaDataFound : uint8_t {
    None,         // no onMetaData tag whose second value is a mixed array
    Whole,        // a tag imported whole
    Cut,          // a tag in which a value does not decode: imported up to it
    Undecodable,  // only tags in which no entry decodes: none imported
    TooLarge,     // a tag whose values would take more memory than the file's size allows, and
                  // none imported
};

class MetaDataObject : public oBase {
  public:
    // The metadata tag, held by this object alone (no list holds it). Its value list starts with
    // the string "onMetaData" and a mixed array, whose items are the entries.
    oFlvAmfTag* MetaTag = nullptr;
    // What the last import found, and with Cut, how many entries it imported.
    MetaDataFound Found = MetaDataFound::None;
    uint32_t EntriesBeforeCut = 0;
    // The warnings of the last import that the user should see: entries that were not kept.
    std::vector<std::string> Warnings;
    // The later whole onMetaData tags the last import dropped, as the input held them.
    struct Dropped {
        uint64_t offset;  // of the tag's header
        uint32_t length;  // header and payload
        uint32_t time;
    };
    std::vector<Dropped> LaterMetaData;

    uint16_t TypeId() const override { return 9999; }
    void Clear() override;
    void Done() override;
    void Reset() override;

    // Takes the first valid onMetaData tag out of the file's tag list (or makes an empty one)
    // and, in the same pass, drops every other onMetaData tag and every onLastSecond tag. Valid
    // is a tag whose second value is a mixed array and whose payload decodes. Without one, the
    // first tag in which a value does not decode but the entries before it do is imported up to
    // that value, with a warning, and holds only those entries from then on (so that the tag
    // written from it is well-formed). A second valid onMetaData tag gives a warning, and so does
    // one too large to import; invalid ones, and damaged ones not imported, go silently.
    void ImportMetaData(oFlv& file);

    // The first entry of that name (byte comparison), or nullptr.
    oAmfData* FindValue(const std::string& name);
    // Each setter updates the first entry of that name in place when it has the setter's type;
    // an entry of another type is removed and a new one appended at the end, as is a missing one.
    // Every other entry of that name goes: readers take the last copy of a name, and a stale one
    // left behind would be what they show.
    void SetBool(const std::string& name, uint8_t value);
    // With keepNonZero an existing number entry that is not 0 keeps its value.
    void SetNumber(const std::string& name, bool keepNonZero, double value);
    void SetString(const std::string& name, const std::string& text);
    void SetDate(const std::string& name, int16_t zone, double ms);
    // Removes every entry of that name.
    void RemoveValue(const std::string& name);
    // Removes every entry of that name but the first.
    void KeepFirstOnly(const std::string& name);

    // The mixed array holding the entries; nullptr while there is no metadata tag.
    oAmfMixed* Entries();

  private:
    template <class T>
    std::pair<T*, bool> Slot(const std::string& name);
    // Removes the entries of that name other than keep (all of them when keep is nullptr).
    void RemoveOthers(const std::string& name, const oAmfData* keep);
};

class RepairLedger;
// One ledger entry (metadata-dropped) for each later onMetaData tag the import dropped; its tag is
// the place it had among the entries left, which keep the input's order.
void LogDroppedMetaData(const MetaDataObject& meta, oFlv& file, RepairLedger& ledger);

}  // namespace zavrin
