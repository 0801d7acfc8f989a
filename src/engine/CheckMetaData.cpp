#include "engine/CheckMetaData.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfData.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "core/FloatText.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "engine/MetaDataObject.h"
#include "engine/MetaFacts.h"
#include "engine/Paths.h"
#include "engine/SharePadding.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"
#include "repair/Parts.h"
#include "repair/RepairLedger.h"
#include "repair/Stages.h"

namespace zavrin {

namespace {

// Times are compared to the millisecond they are stored in.
constexpr double kHalfMillisecond = 0.0005;

double Seconds(int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000;
}

// The file as it lies on disk: the bytes of each kind of tag (header, payload as read, and the
// size field after it) and where every tag begins.
struct FileLayout {
    uint64_t videoBytes = 0, audioBytes = 0, dataBytes = 0;
    std::vector<uint64_t> tagStarts;  // in file order
    // The video tags whose flags byte says keyframe (a sequence end so flagged too): where they
    // start and their times, in file order.
    std::vector<KeyframeEntry> flaggedKeyframes;
};

// Frame type 1 in the flags byte, classic (bits 7-4) or enhanced (bits 6-4).
bool FlaggedKeyframe(uint8_t flags) {
    return ((flags & 0x80) ? (flags >> 4) & 7 : flags >> 4) == kVideoFrameKey;
}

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
            case kFlvVideo: {
                layout.videoBytes += bytes;
                const auto* video =
                    tag && tag->TypeId() == kFlvVideoTagId ? static_cast<const oFlvVideoTag*>(tag) : nullptr;
                const bool flagged =
                    tag ? video && video->DataSize.Value > 0 && FlaggedKeyframe(video->VideoFlags.Value)
                        : FlaggedKeyframe(r.lead);
                if (flagged)
                    layout.flaggedKeyframes.push_back({tag ? tag->TimeStamp.Value : r.time, offset - 11});
                break;
            }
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

    // A boolean entry.
    void Bool(const char* name, bool actual) {
        oAmfData* value = m_meta.FindValue(name);
        if (!value) return;
        const char* file = actual ? "true" : "false";
        const auto* flag = value->DataType.Value == 1 ? dynamic_cast<const oAmfBool*>(value) : nullptr;
        if (!flag) {
            Add(name, "stored " + Kind(*value) + ", file " + file);
        } else if ((flag->Value.Value != 0) != actual) {
            Add(name, std::string("stored ") + (actual ? "false" : "true") + ", file " + file);
        }
    }

    // A number that may be either of two values (the two ways this program writes it), or 0 when
    // zeroMeansUnknown.
    void EitherNumber(const char* name, double actual, double other, bool zeroMeansUnknown) {
        oAmfData* value = m_meta.FindValue(name);
        const auto* number = value ? AsNumber(value) : nullptr;
        if (number) {
            const double stored = number->Value.Value;
            if (std::fabs(stored - other) <= kHalfMillisecond || (zeroMeansUnknown && stored == 0)) return;
        }
        Number(name, actual, kHalfMillisecond);
    }

    // An entry the file has nothing for.
    void Absent(const char* name, const char* what) {
        if (oAmfData* value = m_meta.FindValue(name)) {
            const auto* number = AsNumber(value);
            Add(name, "stored " + (number ? NumberToText(number->Value.Value) : Kind(*value)) +
                          ", file has no " + what);
        }
    }

    // A codec id: the file may have none of that kind. With family (for sound formats), the
    // Nellymoser ids (4, 5 and 6: one codec at fixed or flagged rates) agree with each other.
    void Codec(const char* name, int64_t actual, const char* kind, bool family = false) {
        const auto nellymoser = [](double id) { return id == 4 || id == 5 || id == 6; };
        if (family && nellymoser(static_cast<double>(actual))) {
            const auto* number = AsNumber(m_meta.FindValue(name));
            if (number && nellymoser(number->Value.Value)) return;
        }
        if (actual != -1) return Number(name, static_cast<double>(actual));
        if (oAmfData* value = m_meta.FindValue(name)) {
            const auto* number = AsNumber(value);
            Add(name, "stored " + (number ? NumberToText(number->Value.Value) : Kind(*value)) +
                          ", file has no " + kind);
        }
    }

