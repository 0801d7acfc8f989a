/*
 * Turns the entries and parts gathered by a repair into a summary phrase, JSON and text lines, and
 * sorts entry kinds into the groups that the reports and the repair stages act on. Summary tallies
 * the entries by kind and words the totals, while ToJson and CheckLines give one item for each
 * entry in ledger order. The reports only read the two lists as they stand, so they belong after
 * the stages have appended their entries and after PartReason, which rewrites the why of some of
 * them.
 */
#include "repair/RepairLedger.h"

#include <cinttypes>
#include <cstdio>

namespace zavrin {

std::string GroupedNumber(uint64_t n) {
    // Commas go in from the right, so the positions still to come, all further left, stay valid:
    // 1234567 becomes 1234,567 and then 1,234,567. The test is > 3 rather than >= 3 so that 100
    // gets no leading comma.
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

namespace {
// Zero takes the plural, as in "0 tags".
std::string Counted(uint64_t n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}
}  // namespace

// ToJson and CheckLines both ask this, so a kind added here gains timeFrom and timeTo in the JSON
// and shows its times instead of its length in the check's line.
bool IsTimelineKind(RepairEntry::Kind kind) {
    return kind == RepairEntry::Kind::TimeJump || kind == RepairEntry::Kind::StartRebased ||
           kind == RepairEntry::Kind::TimeClamped;
}

// RepairRound counts any other kind as a change. An entry for something left in place must
// therefore be listed here, or it would be found again each round and keep RepairStages going up
// to kMaxRounds.
bool IsReportOnly(RepairEntry::Kind kind) {
    return kind == RepairEntry::Kind::HeaderChanged || kind == RepairEntry::Kind::EndOfSequence;
}

std::string Milliseconds(int64_t ms) {
    // The sign is written apart because GroupedNumber takes an unsigned count: -1500 is passed on
    // as 1500.
    return (ms < 0 ? "-" : "") + GroupedNumber(static_cast<uint64_t>(ms < 0 ? -ms : ms)) + " ms";
}

std::string RepairLedger::Summary() const {
    uint64_t regions = 0, skipped = 0, lost = 0, recovered = 0, cut = 0, cutBytes = 0, headers = 0;
    uint64_t jumps = 0, clamped = 0, moved = 0, changed = 0, ends = 0;
    uint64_t gops = 0, gopTags = 0, overlaps = 0, overlapTags = 0, metadata = 0;
    bool rebased = false;
    for (const RepairEntry& e : entries) {
        // There is no default, so a new kind needs a case here and a phrase below to show up in
        // the summary.
        switch (e.kind) {
            case RepairEntry::Kind::BytesSkipped:
                ++regions;
                skipped += e.length;
                lost += e.tagsLost;
                break;
            case RepairEntry::Kind::TagRecovered:
                ++recovered;
                break;
            case RepairEntry::Kind::TagCut:
                ++cut;
                cutBytes += e.length;
                break;
            case RepairEntry::Kind::HeaderSkipped:
                ++headers;
                break;
            case RepairEntry::Kind::TimeJump:
                ++jumps;
                break;
            case RepairEntry::Kind::StartRebased:
                // A flag rather than a count: several such entries still give one phrase.
                rebased = true;
                break;
            case RepairEntry::Kind::TimeClamped:
                ++clamped;
                break;
            case RepairEntry::Kind::HeaderMoved:
                ++moved;
                break;
            case RepairEntry::Kind::MetaDataDropped:
                ++metadata;
                break;
            case RepairEntry::Kind::GopDropped:
                ++gops;
                // One entry stands for a whole run of dropped tags, so its tagsLost is summed
                // beside the count of entries.
                gopTags += e.tagsLost;
                break;
            case RepairEntry::Kind::OverlapTrimmed:
                ++overlaps;
                overlapTags += e.tagsLost;
                break;
            case RepairEntry::Kind::HeaderChanged:
                ++changed;
                break;
            case RepairEntry::Kind::EndOfSequence:
                ++ends;
                break;
        }
    }
    // The phrases come in the fixed order below, not in ledger order. This local hides the member
    // of the same name, which is reached through this->parts.
    std::vector<std::string> parts;
    if (regions > 0)
        parts.push_back(Counted(regions, "damaged region", "damaged regions") + " (" +
                        Counted(skipped, "byte", "bytes") + " skipped, " + Counted(lost, "tag", "tags") +
                        " lost)");
    if (recovered > 0) parts.push_back(Counted(recovered, "tag", "tags") + " recovered");
    if (cut > 0)
        parts.push_back(Counted(cut, "cut tag", "cut tags") + " dropped (" +
                        Counted(cutBytes, "byte", "bytes") + ")");
    if (headers > 0) parts.push_back(Counted(headers, "joined header", "joined headers") + " skipped");
    if (rebased) parts.push_back("start moved to 0");
    if (jumps > 0) parts.push_back(Counted(jumps, "time jump", "time jumps") + " closed");
    if (clamped > 0) parts.push_back(Counted(clamped, "time", "times") + " set back in order");
    if (gops > 0)
        parts.push_back(Counted(gops, "resent GOP", "resent GOPs") + " dropped (" +
                        Counted(gopTags, "tag", "tags") + ")");
    if (overlaps > 0)
        parts.push_back(Counted(overlaps, "overlap", "overlaps") + " trimmed (" +
                        Counted(overlapTags, "tag", "tags") + ")");
    if (moved > 0) parts.push_back(Counted(moved, "late header", "late headers") + " moved");
    // Changes and parts are counted separately, since one part can open with changed headers of
    // both tracks: two changes may give "split into 2 parts".
    if (changed > 0 && this->parts.size() > 1) {
        parts.push_back(Counted(changed, "configuration change", "configuration changes") + ": split into " +
                        Counted(this->parts.size(), "part", "parts"));
    } else if (changed > 0) {
        parts.push_back(Counted(changed, "configuration change", "configuration changes") + " kept");
    }
    if (ends > 0) parts.push_back(Counted(ends, "end of sequence", "ends of sequence") + " kept");
    if (metadata > 0)
        parts.push_back(Counted(metadata, "later onMetaData tag", "later onMetaData tags") + " dropped");
    // Also keeps parts[0] below from being read when no phrase was made.
    if (parts.empty()) return {};
    std::string text = "repaired: " + parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    return text;
}

nlohmann::ordered_json RepairLedger::ToJson() const {
    // Made an array at once, so that an empty ledger gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RepairEntry& e : entries) {
        nlohmann::ordered_json item = {{"kind", RepairKindName(e.kind)},
                                       {"offset", e.offset},
                                       {"length", e.length},
                                       {"tag", e.tag},
                                       {"tagsLost", e.tagsLost}};
        if (IsTimelineKind(e.kind)) {
            item["timeFrom"] = e.timeFrom;
            item["timeTo"] = e.timeTo;
        }
        // Set last because ordered_json keeps the order of insertion, which puts the times before
        // it.
        item["why"] = e.why;
        list.push_back(std::move(item));
    }
    // Parts carry the same leading fields as entries, with tagsLost fixed at 0. The cast keeps the
    // fraction of a second: 8040 ms gives 8.04, where integer division would give 8.
    for (const RepairPart& part : parts)
        list.push_back({{"kind", "part"},
                        {"offset", part.offset},
                        {"length", part.length},
                        {"tag", part.tag},
                        {"tagsLost", 0},
                        {"name", part.name},
                        {"duration", static_cast<double>(part.durationMs) / 1000},
                        {"why", part.why}});
    return list;
}

std::vector<std::string> RepairLedger::CheckLines() const {
    std::vector<std::string> lines;
    for (const RepairEntry& e : entries) {
        char offset[32];
        // Pads to at least eight hex digits and never cuts a longer offset; sixteen digits, the
        // prefix and the terminator still fit the buffer.
        std::snprintf(offset, sizeof offset, "0x%.8" PRIX64, e.offset);
        const std::string what = IsTimelineKind(e.kind)
                                     ? Milliseconds(e.timeFrom) + " -> " + Milliseconds(e.timeTo)
                                     : Counted(e.length, "byte", "bytes");
        lines.push_back(std::string(RepairKindName(e.kind)) + " at " + offset + ", " + what + ": " + e.why);
    }
    return lines;
}

std::vector<std::string> RepairLedger::PartLines() const {
    std::vector<std::string> lines;
    for (size_t k = 0; k < parts.size(); ++k) {
        const RepairPart& part = parts[k];
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%.8" PRIX64, part.offset);
        // Parts are numbered from 1 in the text, while the tag stays the zero-based index of the
        // repaired list.
        lines.push_back(std::to_string(k + 1) + " of " + std::to_string(parts.size()) + ", " + part.name +
                        ", from " + offset + " (tag " + GroupedNumber(part.tag) + "), " +
                        Milliseconds(part.durationMs));
    }
    return lines;
}

}  // namespace zavrin
