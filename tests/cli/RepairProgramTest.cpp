// --repair through the built program: the written tags, the summary line, the JSON report's ledger,
// --check's lines and exit code for a table of damages; and exactness where nothing needs repair.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/CliTestSupport.h"
#include "repair/RepairLedger.h"
#include "support/RecordingBuilder.h"
#include "support/RepairDamages.h"
#include "support/ScratchDir.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> BytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string Hex8(uint64_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%.8" PRIX64, offset);
    return text;
}

// The check's text of a ledger entry of the JSON report, after "damaged: ".
std::string CheckText(const nlohmann::json& entry) {
    const std::string what = entry.contains("timeFrom")
                                 ? Milliseconds(entry["timeFrom"].get<int64_t>()) + " -> " +
                                       Milliseconds(entry["timeTo"].get<int64_t>())
                                 : std::to_string(entry["length"].get<uint64_t>()) + " bytes";
    return entry["kind"].get<std::string>() + " at " + Hex8(entry["offset"]) + ", " + what + ": " +
           entry["why"].get<std::string>();
}

void Put(Bytes& b, size_t at, uint32_t v) {
    b.data[at] = static_cast<uint8_t>(v >> 16);
    b.data[at + 1] = static_cast<uint8_t>(v >> 8);
    b.data[at + 2] = static_cast<uint8_t>(v);
}

