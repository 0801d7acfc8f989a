// --split: a repaired recording whose codec configuration changes at a reconnect is cut there into
// parts, each a file of its own that plays as the stretch recorded alone would: its own headers of
// both tracks in front, its times from 0, its own metadata and index. Through the engine's run,
// with the files it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/CheckMetaData.h"
#include "engine/InjectMetaData.h"
#include "repair/RepairLedger.h"
#include "support/LinuxOnly.h"
#include "support/ScratchDir.h"
#include "support/SplitRecording.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

void WriteTags(const std::string& path, const std::vector<TagSpec>& tags) {
    const Bytes bytes = FileOf(tags);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RunResult Injected(const std::string& in, const std::string& out, bool repair, bool split,
                   RepairLedger* ledger) {
    InjectOptions options;
    options.entries = EntrySet::Full;
    options.keyframeIndex = true;
    options.report = true;
    options.reportFormat = DocumentFormat::Json;
    options.repair = repair;
    options.split = split;
    options.ledger = ledger;
    options.sync = false;
    return InjectMetaData(in, out, options);
}

bool IsHeader(const TagSpec& t) {
    return t.payload.size() > 1 && (t.type == 9 || t.type == 8) && t.payload.data[1] == 0;
}

// The audio and video frames, without the headers and the script tags.
std::vector<TagSpec> Frames(const std::vector<TagSpec>& tags) {
    std::vector<TagSpec> frames;
    for (const TagSpec& t : tags)
        if (t.type != 18 && !IsHeader(t)) frames.push_back(t);
    return frames;
}

TEST(PartsTest, AChangedConfigurationBeginsAPartThatPlaysAsTheStretchRecordedAlone) {
    const SplitStretch first{.start = 0};
    const auto then = [&](SplitStretch s, const SplitStretch& before) {
        s.start = After(before);
        s.seed = static_cast<uint8_t>(before.seed + 100);
        return s;
    };
    const SplitStretch wide =
        then({.pictures = 8, .width = 1280, .height = 720, .audioHeader = false}, first);
    const SplitStretch rate = then({.pictures = 7, .rate = 48000}, first);
    const SplitStretch wideBoth = then({.pictures = 8, .width = 1280, .height = 720}, first);
    const SplitStretch back = then({.pictures = 6, .audioHeader = false}, wideBoth);
    const struct {
        const char* what;
        std::vector<SplitStretch> stretches;
    } cases[] = {
        {"a new resolution, the sound going on without a header of its own", {first, wide}},
        {"a new sound configuration, the same pictures", {first, rate}},
        {"three parts: the resolution changes and changes back", {first, wideBoth, back}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string in = dir.Path("in.flv");
        WriteTags(in, SplitRecording(c.stretches));

        // The check says where it would cut, and writes nothing.
        std::vector<Disagreement> disagreements;
        RepairLedger checked;
        ASSERT_TRUE(
            CheckMetaData(in, disagreements, nullptr, {.repair = true, .split = true, .ledger = &checked}));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Dir()), fs::directory_iterator()), 1);
        size_t partLines = 0;
        for (const Disagreement& d : disagreements) partLines += d.entry == "part";
        EXPECT_EQ(partLines, c.stretches.size());

        RepairLedger ledger;
        const RunResult run = Injected(in, dir.Path("out.flv"), true, true, &ledger);
        ASSERT_TRUE(run) << run.cause;
        ASSERT_EQ(ledger.parts.size(), c.stretches.size());
        EXPECT_NE(ledger.Summary().find("split into " + std::to_string(c.stretches.size()) + " parts"),
                  std::string::npos)
            << ledger.Summary();
        for (size_t k = 0; k < c.stretches.size(); ++k) {
            SCOPED_TRACE("part " + std::to_string(k + 1));
            const std::string suffix = k == 0 ? "" : ".part" + std::to_string(k + 1);
            const std::string name = dir.Path("out" + suffix + ".flv");
            EXPECT_EQ(ledger.parts[k].name, name);
            EXPECT_EQ(checked.parts[k].name, dir.Path("in" + suffix + ".flv"));
            EXPECT_EQ(checked.parts[k].durationMs, ledger.parts[k].durationMs);

            // The stretch recorded alone, from 0, and what the plain injection makes of it.
            SplitStretch alone = c.stretches[k];
            alone.start = 0;
            alone.videoHeader = alone.audioHeader = true;
            const auto aloneTags = SplitRecording({alone});
            WriteTags(dir.Path("alone.flv"), aloneTags);
            ASSERT_TRUE(Injected(dir.Path("alone.flv"), dir.Path("alone-out.flv"), false, false, nullptr));

            const std::string bytes = ReadAll(name);
            ASSERT_GT(bytes.size(), 13u);
            EXPECT_EQ(bytes[4], 0x05) << "the header's flags: audio and video";
            const auto tags = TagsOf(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            ASSERT_FALSE(tags.empty());
            EXPECT_EQ(tags[0].type, 18);
            // Both tracks' headers of this stretch before its first frame.
            std::vector<TagSpec> headers;
            for (size_t i = 1; i < tags.size() && IsHeader(tags[i]); ++i) headers.push_back(tags[i]);
            auto wanted = std::vector<TagSpec>{AvcSequenceHeader(0, alone.width, alone.height),
                                               AacSequenceHeader(0, alone.rate)};
            for (const TagSpec& h : wanted) EXPECT_EQ(std::count(headers.begin(), headers.end(), h), 1) << h;
            EXPECT_EQ(headers.size(), 2u);
            EXPECT_EQ(Frames(tags), Frames(aloneTags));

            // Its own metadata and index: those of the stretch alone.
            const auto report = nlohmann::json::parse(ReadAll(dir.Path("out" + suffix + ".json")));
            const auto plain = nlohmann::json::parse(ReadAll(dir.Path("alone-out.json")));
            for (const char* entry :
                 {"duration", "width", "height", "framerate", "audiosamplerate", "keyframes"})
                EXPECT_EQ(report[entry], plain[entry]) << entry;
            EXPECT_EQ(report["keyframes"]["times"][0], 0);
            for (const auto& position : report["keyframes"]["filepositions"]) {
                const size_t at = position.get<size_t>();
                ASSERT_LT(at + 11, bytes.size());
                EXPECT_EQ(bytes[at], 9);
                EXPECT_EQ(static_cast<uint8_t>(bytes[at + 11]), 0x17);
            }
            EXPECT_EQ(ledger.parts[k].durationMs,
                      static_cast<int32_t>(report["duration"].get<double>() * 1000 + 0.5));
            EXPECT_EQ(report["repair"].back()["name"], ledger.parts.back().name);

            // Repaired again, as a part is: unchanged, and nothing more to cut or report.
            RepairLedger again;
            ASSERT_TRUE(Injected(name, dir.Path("again.flv"), true, true, &again));
            EXPECT_EQ(WithoutDate(ReadAll(dir.Path("again.flv"))), WithoutDate(bytes));
            EXPECT_TRUE(again.Empty()) << again.Summary();
            EXPECT_FALSE(fs::exists(dir.Path("again.part2.flv")));
        }
        EXPECT_FALSE(fs::exists(dir.Path("out.part" + std::to_string(c.stretches.size() + 1) + ".flv")));
    }
}

