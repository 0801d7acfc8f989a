#include "engine/CheckMetaData.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "amf/oAmfArray.h"
#include "amf/oAmfData.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "core/FloatText.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "engine/MetaDataObject.h"
#include "engine/MetaFacts.h"
#include "engine/SharePadding.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"

namespace zavrin {

namespace {

// Times are compared to the millisecond they are stored in.
constexpr double kHalfMillisecond = 0.0005;

// The file as it lies on disk: the bytes of each kind of tag (header, payload as read, and the
// size field after it) and where every tag begins.
struct FileLayout {
    uint64_t videoBytes = 0, audioBytes = 0, dataBytes = 0;
    std::vector<uint64_t> tagStarts;  // in file order
};

FileLayout LayoutOf(oFlv& file) {
    FileLayout layout;
    const uint32_t count = file.TagCount();
    layout.tagStarts.reserve(count);
    // From the list's entries as they are: a tag kept as a record is not made an object for this.
    for (uint32_t i = 0; i < count; ++i) {
        const oFlvTagList::Record& r = file.Tags.At(i);
        const oFlvTag* tag = oFlvTagList::ObjectOf(r);
        if (oFlvTagList::IsObject(r) && !tag) continue;
        const uint32_t size = tag ? tag->DataSize.Value : oFlvTagList::PayloadSize(r);
        const uint64_t offset = tag ? tag->FileOffset.Value : oFlvTagList::PayloadOffset(r);
        const uint64_t bytes = 11 + uint64_t{size} + 4;
        switch (tag ? tag->TagType.Value : oFlvTagList::Type(r)) {
            case kFlvVideo:
                layout.videoBytes += bytes;
                break;
            case kFlvAudio:
                layout.audioBytes += bytes;
                break;
            case kFlvScriptData:
                layout.dataBytes += bytes;
                break;
            default:
                break;
        }
        layout.tagStarts.push_back(offset - 11);  // the offset is the payload's
    }
    return layout;
}

class Checker {
  public:
    Checker(MetaDataObject& meta, std::vector<Disagreement>& out) : m_meta(meta), m_out(out) {}

    // A stored entry that should be this number (within tolerance).
    void Number(const char* name, double actual, double tolerance = 0) {
        oAmfData* value = m_meta.FindValue(name);
        if (!value) return;
        const auto* number = AsNumber(value);
        if (!number) {
            Add(name, "stored " + Kind(*value) + ", file " + NumberToText(actual));
        } else if (!(std::fabs(number->Value.Value - actual) <= tolerance)) {
            Add(name, "stored " + NumberToText(number->Value.Value) + ", file " + NumberToText(actual));
        }
    }

    // A codec id: the file may have none of that kind.
    void Codec(const char* name, int64_t actual, const char* kind) {
        if (actual != -1) return Number(name, static_cast<double>(actual));
        if (oAmfData* value = m_meta.FindValue(name)) {
            const auto* number = AsNumber(value);
            Add(name, "stored " + (number ? NumberToText(number->Value.Value) : Kind(*value)) +
                          ", file has no " + kind);
        }
    }

    void Keyframes(const FileLayout& layout, const MetaFacts& facts) {
        oAmfData* value = m_meta.FindValue("keyframes");
        if (!value) return;
        auto* object = value->TypeId() == 0x400b ? static_cast<oAmfObject*>(value) : nullptr;
        oAmfArray* positions = object ? ArrayMember(*object, "filepositions") : nullptr;
        oAmfArray* times = object ? ArrayMember(*object, "times") : nullptr;
        if (!positions || !times) {
            Add("keyframes", "not an object of filepositions and times arrays");
            return;
        }
        std::unordered_map<uint64_t, uint32_t> keyframeTimes;  // tag start -> time in ms
        keyframeTimes.reserve(facts.keyframes.size());
        for (const KeyframeEntry& keyframe : facts.keyframes) keyframeTimes[keyframe.fileOffset - 11] = keyframe.time;
        const uint32_t count = positions->Items.Count();
        if (times->Items.Count() != count)
            Add("keyframes", std::to_string(count) + " file positions, " +
                                 std::to_string(times->Items.Count()) + " times");
        for (uint32_t i = 1; i <= count; ++i) {
            const std::string entry = "keyframes.filepositions[" + std::to_string(i - 1) + "]";
            const auto* position = AsNumber(positions->Items.Item(i));
            if (!position) {
                Add(entry, "stored a value that is no number");
                continue;
            }
            const double stored = position->Value.Value;
            const bool whole = stored >= 0 && stored < 1.8e19 && std::trunc(stored) == stored;
            const auto found =
                whole ? keyframeTimes.find(static_cast<uint64_t>(stored)) : keyframeTimes.end();
            if (found == keyframeTimes.end()) {
                const bool tagStart =
                    whole && std::binary_search(layout.tagStarts.begin(), layout.tagStarts.end(),
                                                static_cast<uint64_t>(stored));
                Add(entry,
                    "stored " + NumberToText(stored) +
                        (tagStart ? ", the start of a tag that is no keyframe" : ", not the start of a tag"));
                continue;
            }
            if (i > times->Items.Count()) continue;
            const std::string timeEntry = "keyframes.times[" + std::to_string(i - 1) + "]";
            const auto* time = AsNumber(times->Items.Item(i));
            const double actual = static_cast<double>(found->second) / 1000;
            if (!time) {
                Add(timeEntry, "stored a value that is no number, file " + NumberToText(actual));
            } else if (!(std::fabs(time->Value.Value - actual) <= kHalfMillisecond)) {
                Add(timeEntry,
                    "stored " + NumberToText(time->Value.Value) + ", file " + NumberToText(actual));
            }
        }
    }