    // The index entries; strict takes only the keyframes this program indexes, otherwise every
    // tag flagged as one is a place to seek to.
    void Keyframes(const FileLayout& layout, const MetaFacts& facts, const CheckOptions& options) {
        oAmfData* value = m_meta.FindValue("keyframes");
        if (!value) {
            if (options.requireIndex) Add("keyframes", "missing");
            return;
        }
        auto* object = value->TypeId() == 0x400b ? static_cast<oAmfObject*>(value) : nullptr;
        oAmfArray* positions = object ? ArrayMember(*object, "filepositions") : nullptr;
        oAmfArray* times = object ? ArrayMember(*object, "times") : nullptr;
        if (!positions || !times) {
            Add("keyframes", "not an object of filepositions and times arrays");
            return;
        }
        std::unordered_map<uint64_t, uint32_t> keyframeTimes;  // tag start -> time in ms
        if (options.strict) {
            keyframeTimes.reserve(facts.keyframes.size());
            for (const KeyframeEntry& keyframe : facts.keyframes)
                keyframeTimes[keyframe.fileOffset - 11] = keyframe.time;
        } else {
            keyframeTimes.reserve(layout.flaggedKeyframes.size());
            for (const KeyframeEntry& keyframe : layout.flaggedKeyframes)
                keyframeTimes[keyframe.fileOffset] = keyframe.time;
        }
        const uint32_t count = positions->Items.Count();
        if (options.requireIndex && count == 0 && !facts.keyframes.empty())
            Add("keyframes", "empty, the file has " + std::to_string(facts.keyframes.size()) + " keyframes");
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

    // A stored number of seconds that should lie in one of the spans (in milliseconds), where
    // `actual` is this program's value.
    void Within(const char* name, double actual, std::initializer_list<std::pair<double, double>> spans) {
        oAmfData* value = m_meta.FindValue(name);
        const auto* number = value ? AsNumber(value) : nullptr;
        if (number) {
            const double stored = number->Value.Value * 1000;
            for (const auto& [from, to] : spans)
                if (stored >= from - 0.5 && stored <= to + 0.5) return;
        }
        Number(name, actual);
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

// The entries of the full set beside the ones players read, each as this program computes it.
void CheckComputedEntries(Checker& check, MetaDataObject& meta, const MetaFacts& facts) {
    const bool video = facts.videoCodec != -1, audio = facts.audioCodec != -1;
    check.Bool("hasMetadata", true);
    check.Bool("hasVideo", video);
    check.Bool("hasAudio", audio);
    check.Bool("hasKeyframes", meta.FindValue("keyframes") != nullptr && !facts.keyframes.empty());
    check.Bool("canSeekToEnd", facts.canSeekToEnd);
    if (audio && facts.audioDelayMs != kNoAudioDelay)
        check.Number("audiodelay", Seconds(facts.audioDelayMs), kHalfMillisecond);
    check.EitherNumber("framerate", facts.streamFrameRate, facts.frameRate, false);
    check.EitherNumber("videodatarate", facts.video.DataRate(), 0, true);
    check.EitherNumber("audiodatarate", facts.audio.DataRate(), 0, true);
    if (!audio) {
        for (const char* name : {"audiosamplerate", "audiosamplesize", "stereo"}) check.Absent(name, "audio");
    } else if (facts.soundFormatKnown) {
        if (facts.sound.sampleRate > 0) check.Number("audiosamplerate", facts.sound.sampleRate);
        check.Number("audiosamplesize", facts.sound.sampleSize);
        if (facts.sound.channels > 0) check.Bool("stereo", facts.sound.channels >= 2);
    }
    if (facts.keyframes.empty()) {
        check.Absent("lastkeyframelocation", "keyframes");
    } else {
        check.Number("lastkeyframelocation", static_cast<double>(facts.keyframes.back().fileOffset - 11));
    }
}

// The latest time a picture of the last ones is shown at (its time plus its composition offset),
// for the codecs whose pictures carry one; -1 for the others. The reordering of B-frames shows
// the last pictures up to a few frames after they are decoded; a few dozen tags from the end
// cover every encoder's delay.
int64_t LastPictureShown(oFlv& file) {
    int64_t latest = -1;
    uint32_t looked = 0;
    for (uint32_t i = file.Tags.Count(); i >= 1 && looked < 32; --i) {
        const oFlvTagList::Record& r = file.Tags.At(i - 1);
        const oFlvTag* object = oFlvTagList::ObjectOf(r);
        if (oFlvTagList::IsObject(r) && !object) continue;
        if ((object ? object->TagType.Value : oFlvTagList::Type(r)) != kFlvVideo) continue;
        ++looked;
        const oRef<oFlvTag> tag = file.Tags.Peek(i - 1);
        if (tag->TypeId() != kFlvVideoTagId) continue;
        const auto& video = static_cast<const oFlvVideoTag&>(*tag);
        if (!video.HasPacketTypes()) return -1;
        const VideoTagHeader header = video.Header();
        if (header.ok && header.carriesPicture)
            latest = std::max<int64_t>(latest, int64_t{video.TimeStamp.Value} + header.compositionTime);
    }
    return latest;
}

// Whether a stored duration is one of the conventions of the tools that write it, within a frame.
void CheckDuration(Checker& check, oFlv& file, const MetaFacts& facts) {
    const double duration = Seconds(facts.durationMs);
    double frame = std::max(facts.video.spacingMs, facts.audio.spacingMs);
    if (frame <= 0) {
        const uint64_t frames = facts.totals.pictures ? facts.totals.pictures : facts.totals.audioFrames;
        frame = frames > 0 ? facts.durationMs / static_cast<double>(frames) : 0;
    }
    double low = facts.durationMs, high = facts.durationMs, first = -1;
    for (const MetaFacts::Track* track : {&facts.video, &facts.audio}) {
        if (track->tags == 0) continue;
        low = std::min<double>(low, track->lastTime);
        first = first < 0 ? track->firstTime : std::min<double>(first, track->firstTime);
    }
    if (facts.video.tags > 0) {
        const int64_t shown = LastPictureShown(file);
        if (shown >= 0) high = std::max(high, static_cast<double>(shown) + facts.video.spacingMs);
    }
    first = std::max(first, 0.0);
    check.Within("duration", duration,
                 {{low - frame, high + frame}, {low - first - frame, high - first + frame}});
}

// Where the repaired file would be cut, as parts of the ledger named after name: each part
// made and its facts computed, as the run that writes them would.
void PlanCheckedParts(oFlv& file, const std::string& name, RepairLedger& ledger, uint32_t maxGapMs) {
    const std::vector<FilePart> plan = PlanParts(file);
    if (plan.size() < 2) return;
    for (size_t k = 0; k < plan.size(); ++k) {
        RepairPart entry;
        entry.name = k == 0 ? name : PartFileName(name, k + 1);
        std::vector<uint8_t> bytes;
        file.TagBytes(plan[k].from, bytes, entry.offset);
        uint64_t end = file.LoadedIdentity().size;
        if (k + 1 < plan.size()) file.TagBytes(plan[k + 1].from, bytes, end);
        entry.length = end > entry.offset ? end - entry.offset : 0;
        entry.tag = plan[k].from;
        entry.tags = plan[k].to - plan[k].from;
        oRef<oFlv> part = BuildPart(file, plan[k], ledger, maxGapMs);
        part->ReportTo(&file.Status());
        entry.durationMs = ComputeFacts(*part).durationMs;
        entry.why = PartReason(file, plan[k], ledger);
        ledger.parts.push_back(std::move(entry));
    }
}

void Check(const std::string& inFile, std::vector<Disagreement>& disagreements, IProgressDisplay* progress,
           const CheckOptions& options) {
    StatErr status;
    PrepareRunStatus(status, progress);
    oRef<oFlv> file = New<oFlv>();
    oRef<MetaDataObject> meta = New<MetaDataObject>();
    file->ReportTo(&status);
    RepairLedger ownLedger;
    RepairLedger& ledger = options.ledger ? *options.ledger : ownLedger;
    if (options.repair) file->RepairInto(&ledger.entries);
    file->LoadFromFile(inFile);
    if (options.repair) {
        RepairStages(*file, ledger, options.maxGapMs);
    }
    // The file as it is, before the import takes the metadata (and cue) tags out of the list.
    const FileLayout layout = LayoutOf(*file);
    meta->ImportMetaData(*file);
    if (options.repair) {
        LogDroppedMetaData(*meta, *file, ledger);
        const std::string& named = options.partsNamedAfter.empty() ? inFile : options.partsNamedAfter;
        if (options.split) PlanCheckedParts(*file, named, ledger, options.maxGapMs);
    }
    // The stages' entries, then the dropped metadata's, then the parts.
    for (std::string& text : ledger.CheckLines()) disagreements.push_back({"damaged", std::move(text)});
    for (std::string& text : ledger.PartLines()) disagreements.push_back({"part", std::move(text)});
    // A tag cut at a value that does not decode is still compared, as far as it goes.
    if (const std::string problem = ImportProblem(*meta); !problem.empty()) {
        disagreements.push_back({"onMetaData", problem});
        if (meta->Found != MetaDataFound::Cut) return;
    }
    // The facts of the tags the metadata describes: the list as the pipeline computes it.
    const MetaFacts facts = ComputeFacts(*file);
    Checker check(*meta, disagreements);

    check.Number("filesize", static_cast<double>(file->LoadedIdentity().size));
    if (options.strict) {
        // This program's duration, within one frame: the mean time between pictures, or between
        // audio tags without video.
        const double duration = Seconds(facts.durationMs);
        uint64_t frames = facts.totals.pictures;
        if (frames == 0) frames = facts.totals.audioFrames;
        const double frame = frames > 0 ? duration / static_cast<double>(frames) : 0;
        check.Number("duration", duration, std::max(frame, 0.0) + kHalfMillisecond);
        check.Number("lasttimestamp", Seconds(facts.lastTimeStampMs), kHalfMillisecond);
        check.Number("lastkeyframetimestamp", Seconds(facts.lastKeyframeTimeStampMs), kHalfMillisecond);
    } else {
        CheckDuration(check, *file, facts);
    }
    check.Codec("videocodecid", facts.videoCodec, "video");
    check.Codec("audiocodecid", facts.audioCodec, "audio", !options.strict);
    if (facts.width != 0 || facts.height != 0) {
        check.Number("width", facts.width);
        check.Number("height", facts.height);
    }
    if (options.strict) {
        check.Number("videosize", static_cast<double>(layout.videoBytes));
        check.Number("audiosize", static_cast<double>(layout.audioBytes));
        check.Number("datasize", static_cast<double>(layout.dataBytes - SharePaddingBytes(*meta)));
        CheckComputedEntries(check, *meta, facts);
    }
    check.Keyframes(layout, facts, options);
}

}  // namespace

RunResult CheckMetaData(const std::string& inFile, std::vector<Disagreement>& disagreements,
                        IProgressDisplay* progress, const CheckOptions& options) {
    disagreements.clear();
    errno = 0;
    try {
        Check(inFile, disagreements, progress, options);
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
