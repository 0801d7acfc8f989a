#include "engine/InjectMetaData.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"
#include "core/Exception.h"
#include "core/FloatText.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "engine/KeyframeIndex.h"
#include "engine/MetaDataObject.h"
#include "engine/Paths.h"
#include "engine/XmlReport.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"

namespace zavrin {

namespace {

const char* const kMetaDataCreator = "Korvanel Zavrin 2";

// An AMF string holds at most this many bytes behind its 16-bit length.
constexpr size_t kMaxAmfStringBytes = 65535;

// The file object kept from the last run (see KeepLastFileUntilExit). A plain pointer that is
// never destroyed: released by the next run, or left to the end of the process, where it is still
// reachable (no leak) and costs nothing.
bool g_keepLastFile = false;
oFlv* g_lastFile = nullptr;

void ReleaseLastFile() {
    Release(std::exchange(g_lastFile, nullptr));
}

// The cue tag: an 11-byte header, the string "onLastSecond" (marker, length, 12 bytes) and an
// empty mixed array (marker, count, end marker), plus its previous-tag size.
constexpr uint64_t kCueTagBytes = 11 + 15 + 8 + 4;

void Line(StringList& lines, const char* element, const std::string& text) {
    lines.push_back(std::string("<") + element + ">" + text + "</" + element + ">");
}

void NumberLine(StringList& lines, const char* element, double value) {
    Line(lines, element, NumberToText(value));
}

// The number of an entry when it is an AMF number; nullptr otherwise.
const oAmfNumber* NumberEntry(MetaDataObject& meta, const std::string& name) {
    oAmfData* value = meta.FindValue(name);
    if (!value || value->DataType.Value != oAmfNumber::kDefaultMarker) return nullptr;
    return dynamic_cast<const oAmfNumber*>(value);
}

void SetSeconds(MetaDataObject& meta, StringList& lines, const char* name, double milliseconds) {
    const double seconds = milliseconds / 1000;
    meta.SetNumber(name, false, seconds);
    NumberLine(lines, name, seconds);
}

// A picture dimension: the size decoded from the stream replaces the entry; when the stream gave
// none (keep), an imported non-zero number stays and the report shows it rounded, halves to even.
void SetDimension(MetaDataObject& meta, StringList& lines, const char* name, bool keep, int32_t decoded) {
    double shown = decoded;
    meta.SetNumber(name, keep, decoded);
    if (keep)
        if (const oAmfNumber* entry = NumberEntry(meta, name)) shown = std::nearbyint(entry->Value.Value);
    NumberLine(lines, name, shown);
}

// A data rate is never computed: an imported non-zero number stays, anything else becomes 0.
void SetDataRate(MetaDataObject& meta, StringList& lines, const char* name) {
    meta.SetNumber(name, true, 0);
    const oAmfNumber* entry = NumberEntry(meta, name);
    NumberLine(lines, name, entry ? entry->Value.Value : 0);
}

// Frames a second with one decimal, halves to even; 0 for a stream without duration.
double FrameRate(uint64_t frames, int32_t durationMs) {
    if (durationMs == 0) return 0;
    return std::nearbyint(static_cast<double>(frames * 1000) / durationMs * 10) / 10;
}

void KeyframeLines(StringList& lines, const oAmfArray& filepositions, const oAmfArray& times) {
    const auto numbers = [&lines](const oAmfArray& array, const char* element) {
        for (uint32_t i = 1; i <= array.Items.Count(); ++i) {
            const auto* number = dynamic_cast<const oAmfNumber*>(array.Items.Item(i));
            if (number) Line(lines, element, KeyframeNumberText(number->Value.Value));
        }
    };
    lines.push_back("<keyframes>");
    lines.push_back("<filepositions>");
    numbers(filepositions, "pos");
    lines.push_back("</filepositions>");
    lines.push_back("<times>");
    numbers(times, "time");
    lines.push_back("</times>");
    lines.push_back("</keyframes>");
}

const char* const kInputChanged = "File changed while it was read: ";

std::function<void()>& BeforeCommitHook() {
    static std::function<void()> hook;
    return hook;
}

// Puts the finished files in place, the FLV file last, once the input is known to be as it was
// read: a recording still being written, or a file replaced meanwhile, is left as it is now.
void CommitRun(oFlv& file, const std::string& inFile, SafeFileWriter& flv, SafeFileWriter* report) {
    if (BeforeCommitHook()) BeforeCommitHook()();
    const bool inPlace = flv.TargetAtStart().SameFile(file.LoadedIdentity());
    if (!file.InputUnchanged() || (inPlace && !flv.TargetUnchanged())) throw Exception(kInputChanged + inFile);
    // Both renames or neither: an interruption between them would leave a new report beside the
    // old FLV file.
    CleanupSignalsBlocked together;
    if (report) report->Commit();
    flv.Commit();
}

bool Inject(const std::string& inFile, const std::string& outFile, bool xmlReport, bool lastSecond,
            bool keyframeIndex, const std::string& extraDataText, bool extraDataGiven, const InjectRules& rules) {
    // Refused before anything is read or written: a text the string value would have to cut,
    // and a report that would replace the input or the FLV file just written.
    if (extraDataGiven && extraDataText.size() > kMaxAmfStringBytes) return false;
    const std::string reportFile = ReplaceExtension(outFile, ".xml");
    if (xmlReport && (NamesSameFile(reportFile, inFile) || NamesSameFile(reportFile, outFile))) return false;

    SetBatchMode(true);
    ReleaseLastFile();
    oRef<oFlv> file = New<oFlv>();
    oRef<MetaDataObject> meta = New<MetaDataObject>();
    StringList lines;
    StreamTotals totals;
    std::vector<KeyframeEntry> keyframes;

    // The whole input is read before anything is written, so outFile may name inFile.
    file->LoadFromFile(inFile);
    meta->ImportMetaData(*file);
    // End times, duration, totals and keyframes in one walk over the tags; the list does not
    // change again until the metadata tags are inserted.
    ScanTags(*file, totals, keyframes);

    const int32_t duration = file->GetDuration();
    SetSeconds(*meta, lines, "duration", duration);
    // Tag times are full unsigned 32-bit values (the extended byte included).
    SetSeconds(*meta, lines, "lasttimestamp", file->LastTimeStamp());
    SetSeconds(*meta, lines, "lastkeyframetimestamp", file->LastKeyframeTimeStamp());

    const int64_t videoCodec = file->VideoCodecId();
    if (videoCodec == -1) {
        meta->RemoveValue("videocodecid");
    } else {
        meta->SetNumber("videocodecid", false, static_cast<double>(videoCodec));
        NumberLine(lines, "videocodecid", static_cast<double>(videoCodec));
    }

    const int64_t audioCodec = file->AudioCodecId();
    if (audioCodec == -1) {
        meta->RemoveValue("audiocodecid");  // an imported audiodelay stays as it was
    } else {
        meta->SetNumber("audiocodecid", false, static_cast<double>(audioCodec));
        NumberLine(lines, "audiocodecid", static_cast<double>(audioCodec));
        const int32_t delay = file->AudioDelay();
        if (delay != kNoAudioDelay) SetSeconds(*meta, lines, "audiodelay", delay);
    }

    const bool canSeekToEnd = file->CanSeekToEnd();
    meta->SetBool("canSeekToEnd", canSeekToEnd ? 1 : 0);
    lines.push_back(canSeekToEnd ? "<canSeekToEnd>true</canSeekToEnd>"
                                 : "<canSeekToEnd>false</canSeekToEnd>");

    int32_t width = 0, height = 0;
    file->GetPictureSize(width, height);
    const bool keepSize = width == 0 && height == 0;
    SetDimension(*meta, lines, "width", keepSize, width);
    SetDimension(*meta, lines, "height", keepSize, height);

    SetDataRate(*meta, lines, "videodatarate");
    SetDataRate(*meta, lines, "audiodatarate");

    // Only tags holding a picture are frames: the sequence headers and ends of AVC, HEVC and
    // enhanced streams are not (for the other codecs every video tag is one).
    const double frameRate = FrameRate(totals.pictures, duration);
    meta->SetNumber("framerate", false, frameRate);
    NumberLine(lines, "framerate", frameRate);

    // An imported creation date of another type stays as it is; only a text is reported.
    std::string creationDate = "unknown";
    meta->KeepFirstOnly("creationdate");  // kept as imported: the first copy, which is what is reported
    if (oAmfData* value = meta->FindValue("creationdate")) {
        if (value->DataType.Value == oAmfString::kDefaultMarker)
            if (const auto* text = dynamic_cast<const oAmfString*>(value)) creationDate = text->Value.Value;
    } else {
        meta->SetString("creationdate", creationDate);
    }
    Line(lines, "creationdate", XmlEscapeText(creationDate));

    meta->SetString("metadatacreator", kMetaDataCreator);
    Line(lines, "metadatacreator", kMetaDataCreator);

    // The local clock reading is stored as it is, with the zone's standard bias beside it.
    const Clock& clock = Clock::Current();
    const auto zone = static_cast<int16_t>(clock.Bias());
    meta->SetDate("metadatadate", zone, DateTimeToAmfTime(clock.Now()));
    std::string dateText;
    if (oAmfData* value = meta->FindValue("metadatadate");
        value && value->DataType.Value == oAmfDate::kDefaultMarker)
        dateText = XmlEscapeText(Utf16ToUtf8(value->GetValueText()));
    Line(lines, "metadatadate", dateText);

    if (extraDataGiven) {
        meta->SetString("xtradata", extraDataText);
        Line(lines, "xtradata", XmlEscapeText(extraDataText));
    }

    oAmfArray* filepositions = nullptr;
    oAmfArray* times = nullptr;
    BuildKeyframeIndex(*meta, keyframes, filepositions, times, !keyframeIndex);

    // Entries other tools write about the layout are kept true when present, never created:
    // whether the file has an index, and where its last keyframe tag starts (known once the
    // metadata tag is in place; a number of the right type now, so the tag keeps its size).
    if (meta->FindValue("hasKeyframes")) meta->SetBool("hasKeyframes", keyframeIndex ? 1 : 0);
    const bool locateLastKeyframe = meta->FindValue("lastkeyframelocation") && !keyframes.empty();
    if (locateLastKeyframe) {
        meta->SetNumber("lastkeyframelocation", false, 0);
    } else {
        meta->RemoveValue("lastkeyframelocation");
    }

    // The size entries exist before the tag is measured; from here on only numbers change, so
    // the tag keeps the size measured now.
    for (const char* name : {"filesize", "videosize", "audiosize", "datasize"})
        meta->SetNumber(name, false, 0);
    const uint64_t metaTagBytes = meta->MetaTag->FlvSize();

    meta->SetNumber("videosize", false, static_cast<double>(totals.videoBytes));
    NumberLine(lines, "videosize", static_cast<double>(totals.videoBytes));
    meta->SetNumber("audiosize", false, static_cast<double>(totals.audioBytes));
    NumberLine(lines, "audiosize", static_cast<double>(totals.audioBytes));

    const uint64_t added = metaTagBytes + 4 + (lastSecond ? kCueTagBytes : 0);
    const auto dataSize = static_cast<double>(added + totals.dataBytes);
    const auto fileSize = static_cast<double>(added + totals.totalBytes);
    meta->SetNumber("datasize", false, dataSize);
    NumberLine(lines, "datasize", dataSize);
    meta->SetNumber("filesize", false, fileSize);
    NumberLine(lines, "filesize", fileSize);

    InsertMetaTags(*meta, *file, lastSecond);
    const bool indexed = keyframeIndex && filepositions && times;
    if (indexed || locateLastKeyframe) {
        // One walk measures the tags for both the index and the last keyframe's place.
        const std::vector<uint64_t> positions = KeyframePositions(*file);
        if (indexed) {
            AssignKeyframePositions(positions, *filepositions);
            // Thousands of numbers as text: only for the report.
            if (xmlReport) KeyframeLines(lines, *filepositions, *times);
        }
        if (locateLastKeyframe && !positions.empty())
            meta->SetNumber("lastkeyframelocation", false, static_cast<double>(positions.back()));
    }

    const auto flv = file->SaveToTemporary(outFile, true, rules.outputDerived ? LinkPolicy::Refuse : LinkPolicy::Follow);
    const auto report = xmlReport ? WriteXmlReportTemporary(lines, reportFile) : nullptr;
    CommitRun(*file, inFile, *flv, report.get());
    if (g_keepLastFile) {
        g_lastFile = file.get();
        g_lastFile->AddRef();
    }
    return true;
}

}  // namespace

void KeepLastFileUntilExit(bool keep) {
    g_keepLastFile = keep;
    if (!keep) ReleaseLastFile();
}

void SetBeforeCommitHook(std::function<void()> hook) {
    BeforeCommitHook() = std::move(hook);
}

bool InjectMetaData(const std::string& inFile, const std::string& outFile, bool xmlReport, bool lastSecond,
                    bool keyframeIndex, const std::string& extraDataText, bool extraDataGiven,
                    const InjectRules& rules) {
    try {
        return Inject(inFile, outFile, xmlReport, lastSecond, keyframeIndex, extraDataText, extraDataGiven, rules);
    } catch (...) {
        return false;
    }
}

}  // namespace zavrin
