#include "engine/InjectMetaData.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfLongString.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"
#include "core/DecodeContext.h"
#include "core/Exception.h"
#include "core/FloatText.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/ReadLease.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "engine/KeyframeIndex.h"
#include "engine/MetaDataObject.h"
#include "engine/MetaFacts.h"
#include "engine/MetaJson.h"
#include "engine/Paths.h"
#include "engine/SharePadding.h"
#include "engine/TextSink.h"
#include "engine/XmlReport.h"
#include "flv/FlvIoText.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "repair/Parts.h"
#include "repair/RepairLedger.h"
#include "repair/Stages.h"

namespace zavrin {

namespace {

const char* const kMetaDataCreator = "Korvanel Zavrin 2";

// An AMF string holds at most this many bytes behind its 16-bit length.
constexpr size_t kMaxAmfStringBytes = 65535;

// The cue tag: an 11-byte header, the string "onLastSecond" (marker, length, 12 bytes) and an
// empty mixed array (marker, count, end marker), plus its previous-tag size.
constexpr uint64_t kCueTagBytes = 11 + 15 + 8 + 4;

// What applying the facts left behind for the report: the numbers that exist only once the
// metadata tag is measured, and the keyframe arrays filled in.
struct AppliedEntries {
    double dataSize = 0;
    double fileSize = 0;
    oAmfArray* filepositions = nullptr;  // the index, when one was built and positioned
    oAmfArray* times = nullptr;
};

// The number of an entry when it is an AMF number; nullptr otherwise.
const oAmfNumber* NumberEntry(MetaDataObject& meta, const std::string& name) {
    oAmfData* value = meta.FindValue(name);
    if (!value || value->DataType.Value != oAmfNumber::kDefaultMarker) return nullptr;
    return dynamic_cast<const oAmfNumber*>(value);
}

double Seconds(int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000;
}

// ---- 2. Apply: the facts set into the entries, in the order that fixes their places ------------

// The sound's rate, sample size and channels, where the stream tells them; a file without sound
// has none of them (imported ones go, as audiocodecid does).
void SetSoundEntries(MetaDataObject& meta, const MetaFacts& facts) {
    const oFlv::SoundFormat& sound = facts.sound;
    const bool known = facts.audioCodec != -1 && facts.soundFormatKnown;
    if (known && sound.sampleRate > 0) {
        meta.SetNumber("audiosamplerate", false, sound.sampleRate);
    } else {
        meta.RemoveValue("audiosamplerate");
    }
    if (known) {
        meta.SetNumber("audiosamplesize", false, sound.sampleSize);
    } else {
        meta.RemoveValue("audiosamplesize");
    }
    if (known && sound.channels > 0) {
        meta.SetBool("stereo", sound.channels >= 2 ? 1 : 0);
    } else {
        meta.RemoveValue("stereo");
    }
}

// Sets every computed entry, builds the index, inserts the metadata (and cue) tag and fills in the
// positions. Entries are set in this order because a missing entry is appended at the end: the
// order is the layout of the written tag.
AppliedEntries ApplyFacts(MetaDataObject& meta, oFlv& file, const MetaFacts& facts,
                          const InjectOptions& options, uint32_t padBlock) {
    const bool full = options.entries == EntrySet::Full;
    if (full) {
        meta.SetBool("hasMetadata", 1);
        meta.SetBool("hasVideo", facts.videoCodec != -1 ? 1 : 0);
        meta.SetBool("hasAudio", facts.audioCodec != -1 ? 1 : 0);
        // An index of no keyframe (a file without video) seeks nowhere.
        meta.SetBool("hasKeyframes", options.keyframeIndex && !facts.keyframes.empty() ? 1 : 0);
    }
    meta.SetNumber("duration", false, Seconds(facts.durationMs));
    // Tag times are full unsigned 32-bit values (the extended byte included).
    meta.SetNumber("lasttimestamp", false, Seconds(facts.lastTimeStampMs));
    meta.SetNumber("lastkeyframetimestamp", false, Seconds(facts.lastKeyframeTimeStampMs));

    if (facts.videoCodec == -1) {
        meta.RemoveValue("videocodecid");
    } else {
        meta.SetNumber("videocodecid", false, static_cast<double>(facts.videoCodec));
    }
    if (facts.audioCodec == -1) {
        meta.RemoveValue("audiocodecid");  // an imported audiodelay stays as it was
    } else {
        meta.SetNumber("audiocodecid", false, static_cast<double>(facts.audioCodec));
        if (facts.audioDelayMs != kNoAudioDelay)
            meta.SetNumber("audiodelay", false, Seconds(facts.audioDelayMs));
    }
    meta.SetBool("canSeekToEnd", facts.canSeekToEnd ? 1 : 0);

    // The size decoded from the stream replaces the entry; when the stream gave none, an imported
    // non-zero number stays.
    const bool keepSize = facts.width == 0 && facts.height == 0;
    meta.SetNumber("width", keepSize, facts.width);
    meta.SetNumber("height", keepSize, facts.height);
    if (full) {
        meta.SetNumber("videodatarate", false, facts.video.DataRate());
        meta.SetNumber("audiodatarate", false, facts.audio.DataRate());
        meta.SetNumber("framerate", false, facts.streamFrameRate);
        SetSoundEntries(meta, facts);
    } else {
        // Not computed: an imported non-zero number stays, anything else becomes 0.
        meta.SetNumber("videodatarate", true, 0);
        meta.SetNumber("audiodatarate", true, 0);
        meta.SetNumber("framerate", false, facts.frameRate);
    }

    // An imported creation date is kept as imported, the first copy only (of whatever type).
    meta.KeepFirstOnly("creationdate");
    if (!meta.FindValue("creationdate")) meta.SetString("creationdate", "unknown");
    meta.SetString("metadatacreator", kMetaDataCreator);
    // The local clock reading is stored as it is, with the zone's standard bias beside it.
    const Clock& clock = Clock::Current();
    meta.SetDate("metadatadate", static_cast<int16_t>(clock.Bias()), DateTimeToAmfTime(clock.Now()));
    if (options.extraData) meta.SetString("xtradata", *options.extraData);

    AppliedEntries applied;
    oAmfArray* filepositions = nullptr;
    oAmfArray* times = nullptr;
    BuildKeyframeIndex(meta, facts.keyframes, filepositions, times, !options.keyframeIndex, full);

    // Entries other tools write about the layout are kept true when present (the full set
    // creates them): whether the file has an index, and where its last keyframe tag starts (known
    // once the metadata tag is in place; a number of the right type now, so the tag keeps its size).
    if (!full && meta.FindValue("hasKeyframes")) meta.SetBool("hasKeyframes", options.keyframeIndex ? 1 : 0);
    const bool locateLastKeyframe = !facts.keyframes.empty() && (meta.FindValue("lastkeyframelocation") ||
                                                                 (full && options.keyframeIndex));
    if (locateLastKeyframe) {
        meta.SetNumber("lastkeyframelocation", false, 0);
    } else {
        meta.RemoveValue("lastkeyframelocation");
    }

    // The size entries exist before the tag is measured; from here on only numbers change, so
    // the tag keeps the size measured now.
    for (const char* name : {"filesize", "videosize", "audiosize", "datasize"})
        meta.SetNumber(name, false, 0);
    const uint64_t padding = PadMetaTag(meta, file, padBlock);
    const uint64_t metaTagBytes = meta.MetaTag->FlvSize();
    const uint64_t added = metaTagBytes + 4 + (options.lastSecond ? kCueTagBytes : 0);
    applied.dataSize = static_cast<double>(added - padding + facts.totals.dataBytes);
    applied.fileSize = static_cast<double>(added + facts.totals.totalBytes);
    meta.SetNumber("videosize", false, static_cast<double>(facts.totals.videoBytes));
    meta.SetNumber("audiosize", false, static_cast<double>(facts.totals.audioBytes));
    meta.SetNumber("datasize", false, applied.dataSize);
    meta.SetNumber("filesize", false, applied.fileSize);

    InsertMetaTags(meta, file, options.lastSecond);
    const bool indexed = options.keyframeIndex && filepositions && times;
    if (indexed || locateLastKeyframe) {
        // One walk measures the tags for both the index and the last keyframe's place.
        const std::vector<uint64_t> positions = KeyframePositions(file);
        if (indexed) {
            AssignKeyframePositions(positions, *filepositions);
            applied.filepositions = filepositions;
            applied.times = times;
        }
        if (locateLastKeyframe && !positions.empty())
            meta.SetNumber("lastkeyframelocation", false, static_cast<double>(positions.back()));
    }
    return applied;
}

// ---- 3. Report: built from what was set ---------------------------------------------------------

void Line(StringList& lines, const char* element, const std::string& text) {
    lines.push_back(std::string("<") + element + ">" + text + "</" + element + ">");
}

void NumberLine(StringList& lines, const char* element, double value) {
    Line(lines, element, NumberToText(value));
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

// The entries of the legacy report, in its order (the XML report stays that, whatever the set).
std::vector<const char*> ClassicReportedNames(const MetaFacts& facts, const InjectOptions& options,
                                              const AppliedEntries& applied) {
    std::vector<const char*> names = {"duration", "lasttimestamp", "lastkeyframetimestamp"};
    if (facts.videoCodec != -1) names.push_back("videocodecid");
    if (facts.audioCodec != -1) {
        names.push_back("audiocodecid");
        if (facts.audioDelayMs != kNoAudioDelay) names.push_back("audiodelay");
    }
    for (const char* name : {"canSeekToEnd", "width", "height", "videodatarate", "audiodatarate", "framerate",
                             "creationdate", "metadatacreator", "metadatadate"})
        names.push_back(name);
    if (options.extraData) names.push_back("xtradata");
    for (const char* name : {"videosize", "audiosize", "datasize", "filesize"}) names.push_back(name);
    if (applied.filepositions) names.push_back("keyframes");
    return names;
}

// The entries the run wrote, in the order of the legacy report; the full set adds its own after
// the entries they stand beside in a new file.
std::vector<const char*> ReportedNames(const MetaFacts& facts, const InjectOptions& options,
                                       const AppliedEntries& applied) {
    std::vector<const char*> classic = ClassicReportedNames(facts, options, applied);
    if (options.entries != EntrySet::Full) return classic;
    std::vector<const char*> names = {"hasMetadata", "hasVideo", "hasAudio", "hasKeyframes"};
    for (const char* name : classic) {
        names.push_back(name);
        const std::string entry = name;
        if (entry == "framerate") {
            for (const char* sound : {"audiosamplerate", "audiosamplesize", "stereo"}) names.push_back(sound);
        } else if (entry == "keyframes") {
            names.push_back("lastkeyframelocation");
        }
    }
    return names;
}

// The lines of the XML report: one element per value set, in the order the values were set.
StringList XmlReportLines(MetaDataObject& meta, const MetaFacts& facts, const InjectOptions& options,
                          const AppliedEntries& applied) {
    StringList lines;
    for (const char* name : ClassicReportedNames(facts, options, applied)) {
        const std::string entry = name;
        if (entry == "duration") {
            NumberLine(lines, name, Seconds(facts.durationMs));
        } else if (entry == "lasttimestamp") {
            NumberLine(lines, name, Seconds(facts.lastTimeStampMs));
        } else if (entry == "lastkeyframetimestamp") {
            NumberLine(lines, name, Seconds(facts.lastKeyframeTimeStampMs));
        } else if (entry == "videocodecid") {
            NumberLine(lines, name, static_cast<double>(facts.videoCodec));
        } else if (entry == "audiocodecid") {
            NumberLine(lines, name, static_cast<double>(facts.audioCodec));
        } else if (entry == "audiodelay") {
            NumberLine(lines, name, Seconds(facts.audioDelayMs));
        } else if (entry == "canSeekToEnd") {
            lines.push_back(facts.canSeekToEnd ? "<canSeekToEnd>true</canSeekToEnd>"
                                               : "<canSeekToEnd>false</canSeekToEnd>");
        } else if (entry == "width" || entry == "height") {
            // A kept imported number is shown rounded, halves to even.
            double shown = entry == "width" ? facts.width : facts.height;
            if (facts.width == 0 && facts.height == 0)
                if (const oAmfNumber* number = NumberEntry(meta, entry))
                    shown = std::nearbyint(number->Value.Value);
            NumberLine(lines, name, shown);
        } else if (entry == "videodatarate" || entry == "audiodatarate") {
            const oAmfNumber* number = NumberEntry(meta, entry);
            NumberLine(lines, name, number ? number->Value.Value : 0);
        } else if (entry == "framerate") {
            NumberLine(lines, name,
                       options.entries == EntrySet::Full ? facts.streamFrameRate : facts.frameRate);
        } else if (entry == "creationdate") {
            // An imported creation date of another type stays as it is; only a text is reported.
            std::string text = "unknown";
            if (oAmfData* value = meta.FindValue(entry);
                value && value->DataType.Value == oAmfString::kDefaultMarker)
                if (const auto* string = dynamic_cast<const oAmfString*>(value)) text = string->Value.Value;
            if (const auto* string = dynamic_cast<const oAmfLongString*>(meta.FindValue(entry)))
                text = string->Value.Value;
            Line(lines, name, XmlEscapeText(text));
        } else if (entry == "metadatacreator") {
            Line(lines, name, kMetaDataCreator);
        } else if (entry == "metadatadate") {
            std::string text;
            if (oAmfData* value = meta.FindValue(entry);
                value && value->DataType.Value == oAmfDate::kDefaultMarker)
                text = XmlEscapeText(Utf16ToUtf8(value->GetValueText()));
            Line(lines, name, text);
        } else if (entry == "xtradata") {
            Line(lines, name, XmlEscapeText(*options.extraData));
        } else if (entry == "videosize") {
            NumberLine(lines, name, static_cast<double>(facts.totals.videoBytes));
        } else if (entry == "audiosize") {
            NumberLine(lines, name, static_cast<double>(facts.totals.audioBytes));
        } else if (entry == "datasize") {
            NumberLine(lines, name, applied.dataSize);
        } else if (entry == "filesize") {
            NumberLine(lines, name, applied.fileSize);
        } else if (entry == "keyframes") {
            // Thousands of numbers as text: only for the report.
            KeyframeLines(lines, *applied.filepositions, *applied.times);
        }
    }
    return lines;
}

// The JSON report: the same entries, in the same order, as they stand in the written metadata,
// written into the report's temporary. Its text is bounded as the dump's is, by a budget of the
// input's size.
void WriteJsonReport(TextSink& sink, MetaDataObject& meta, const MetaFacts& facts,
                     const InjectOptions& options, const AppliedEntries& applied, uint64_t inputBytes,
                     const RepairLedger* ledger) {
    DecodeBudget budget(DecodeBudget::ForFile(inputBytes));
    WriteJsonDocument(sink, budget, [&](JsonWriter& out) {
        out.BeginObject();
        for (const char* name : ReportedNames(facts, options, applied))
            if (oAmfData* value = meta.FindValue(name)) {
                out.Key(JsonKey(name));
                WriteAmfJson(*value, out);
            }
        // A repaired run's whole ledger, after the entries (empty when there was nothing to repair).
        if (ledger) {
            out.Key("repair");
            out.Value(ledger->ToJson());
        }
        out.EndObject();
    });
}

// ---- The run ------------------------------------------------------------------------------------

const char* const kInputChanged = "File changed while it was read: ";

std::function<void()>& BeforeCommitHook() {
    static std::function<void()> hook;
    return hook;
}

// A writer for one of the run's outputs: in the directory the caller holds, when it holds one.
std::unique_ptr<SafeFileWriter> OutputWriter(const std::string& name, LinkPolicy links,
                                             const InjectOptions& options) {
    std::unique_ptr<SafeFileWriter> writer;
    if (options.outputDirectory) {
        const size_t slash = name.find_last_of(kPathSeparators);
        const bool made = options.outputDirectory->Complete();
        writer = std::make_unique<SafeFileWriter>(made ? options.outputDirectory->Fd() : -1,
                                                  slash == std::string::npos ? name : name.substr(slash + 1),
                                                  name, true, options.dryRun);
    } else {
        writer = std::make_unique<SafeFileWriter>(name, true, links, options.dryRun);
    }
    if (!options.sync) writer->SkipSync();
    return writer;
}

std::function<void(uint64_t)>& ReservedHook() {
    static std::function<void(uint64_t)> hook;
    return hook;
}

std::function<void()>& BeforeRenameHook() {
    static std::function<void()> hook;
    return hook;
}

// The output's temporary, made before the input is read, and given its pages on another core
// while the reading goes on. Where the output lives in memory, the copy of the input's tags that
// fills it costs a fifth less when its pages are there already, and the reading is what the
// other core would otherwise wait for. Worth a thread only for a large input, and only once its
// first megabyte has been read in step: nothing is spent on an input that is no FLV file. When
// the temporary cannot be made now, the save makes it later and reports why, as it always did.
class EarlyOutput {
  public:
    static constexpr uint64_t kMinInputBytes = 32u << 20;
    // What the output holds beyond the input's bytes: the metadata tag and its index (18 bytes a
    // keyframe). Pages the writing needs past the reservation are allocated as it writes.
    static constexpr uint64_t kMetaDataRoom = 1u << 20;

    EarlyOutput(const std::string& inFile, const std::string& outFile, LinkPolicy links,
                const InjectOptions& options, oFlv& file)
        : m_file(file) {
        if (options.dryRun) return;  // nothing to make early, nor to give pages to
        const FileFacts input = FactsOfName(inFile);
        if (!input.regular || input.size < kMinInputBytes) return;
        try {
            m_writer = OutputWriter(outFile, links, options);
        } catch (const std::exception&) {
            return;
        }
        // Never more than the input occupies: a sparse file claims gigabytes it does not hold.
        const uint64_t bytes = std::min(input.size, input.occupied) + kMetaDataRoom;
        file.WhenReadInStep([this, bytes] { StartReserving(bytes); });
    }
    ~EarlyOutput() {
        Join();
        if (m_writer) Reported();
    }
    EarlyOutput(const EarlyOutput&) = delete;
    EarlyOutput& operator=(const EarlyOutput&) = delete;

    // The temporary once its pages are given (nullptr when none was made).
    std::unique_ptr<SafeFileWriter> Take() {
        Join();
        if (m_writer) Reported();
        return std::move(m_writer);
    }

  private:
    void StartReserving(uint64_t bytes) {
        // The thread takes no signal: the cleanup handlers run on the thread that reads.
        try {
            m_thread = StartThreadWithoutSignals([writer = m_writer.get(), bytes] { writer->Reserve(bytes); });
        } catch (const std::exception&) {
        }
    }
    void Join() {
        m_file.WhenReadInStep(nullptr);
        if (m_thread.joinable()) m_thread.join();
    }
    void Reported() {
        if (ReservedHook()) ReservedHook()(m_writer->Occupied());
    }

    oFlv& m_file;
    std::unique_ptr<SafeFileWriter> m_writer;
    std::thread m_thread;
};

// The block size the metadata tag is padded to (0: none) for the output's writer.
// inputBytes: the size of the input the output is written from (of a part: the part's own bytes,
// as a run on that part would find).
uint32_t PaddingBlock(SafeFileWriter& writer, oFlv& file, ShareBlocks share, uint64_t inputBytes) {
    const TMemoryMappedFile* input = file.Tags.Source();
    if (share == ShareBlocks::Never || !input || input->fileHandle < 0) return 0;
    const bool large = inputBytes >= kShareBlocksMinInput;
    // Only tried where it may be used: a small input is left as it would be without sharing.
    const uint32_t shared =
        large || share == ShareBlocks::Always ? writer.ShareBlocksWith(input->fileHandle) : 0;
    if (share == ShareBlocks::Auto) return shared;
    return shared ? shared : writer.BlockSize();
}

// Puts the finished files in place, the FLV file last, once the input is known to be as it was
// read: a recording still being written, or a file replaced meanwhile, is left as it is now.
// placed: the files put in place before the FLV file (the reports, the other parts of a file cut
// into parts), each taken back when a later one fails.
void CommitRun(oFlv& file, const std::string& inFile, SafeFileWriter& flv,
               const std::vector<SafeFileWriter*>& placed, bool inPlace, const HeldDirectory* directory,
               const ReadLease& lease, bool dryRun) {
    if (BeforeCommitHook()) BeforeCommitHook()();
    const auto beingWritten = [&] { return lease.Held() && !lease.Intact(); };
    if (beingWritten()) throw Exception(kFlvInputBeingWritten + inFile);
    if (!file.InputUnchanged()) throw Exception(kInputChanged + inFile);
    // In place, the file the FLV commit takes from the name must be the input as it was read, and
    // still leased when it goes: another run's output or a file moved there meanwhile is put back,
    // also one that came before this run's writer was made.
    if (std::string moved; directory && !directory->Unmoved(moved)) throw Exception(moved);
    if (dryRun) return;
    const auto inputAsRead = [&](const FileIdentity& replaced) {
        if (beingWritten()) return kFlvInputBeingWritten + inFile;
        return replaced.SameFileUnchanged(file.LoadedIdentity()) ? std::string() : kInputChanged + inFile;
    };
    // All files or none: an interruption between them would leave a new report beside the old
    // FLV file, and so would a failed FLV commit if the report were not taken back.
    CleanupSignalsBlocked together;
    if (BeforeRenameHook()) BeforeRenameHook()();
    size_t done = 0;
    try {
        for (; done < placed.size(); ++done) placed[done]->Place();
        flv.Commit(inPlace ? SafeFileWriter::ReplacedCheck(inputAsRead) : SafeFileWriter::ReplacedCheck());
    } catch (...) {
        while (done > 0) placed[--done]->TakeBack();
        throw;
    }
    for (SafeFileWriter* writer : placed) writer->Settle();
}

// One FLV file of a run (its output, or a part of it) complete in its temporary, and what its
// report is made from.
struct WrittenFlv {
    std::string name;
    oRef<MetaDataObject> meta;
    MetaFacts facts;
    AppliedEntries applied;
    std::unique_ptr<SafeFileWriter> flv;
};

// The facts of the file's list, set into meta's entries, and the file written into a temporary
// for name: the writer made gives, when it gives one, the temporary made early.
WrittenFlv WriteFlvFile(oFlv& file, oRef<MetaDataObject> meta, const std::string& name, LinkPolicy links,
                        const InjectOptions& options,
                        const std::function<std::unique_ptr<SafeFileWriter>()>& made,
                        std::optional<uint64_t> inputBytes) {
    WrittenFlv out;
    out.name = name;
    out.meta = std::move(meta);
    // 1. The facts, computed once; the list does not change again until the metadata tags are
    // inserted. 2. Set into the entries. 3. The report, from what was set.
    out.facts = ComputeFacts(file);
    // The output's writer first: whether its file system shares blocks with the input decides
    // the padding of the metadata tag.
    std::unique_ptr<SafeFileWriter> writer = made ? made() : nullptr;
    if (!writer) writer = OutputWriter(name, links, options);
    const uint32_t block =
        PaddingBlock(*writer, file, options.shareBlocks, inputBytes.value_or(out.facts.totals.totalBytes));
    out.applied = ApplyFacts(*out.meta, file, out.facts, options, block);
    out.flv = file.SaveToTemporary(name, true, links, std::move(writer));
    return out;
}

// The report of a file written, complete in its temporary.
std::unique_ptr<SafeFileWriter> WriteReport(WrittenFlv& written, const std::string& reportFile,
                                            const InjectOptions& options, uint64_t inputBytes,
                                            const RepairLedger* ledger) {
    std::unique_ptr<SafeFileWriter> report = OutputWriter(reportFile, LinkPolicy::Refuse, options);
    if (options.reportFormat == DocumentFormat::Json) {
        FileWriterSink sink(*report);
        WriteJsonReport(sink, *written.meta, written.facts, options, written.applied, inputBytes, ledger);
    } else {
        const std::string text =
            XmlDocumentText(XmlReportLines(*written.meta, written.facts, options, written.applied));
        report->Write(text.data(), text.size());
    }
    report->Finish();
    return report;
}

// The entries written, as the JSON report holds them (InjectOptions::writtenEntries).
std::string WrittenEntries(WrittenFlv& written, const InjectOptions& options, uint64_t inputBytes) {
    StringSink sink;
    WriteJsonReport(sink, *written.meta, written.facts, options, written.applied, inputBytes, nullptr);
    return sink.Take();
}

// Refused before anything is written: a report that would replace the input or the FLV file.
std::string ReportClash(const std::string& reportFile, const std::string& inFile,
                        const std::string& outFile) {
    if (NamesSameFile(reportFile, inFile) || NamesSameFile(reportFile, outFile))
        return "The report " + reportFile + " would replace the input or the output file.";
    return {};
}

// The parts of a file cut at its configuration changes, each complete in its temporary: the
// first under outFile, the others beside it (PartFileName). Each part is a file object of its own
// made from the file, written and let go before the next is made; its metadata is imported from
// the file's (the entries it held that this program does not compute stay), then computed from
// the part. The parts are entries of the ledger.
void WriteParts(oFlv& file, oRef<MetaDataObject> meta, const std::vector<FilePart>& plan,
                const std::string& inFile, const std::string& outFile, LinkPolicy links,
                const InjectOptions& options, const std::function<std::unique_ptr<SafeFileWriter>()>& early,
                StatErr& status, RepairLedger& ledger, std::vector<WrittenFlv>& written) {
    // The metadata as imported, before the first part's facts are set into it.
    koStream imported;
    meta->MetaTag->WriteFlv(imported, status);
    for (size_t k = 0; k < plan.size(); ++k) {
        const std::string name = k == 0 ? outFile : PartFileName(outFile, k + 1);
        if (k > 0 && NamesSameFile(name, inFile))
            throw Exception("The part " + name + " would replace the input.");
        if (options.report) {
            const std::string clash = ReportClash(ReportFileName(name, options.reportFormat), inFile, name);
            if (!clash.empty()) throw Exception(clash);
        }
        oRef<oFlv> part = BuildPart(file, plan[k], ledger, options.maxGapMs);
        part->ReportTo(&status);
        oRef<MetaDataObject> partMeta = meta;
        if (k > 0) {
            oFlvTag* tag = CreateFlvTag(kFlvScriptData);
            if (!tag) throw Exception("Out of memory");
            try {
                const auto stream =
                    koStream::CreateOnMemory(imported.Data(), static_cast<int32_t>(imported.Size()));
                tag->ReadFlv(*stream);
            } catch (...) {
                Release(tag);
                throw;
            }
            part->Tags.Insert(1, tag);
            partMeta = New<MetaDataObject>();
            partMeta->ImportMetaData(*part);
        }
        written.push_back(WriteFlvFile(*part, partMeta, name, k == 0 ? links : LinkPolicy::Refuse, options,
                                       k == 0 ? early : nullptr, std::nullopt));
        RepairPart entry;
        entry.name = name;
        std::vector<uint8_t> bytes;
        file.TagBytes(plan[k].from, bytes, entry.offset);
        entry.length = static_cast<uint64_t>(written.back().applied.fileSize);
        entry.tag = plan[k].from;
        entry.tags = plan[k].to - plan[k].from;
        entry.durationMs = written.back().facts.durationMs;
        entry.why = PartReason(file, plan[k], ledger);
        ledger.parts.push_back(std::move(entry));
    }
}

RunResult Inject(const std::string& inFile, const std::string& outFile, const InjectOptions& options) {
    // Refused before anything is read or written: a text the string value would have to cut,
    // and a report that would replace the input or the FLV file just written.
    if (options.extraData && options.extraData->size() > kMaxAmfStringBytes)
        return RunResult::Failure("The extra text is " + std::to_string(options.extraData->size()) +
                                  " bytes; a metadata string holds at most 65535.");
    if (options.report) {
        const std::string clash = ReportClash(ReportFileName(outFile, options.reportFormat), inFile, outFile);
        if (!clash.empty()) return RunResult::Failure(clash);
    }

    StatErr status;
    PrepareRunStatus(status, options.progress);
    if (options.keepFile) ReleaseKeptFile(*options.keepFile);
    oRef<oFlv> file = New<oFlv>();
    oRef<MetaDataObject> meta = New<MetaDataObject>();
    file->ReportTo(&status);

    const LinkPolicy links = options.outputDerived ? LinkPolicy::Refuse : LinkPolicy::Follow;
    EarlyOutput early(inFile, outFile, links, options, *file);
    RepairLedger ownLedger;
    RepairLedger* ledger = options.repair ? (options.ledger ? options.ledger : &ownLedger) : nullptr;
    if (ledger) file->RepairInto(&ledger->entries);
    // The whole input is read before anything is written, so outFile may name inFile. An input
    // that is to be replaced is leased until then: a file open for writing is not replaced.
    // Whether the run replaces its input is decided once, before the reading: what the name leads
    // to later may be another run's output.
    const bool inPlace = NamesSameFile(outFile, inFile);
    ReadLease lease;
    file->LoadFromFile(inFile, oFlv::kReadWindow, nullptr, inPlace ? &lease : nullptr);
    if (ledger) {
        RepairStages(*file, *ledger, options.maxGapMs);
    }
    meta->ImportMetaData(*file);
    if (ledger) LogDroppedMetaData(*meta, *file, *ledger);
    const uint64_t inputBytes = file->LoadedIdentity().size;
    std::vector<FilePart> plan;
    if (ledger && options.split) plan = PlanParts(*file);
    std::vector<WrittenFlv> written;
    const auto takeEarly = [&] { return early.Take(); };
    if (plan.size() > 1) {
        WriteParts(*file, meta, plan, inFile, outFile, links, options, takeEarly, status, *ledger, written);
    } else {
        written.push_back(WriteFlvFile(*file, meta, outFile, links, options, takeEarly, inputBytes));
    }
    std::vector<std::unique_ptr<SafeFileWriter>> reports;
    if (options.report)
        for (WrittenFlv& one : written)
            reports.push_back(WriteReport(one, ReportFileName(one.name, options.reportFormat), options,
                                          inputBytes, ledger));
    std::string entries;
    if (options.writtenEntries) entries = WrittenEntries(written.front(), options, inputBytes);
    std::vector<SafeFileWriter*> placed;
    for (const auto& report : reports) placed.push_back(report.get());
    for (size_t k = 1; k < written.size(); ++k) placed.push_back(written[k].flv.get());
    CommitRun(*file, inFile, *written.front().flv, placed, inPlace, options.outputDirectory, lease,
              options.dryRun);
    if (options.writtenEntries) *options.writtenEntries = std::move(entries);
    if (options.keepFile) {
        file->ReportTo(nullptr);  // the run's status object ends with the run
        options.keepFile->file = file.get();
        options.keepFile->file->AddRef();
    }
    RunResult result = RunResult::Success();
    result.warnings = meta->Warnings;
    for (const WrittenFlv& one : written)
        result.warnings.insert(result.warnings.end(), one.flv->Warnings().begin(), one.flv->Warnings().end());
    for (const auto& report : reports)
        result.warnings.insert(result.warnings.end(), report->Warnings().begin(), report->Warnings().end());
    return result;
}

}  // namespace

void ReleaseKeptFile(KeptFile& kept) {
    Release(std::exchange(kept.file, nullptr));
}

std::string ReportFileName(const std::string& outFile, DocumentFormat format) {
    return ReplaceExtension(outFile, format == DocumentFormat::Json ? ".json" : ".xml");
}

void SetBeforeCommitHook(std::function<void()> hook) {
    BeforeCommitHook() = std::move(hook);
}

void SetReservedHook(std::function<void(uint64_t)> hook) {
    ReservedHook() = std::move(hook);
}

void SetBeforeRenameHook(std::function<void()> hook) {
    BeforeRenameHook() = std::move(hook);
}

RunResult InjectMetaData(const std::string& inFile, const std::string& outFile,
                         const InjectOptions& options) {
    errno = 0;
    try {
        return Inject(inFile, outFile, options);
    } catch (const std::exception& e) {
        const int savedErrno = errno;
        return RunResult::Failure(FailureCause(e, inFile, savedErrno));
    } catch (...) {
        return RunResult::Failure(kUnknownFailure);
    }
}

}  // namespace zavrin
