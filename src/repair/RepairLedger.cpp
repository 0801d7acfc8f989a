#include "repair/RepairLedger.h"

#include <cinttypes>
#include <cstdio>

namespace zavrin {

std::string GroupedNumber(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

namespace {
std::string Counted(uint64_t n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}
}  // namespace

std::string RepairLedger::Summary() const {
    uint64_t regions = 0, skipped = 0, lost = 0, recovered = 0, cut = 0, cutBytes = 0, headers = 0;
    for (const RepairEntry& e : entries) {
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
        }
    }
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
    if (parts.empty()) return {};
    std::string text = "repaired: " + parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    return text;
}

nlohmann::ordered_json RepairLedger::ToJson() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RepairEntry& e : entries)
        list.push_back({{"kind", RepairKindName(e.kind)},
                        {"offset", e.offset},
                        {"length", e.length},
                        {"tag", e.tag},
                        {"tagsLost", e.tagsLost},
                        {"why", e.why}});
    return list;
}

std::vector<std::string> RepairLedger::CheckLines() const {
    std::vector<std::string> lines;
    for (const RepairEntry& e : entries) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%.8" PRIX64, e.offset);
        lines.push_back(std::string(RepairKindName(e.kind)) + " at " + offset + ", " +
                        Counted(e.length, "byte", "bytes") + ": " + e.why);
    }
    return lines;
}

}  // namespace zavrin