TEST(PartsTest, WithoutSplitTheChangedHeaderStaysInPlaceAndIsReported) {
    const SplitStretch first{.start = 0};
    const SplitStretch wide{.start = After(first),
                            .pictures = 8,
                            .width = 1280,
                            .height = 720,
                            .audioHeader = false,
                            .seed = 100};
    ScratchDir dir;
    const auto input = SplitRecording({first, wide});
    WriteTags(dir.Path("in.flv"), input);
    RepairLedger ledger;
    ASSERT_TRUE(Injected(dir.Path("in.flv"), dir.Path("out.flv"), true, false, &ledger));
    EXPECT_TRUE(ledger.parts.empty());
    ASSERT_EQ(ledger.entries.size(), 1u);
    EXPECT_EQ(ledger.entries[0].kind, RepairEntry::Kind::HeaderChanged);
    EXPECT_EQ(ledger.entries[0].why, "video configuration differs from the one before; kept in place");
    const std::string bytes = ReadAll(dir.Path("out.flv"));
    auto tags = TagsOf(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    tags.erase(tags.begin());  // the metadata
    EXPECT_EQ(tags, input);
    const auto report = nlohmann::json::parse(ReadAll(dir.Path("out.json")));
    EXPECT_EQ(report["width"], 640);
    EXPECT_FALSE(fs::exists(dir.Path("out.part2.flv")));
}

// A part that cannot be written fails the run before anything is put in place: a part's name that
// is a symbolic link is refused (a name of the program's own), and the first part is not written
// either.
TEST(PartsTest, APartRefusedLeavesNoPartWritten) {
    ZAVRIN_LINUX_ONLY("symbolic links (Wine makes none)");
    const SplitStretch first{.start = 0};
    const SplitStretch wide{.start = After(first), .pictures = 8, .width = 1280, .height = 720, .seed = 100};
    ScratchDir dir;
    WriteTags(dir.Path("in.flv"), SplitRecording({first, wide}));
    std::ofstream(dir.Path("elsewhere")) << "kept";
    fs::create_symlink(dir.Path("elsewhere"), dir.Path("out.part2.flv"));
    RepairLedger ledger;
    const RunResult run = Injected(dir.Path("in.flv"), dir.Path("out.flv"), true, true, &ledger);
    EXPECT_FALSE(run);
    EXPECT_FALSE(fs::exists(dir.Path("out.flv")));
    EXPECT_FALSE(fs::exists(dir.Path("out.json")));
    EXPECT_EQ(ReadAll(dir.Path("elsewhere")), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Dir()), fs::directory_iterator()), 3);
}

// A file moved over the input between the checks and the renames of an in-place run: the parts
// put in place before the first (and an old part's file they replaced) are taken back, and the
// file moved there stays.
TEST(PartsTest, AFailedCommitTakesBackThePartsPlacedBeforeIt) {
    ZAVRIN_LINUX_ONLY("renaming a file over an input that is open");
    const SplitStretch first{.start = 0};
    const SplitStretch wide{.start = After(first), .pictures = 8, .width = 1280, .height = 720, .seed = 100};
    ScratchDir dir;
    const std::string in = dir.Path("in.flv");
    WriteTags(in, SplitRecording({first, wide}));
    std::ofstream(dir.Path("in.part2.flv")) << "an earlier part";
    SetBeforeRenameHook([&] {
        std::ofstream(dir.Path("b.flv")) << "another file";
        fs::rename(dir.Path("b.flv"), in);
    });
    RepairLedger ledger;
    const RunResult run = Injected(in, in, true, true, &ledger);
    SetBeforeRenameHook(nullptr);
    EXPECT_FALSE(run);
    EXPECT_EQ(run.cause, "File changed while it was read: " + in);
    EXPECT_EQ(ReadAll(in), "another file");
    EXPECT_EQ(ReadAll(dir.Path("in.part2.flv")), "an earlier part");
    EXPECT_FALSE(fs::exists(dir.Path("in.json")));
    EXPECT_FALSE(fs::exists(dir.Path("in.part2.json")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Dir()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace zavrin::test