TEST(RepairProgramTest, DamagesAreRepairedReportedAndChecked) {
    const auto tags = Recording();
    const auto at = Starts(tags);
    const size_t last = tags.size() - 1;
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::set<size_t> lost;
        std::string summary;
        // kind, offset and length of each ledger entry
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> ledger;
    } cases[] = {
        {"size up",
         [&](Bytes& b) { Put(b, at[7] + 1, 0x000FFF); },
         {},
         "1 tag recovered",
         {{"tag-recovered", at[7], at[8] - 4 - at[7]}}},
        {"zero run",
         [&](Bytes& b) {
             std::fill(b.data.begin() + long(at[8] + 20), b.data.begin() + long(at[11] + 3), 0);
         },
         {8, 9, 10, 11},
         "1 damaged region (" + std::to_string(at[12] - at[8]) + " bytes skipped, 4 tags lost)",
         {{"bytes-skipped", at[8], at[12] - at[8]}}},
        {"cut tail",
         [&](Bytes& b) { b.data.resize(at[last] + 30); },
         {last},
         "1 cut tag dropped (30 bytes)",
         {{"tag-cut", at[last], 30}}},
        {"second header",
         [&](Bytes& b) {
             const Bytes again = b;
             b.Append(again);
         },
         {},
         // The same recording twice: after the second header its times restart, and every GOP
         // repeats one written before: all dropped (the sound with them), but the script tag.
         "1 joined header skipped, 3 resent GOPs dropped (24 tags)",
         {{"header-skipped", at[tags.size()], 13},
          {"gop-dropped", at[tags.size()] + at[1], at[11] - at[1] - 40},
          {"gop-dropped", at[tags.size()] + at[11], at[21] - at[11] - 40},
          {"gop-dropped", at[tags.size()] + at[21], at[25] - at[21] - 16}}},
        {"garbage prefix and a size down",
         [&](Bytes& b) {
             Put(b, at[3] + 1, static_cast<uint32_t>(tags[3].payload.size() - 4));
             b.data.insert(b.data.begin(), 40, 0x7E);
         },
         {},
         "1 damaged region (40 bytes skipped, 0 tags lost), 1 tag recovered",
         {{"bytes-skipped", 0, 40}, {"tag-recovered", at[3] + 40, at[4] - 4 - at[3]}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Bytes damaged = FileOf(tags);
        c.damage(damaged);
        dir.Write("in.flv", damaged.data);
        const ProgramRun run =
            RunZavrin({"--repair", "-x", "json", "-o", "out.flv", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "in.flv -> out.flv, out.json\n");
        EXPECT_EQ(run.err, "zavrin: in.flv: repaired: " + c.summary + "\n");

        // The program's own metadata first, then every tag the damage did not touch.
        std::vector<TagSpec> written = TagsOf(BytesOf(ReadWholeFile(dir.Path("out.flv"))));
        ASSERT_FALSE(written.empty());
        written.erase(written.begin());
        std::vector<TagSpec> expected;
        for (size_t i = 0; i < tags.size(); ++i)
            if (!c.lost.count(i)) expected.push_back(tags[i]);
        if (std::string(c.what) == "second header") expected.push_back(tags[0]);
        EXPECT_EQ(written, expected);

        const auto report = nlohmann::json::parse(ReadWholeFile(dir.Path("out.json")));
        ASSERT_TRUE(report.contains("repair"));
        ASSERT_EQ(report["repair"].size(), c.ledger.size());
        std::string checkLines;
        for (size_t i = 0; i < c.ledger.size(); ++i) {
            const auto& [kind, offset, length] = c.ledger[i];
            const auto& entry = report["repair"][i];
            EXPECT_EQ(entry["kind"], kind);
            EXPECT_EQ(entry["offset"], offset);
            EXPECT_EQ(entry["length"], length);
            EXPECT_TRUE(entry.contains("tag") && entry.contains("tagsLost") && entry.contains("why"));
            checkLines += "in.flv: damaged: " + CheckText(entry) + "\n";
        }

        // The check names each change, writes nothing and exits 3; without --repair it refuses or
        // reads the file as before.
        const ProgramRun check = RunZavrin({"--check", "--repair", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(check.exitCode, 3);
        EXPECT_EQ(check.out, checkLines + "in.flv: onMetaData: missing\n");
        EXPECT_EQ(check.err, "");

        // Repaired again: the same file (date apart), nothing to report.
        const ProgramRun again =
            RunZavrin({"--repair", "-x", "json", "-o", "again.flv", "out.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(WithoutDate(ReadWholeFile(dir.Path("again.flv"))),
                  WithoutDate(ReadWholeFile(dir.Path("out.flv"))));
        EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(dir.Path("again.json")))["repair"],
                  nlohmann::json::array());
        // Quiet: no summary.
        const ProgramRun quiet =
            RunZavrin({"--repair", "-q", "-o", "q.flv", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(quiet.exitCode, 0);
        EXPECT_EQ(quiet.out + quiet.err, "");
    }
}

// The table of damages of the reading's test, through the program: the written tags, the JSON
// report's ledger, a summary line exactly when there is a change, and --check's lines.
TEST(RepairProgramTest, TheDamageTableThroughTheProgramAndTheCheck) {
    const auto tags = Recording();
    for (const RepairCase& c : RepairCases(tags)) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Bytes damaged = FileOf(tags);
        c.damage(damaged);
        dir.Write("in.flv", damaged.data);
        const ProgramRun run =
            RunZavrin({"--repair", "-x", "json", "-o", "out.flv", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err.rfind("zavrin: in.flv: repaired: ", 0) == 0,
                  !(c.ledger.empty() && c.timeline.empty()))
            << run.err;
        std::vector<TagSpec> written = TagsOf(BytesOf(ReadWholeFile(dir.Path("out.flv"))));
        ASSERT_FALSE(written.empty());
        written.erase(written.begin());
        std::vector<TagSpec> expected = KeptTags(c, tags);
        if (c.retimed) c.retimed(expected);
        EXPECT_EQ(written, expected);

        const auto ledger = nlohmann::json::parse(ReadWholeFile(dir.Path("out.json")))["repair"];
        std::vector<Entry> entries = c.ledger;
        entries.insert(entries.end(), c.timeline.begin(), c.timeline.end());
        ASSERT_EQ(ledger.size(), entries.size());
        std::string checkLines;
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            EXPECT_EQ(ledger[i]["kind"], RepairKindName(e.kind));
            EXPECT_EQ(ledger[i]["offset"], e.offset);
            EXPECT_EQ(ledger[i]["length"], e.length);
            EXPECT_EQ(ledger[i]["tag"], e.tag);
            EXPECT_EQ(ledger[i]["tagsLost"], e.lost);
            checkLines += "in.flv: damaged: " + CheckText(ledger[i]) + "\n";
        }
        const ProgramRun check = RunZavrin({"--check", "--repair", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(check.exitCode, 3);
        EXPECT_EQ(check.out, checkLines + "in.flv: onMetaData: missing\n");

        // A script reading --json results gets the same ledger, and no summary line beside it.
        const ProgramRun json =
            RunZavrin({"--json", "--repair", "-o", "json.flv", "in.flv"}, InDirectory(dir.Path("")));
        EXPECT_EQ(json.exitCode, 0);
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(nlohmann::json::parse(json.out)["repair"], ledger);
    }
}

// Every file of the test data, which needs no repair, is written by --repair exactly as without it,
// with the same messages; the JSON report only gains an empty ledger.
TEST(RepairProgramTest, FilesThatNeedNoRepairAreWrittenAsThePlainInjectionWritesThem) {
    ScratchDir dir;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(ZAVRIN_TEST_DATA)) {
        if (entry.path().extension() != ".flv") continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        fs::copy_file(entry.path(), dir.Path("in.flv"), fs::copy_options::overwrite_existing);
        const ProgramRun plain =
            RunZavrin({"-k", "-x", "json", "-o", "plain.flv", "in.flv"}, InDirectory(dir.Path("")));
        const ProgramRun repair = RunZavrin({"--repair", "-k", "-x", "json", "-o", "repair.flv", "in.flv"},
                                            InDirectory(dir.Path("")));
        EXPECT_EQ(repair.exitCode, plain.exitCode);
        const auto ledger = nlohmann::ordered_json::parse(ReadWholeFile(dir.Path("repair.json")))["repair"];
        if (ledger.size() == 1 && ledger[0]["kind"] == "start-rebased") {
            // A recording that starts late (the one here hours in) is moved to start at 0, every
            // tag alike, and nothing else changes.
            EXPECT_EQ(repair.err, plain.err + "zavrin: in.flv: repaired: start moved to 0\n");
            const auto from = static_cast<uint32_t>(ledger[0]["timeFrom"].get<int64_t>());
            auto expected = TagsOf(BytesOf(ReadWholeFile(dir.Path("plain.flv"))));
            auto written = TagsOf(BytesOf(ReadWholeFile(dir.Path("repair.flv"))));
            ASSERT_FALSE(expected.empty() || written.empty());
            expected.erase(expected.begin());  // the metadata, of other durations
            written.erase(written.begin());
            for (TagSpec& t : expected) t.time = t.time >= from ? t.time - from : 0;
            EXPECT_EQ(written, expected);
            continue;
        }
        EXPECT_EQ(repair.err, plain.err);
        EXPECT_EQ(WithoutDate(ReadWholeFile(dir.Path("repair.flv"))),
                  WithoutDate(ReadWholeFile(dir.Path("plain.flv"))));
        auto report = nlohmann::ordered_json::parse(ReadWholeFile(dir.Path("repair.json")));
        EXPECT_EQ(report["repair"], nlohmann::json::array());
        report.erase("repair");
        auto plainReport = nlohmann::ordered_json::parse(ReadWholeFile(dir.Path("plain.json")));
        report.erase("metadatadate");
        plainReport.erase("metadatadate");
        EXPECT_EQ(report, plainReport);
    }
    EXPECT_GE(files, 10);
}

// A recording whose times restart at 0 halfway is written exactly as the same recording without the
// restart is by the plain injection: tags, duration, keyframe index and all.
TEST(RepairProgramTest, ARestartedRecordingIsWrittenAsIfItHadNotRestarted) {
    std::vector<TagSpec> restarted = Recording();
    const size_t half = restarted.size();
    auto second = Recording();
    for (TagSpec& t : second) t.payload.data.back() ^= 0x01;  // other pictures and sound: nothing resent
    restarted.insert(restarted.end(), second.begin() + 1, second.end());
    std::vector<TagSpec> continuous = restarted;
    for (size_t i = half; i < continuous.size(); ++i) continuous[i].time += 480;  // 440 ms + one frame
    ScratchDir dir;
    dir.Write("in.flv", FileOf(restarted).data);
    dir.Write("continuous.flv", FileOf(continuous).data);
    const ProgramRun run =
        RunZavrin({"--repair", "-k", "-x", "json", "-o", "out.flv", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "zavrin: in.flv: repaired: 1 time jump closed\n");
    const ProgramRun plain =
        RunZavrin({"-k", "-x", "json", "-o", "plain.flv", "continuous.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(WithoutDate(ReadWholeFile(dir.Path("out.flv"))),
              WithoutDate(ReadWholeFile(dir.Path("plain.flv"))));

    const auto ledger = nlohmann::json::parse(ReadWholeFile(dir.Path("out.json")))["repair"];
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["timeFrom"], 0);
    EXPECT_EQ(ledger[0]["timeTo"], 480);
    EXPECT_EQ(ledger[0]["tag"], half);
    const std::string line =
        "in.flv: damaged: time-jump at " + Hex8(Starts(restarted)[half]) +
        ", 0 ms -> 480 ms: video at 0 ms after 440 ms (440 ms back); continued one frame "
        "interval (40 ms) after 440 ms\n";
    const ProgramRun check = RunZavrin({"--check", "--repair", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(check.exitCode, 3);
    EXPECT_EQ(check.out, line + "in.flv: onMetaData: missing\n");
    // A threshold above the step forward does not hide a restart, which steps back.
    const ProgramRun wide =
        RunZavrin({"--check", "--repair", "--max-gap", "5000", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(wide.out, check.out);
}

// Script tags of a restart: a later onMetaData is dropped and reported, any other moves with the
// timeline.
TEST(RepairProgramTest, ALaterOnMetaDataIsDroppedAndOtherScriptTagsMoveWithTheTimeline) {
    const auto metadata = [](double duration) {
        return TagSpec{
            18, 0,
            Bytes().AmfString("onMetaData").U8(8).U32BE(1).AmfName("duration").AmfNumber(duration).AmfEnd()};
    };
    std::vector<TagSpec> tags = Recording();
    tags[0] = metadata(9);
    const size_t half = tags.size();
    auto second = Recording();
    for (TagSpec& t : second) t.payload.data.back() ^= 0x01;
    tags.push_back(metadata(3));
    tags.insert(tags.end(), second.begin(), second.end());  // its onTextData at 0, then the media
    ScratchDir dir;
    dir.Write("in.flv", FileOf(tags).data);
    const ProgramRun run =
        RunZavrin({"--repair", "-q", "-x", "json", "-o", "out.flv", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(run.exitCode, 0);
    std::vector<TagSpec> written = TagsOf(BytesOf(ReadWholeFile(dir.Path("out.flv"))));
    ASSERT_FALSE(written.empty());
    written.erase(written.begin());  // the program's own metadata
    std::vector<TagSpec> expected(tags.begin() + 1, tags.begin() + long(half));
    for (size_t i = half + 1; i < tags.size(); ++i) {
        expected.push_back(tags[i]);
        expected.back().time += 480;
    }
    EXPECT_EQ(written, expected);
    const auto ledger = nlohmann::json::parse(ReadWholeFile(dir.Path("out.json")))["repair"];
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0]["kind"], "time-jump");
    EXPECT_EQ(ledger[1]["kind"], "metadata-dropped");
    EXPECT_EQ(ledger[1]["offset"], Starts(tags)[half]);
    EXPECT_EQ(ledger[1]["tag"], half - 1);  // among the tags the import left: the first onMetaData is out
    const ProgramRun loud = RunZavrin({"--repair", "-o", "loud.flv", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_NE(loud.err.find("zavrin: in.flv: repaired: 1 time jump closed, 1 later onMetaData tag dropped\n"),
              std::string::npos)
        << loud.err;
    const ProgramRun check = RunZavrin({"--check", "--repair", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(check.exitCode, 3);
    EXPECT_NE(check.out.find("in.flv: damaged: metadata-dropped at " + Hex8(Starts(tags)[half])),
              std::string::npos)
        << check.out;
}

// Two real recordings joined as a recorder that reconnected writes them: the second's header,
// metadata and pictures follow the first's end of sequence, its times from 0 again.
TEST(RepairProgramTest, TwoRecordingsJoinedAfterAReconnectBecomeOneTimeline) {
    const auto read = [](const char* name) {
        return BytesOf(ReadWholeFile(std::string(ZAVRIN_TEST_DATA) + "/" + name));
    };
    const std::vector<uint8_t> first = read("avc_64x36_24fps_novui.flv"),
                               second = read("avc_64x36_25fps_novui.flv");
    std::vector<uint8_t> joined = first;
    joined.insert(joined.end(), second.begin() + 13, second.end());  // its tags after its header
    ScratchDir dir;
    dir.Write("in.flv", joined);
    const ProgramRun run =
        RunZavrin({"--repair", "-k", "-x", "json", "-o", "out.flv", "in.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.err.find("zavrin: in.flv: repaired: 1 time jump closed, 1 end of sequence kept, 1 later "
                           "onMetaData tag dropped\n"),
              std::string::npos)
        << run.err;
    // Each recording's tags but its metadata; the second's 42 ms (the first's frame interval)
    // after the first's last picture at 2,958 ms.
    const auto a = TagsOf(first), b = TagsOf(second);
    std::vector<TagSpec> expected(a.begin() + 1, a.end());
    for (size_t i = 1; i < b.size(); ++i) {
        expected.push_back(b[i]);
        expected.back().time += 3000;
    }
    std::vector<TagSpec> written = TagsOf(BytesOf(ReadWholeFile(dir.Path("out.flv"))));
    ASSERT_FALSE(written.empty());
    written.erase(written.begin());
    EXPECT_EQ(written, expected);
    const auto report = nlohmann::json::parse(ReadWholeFile(dir.Path("out.json")));
    EXPECT_EQ(report["duration"], 5.96);
    // Again: the same file; only the end of sequence, which stays, is found again.
    const ProgramRun again =
        RunZavrin({"--repair", "-k", "-x", "json", "-o", "again.flv", "out.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(WithoutDate(ReadWholeFile(dir.Path("again.flv"))),
              WithoutDate(ReadWholeFile(dir.Path("out.flv"))));
    const auto ledger = nlohmann::json::parse(ReadWholeFile(dir.Path("again.json")))["repair"];
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["kind"], "end-of-sequence");
}

// Several files in worker processes: each summary line comes with its file, in input order.
TEST(RepairProgramTest, WorkersReportEachFilesRepair) {
    ScratchDir dir;
    const auto tags = Recording();
    Bytes cut = FileOf(tags);
    cut.data.resize(cut.size() - 9);
    Bytes whole = FileOf(tags);
    dir.Write("a.flv", cut.data);
    dir.Write("b.flv", whole.data);
    dir.Write("c.flv", cut.data);
    const ProgramRun run =
        RunZavrin({"--repair", "-j", "2", "a.flv", "b.flv", "c.flv"}, InDirectory(dir.Path("")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "a.flv -> a.flv\nb.flv -> b.flv\nc.flv -> c.flv\n");
    const std::string line =
        "repaired: 1 cut tag dropped (" + std::to_string(11 + tags.back().payload.size() - 5) + " bytes)\n";
    EXPECT_EQ(run.err, "zavrin: a.flv: " + line + "zavrin: c.flv: " + line);
}

}  // namespace
}  // namespace zavrin::test