    void Add(const std::string& entry, const std::string& text) { m_out.push_back({entry, text}); }

  private:
    static const oAmfNumber* AsNumber(oBase* value) {
        auto* data = dynamic_cast<oAmfData*>(value);
        if (!data || data->DataType.Value != oAmfNumber::kDefaultMarker) return nullptr;
        return dynamic_cast<const oAmfNumber*>(data);
    }

    static oAmfArray* ArrayMember(oAmfObject& object, const char* name) {
        for (uint32_t i = 1; i <= object.Items.Count(); ++i) {
            auto* member = dynamic_cast<oAmfData*>(object.Items.Item(i));
            if (member && member->Name.Value == name) return dynamic_cast<oAmfArray*>(member);
        }
        return nullptr;
    }

    // What a value of the wrong type is, in a few words.
    static std::string Kind(oAmfData& value) {
        switch (value.DataType.Value) {
            case 1:
                return "a boolean";
            case 2:
                return "a string";
            case 3:
                return "an object";
            case 5:
                return "null";
            case 6:
                return "undefined";
            case 8:
                return "a mixed array";
            case 10:
                return "a strict array";
            case 11:
                return "a date";
            case 12:
                return "a long string";
            case 13:
                return "unsupported";
            default:
                return "a value of AMF type " + std::to_string(value.DataType.Value);
        }
    }

    MetaDataObject& m_meta;
    std::vector<Disagreement>& m_out;
};

// Why the file's metadata cannot be compared, or not all of it: "" when it can.
std::string ImportProblem(const MetaDataObject& meta) {
    switch (meta.Found) {
        case MetaDataFound::Whole:
            return "";
        case MetaDataFound::Cut:
            return "undecodable after " + std::to_string(meta.EntriesBeforeCut) +
                   (meta.EntriesBeforeCut == 1 ? " entry" : " entries");
        case MetaDataFound::Undecodable:
            return "undecodable";
        case MetaDataFound::TooLarge:
            return "too large to import";
        case MetaDataFound::None:
            break;
    }
    return "missing";
}

void Check(const std::string& inFile, std::vector<Disagreement>& disagreements, IProgressDisplay* progress) {
    StatErr status;
    PrepareRunStatus(status, progress);
    oRef<oFlv> file = New<oFlv>();
    oRef<MetaDataObject> meta = New<MetaDataObject>();
    file->ReportTo(&status);
    file->LoadFromFile(inFile);
    // The file as it is, before the import takes the metadata (and cue) tags out of the list.
    const FileLayout layout = LayoutOf(*file);
    meta->ImportMetaData(*file);
    // A tag cut at a value that does not decode is still compared, as far as it goes.
    if (const std::string problem = ImportProblem(*meta); !problem.empty()) {
        disagreements.push_back({"onMetaData", problem});
        if (meta->Found != MetaDataFound::Cut) return;
    }
    // The facts of the tags the metadata describes: the list as the pipeline computes it.
    const MetaFacts facts = ComputeFacts(*file);
    Checker check(*meta, disagreements);

    check.Number("filesize", static_cast<double>(file->LoadedIdentity().size));
    // Tools end the duration differently (at the last frame's start or its end): within one frame.
    const double duration = static_cast<double>(facts.durationMs) / 1000;
    uint64_t frames = facts.totals.pictures;
    if (frames == 0) frames = facts.totals.audioFrames;
    const double frame = frames > 0 ? duration / static_cast<double>(frames) : 0;
    check.Number("duration", duration, std::max(frame, 0.0) + kHalfMillisecond);
    check.Number("lasttimestamp", static_cast<double>(facts.lastTimeStampMs) / 1000, kHalfMillisecond);
    check.Number("lastkeyframetimestamp", static_cast<double>(facts.lastKeyframeTimeStampMs) / 1000,
                 kHalfMillisecond);
    check.Codec("videocodecid", facts.videoCodec, "video");
    check.Codec("audiocodecid", facts.audioCodec, "audio");
    if (facts.width != 0 || facts.height != 0) {
        check.Number("width", facts.width);
        check.Number("height", facts.height);
    }
    check.Number("videosize", static_cast<double>(layout.videoBytes));
    check.Number("audiosize", static_cast<double>(layout.audioBytes));
    check.Number("datasize", static_cast<double>(layout.dataBytes - SharePaddingBytes(*meta)));
    check.Keyframes(layout, facts);
}

}  // namespace

RunResult CheckMetaData(const std::string& inFile, std::vector<Disagreement>& disagreements,
                        IProgressDisplay* progress) {
    disagreements.clear();
    errno = 0;
    try {
        Check(inFile, disagreements, progress);
        return RunResult::Success();
    } catch (const std::exception& e) {
        disagreements.clear();
        return RunResult::Failure(FailureCause(e, inFile, errno));
    } catch (...) {
        disagreements.clear();
        return RunResult::Failure(kUnknownFailure);
    }
}

}  // namespace zavrin
