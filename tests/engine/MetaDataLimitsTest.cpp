// An onMetaData that is not plain: long strings and unsupported values kept byte for byte, a value
// that does not decode ending the metadata there (the entries before it kept), and a tag whose
// values would take more memory than the file's size allows, reported as too large to import.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "amf/uAmfData.h"
#include "core/DecodeContext.h"
#include "engine/CheckMetaData.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/MetaJson.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

using test::AudioVideo;
using test::Bytes;
using test::Event;
using test::Mixed;
using test::ReadWholeFile;
using test::TagList;

// The entries a damaged tag holds before its bad value.
Bytes FirstEntries() {
    return Bytes()
        .AmfName("creationdate")
        .AmfString("2024-05-06 07:08:09")
        .AmfName("copyright")
        .AmfString("(c) A");
}
const char* const kFirstEntries = "creationdate='2024-05-06 07:08:09' copyright='(c) A'";

// An onMetaData payload: the event name, a mixed array of two members and the bytes given.
Bytes MetaDataOf(const Bytes& members) {
    return Event("onMetaData", Bytes().U8(8).U32BE(2).Append(members));
}

class MetaDataLimitsTest : public test::PipelineTest {
  protected:
    static std::vector<std::string> Check(const std::string& file) { return test::CheckLines(file); }
    Json DumpJson(const std::string& file) {
        std::string text;
        EXPECT_TRUE(DumpMetaDataText(file, DocumentFormat::Json, text));
        return Json::parse(text);
    }
    // The script tags of a written file, and whether the walk over its tags ends at its end.
    static size_t ScriptTags(const std::string& file, bool& complete) {
        const test::WrittenFile walk = test::WalkFlv(ReadWholeFile(file));
        complete = walk.complete;
        size_t n = 0;
        for (const test::WrittenTag& tag : walk.tags) n += tag.type == 18;
        return n;
    }
};

// A long string (short or not) and an unsupported value are written back as they came: the
// entries of the input stand unchanged in the output, and a run on the output changes nothing.
TEST_F(MetaDataLimitsTest, LongStringsAndUnsupportedValuesAreKeptByteForByte) {
    const Bytes members = Bytes()
                              .Append(FirstEntries())
                              .AmfName("title")
                              .U8(12)
                              .U32BE(5)
                              .Raw("short")
                              .AmfName("odd")
                              .U8(13)
                              .AmfName("credits")
                              .U8(12)
                              .U32BE(70000)
                              .Fill(70000, 'c');
    const std::string in =
        dir.Write("in.flv", AudioVideo(TagList().Script(0, Event("onMetaData", Mixed(members)))).bytes.str());
    const std::string out = dir.Path("out.flv"), again = dir.Path("again.flv");
    ASSERT_TRUE(InjectMetaData(in, out));
    EXPECT_NE(ReadWholeFile(out).find(members.str()), std::string::npos);
    const std::string kept = std::string(kFirstEntries) + " title=<12> odd=<13> credits=<12>";
    EXPECT_EQ(test::EntriesOf(out).substr(0, kept.size()), kept);
    EXPECT_EQ(Check(out), std::vector<std::string>{});
    // The fixed clock makes even metadatadate the same.
    ASSERT_TRUE(InjectMetaData(out, again));
    EXPECT_TRUE(ReadWholeFile(again) == ReadWholeFile(out));
}

// A value that does not decode ends the metadata there: the entries before it are imported (with a
// warning), dumped, checked and written, the bad tail is not, and the tag written is well-formed.
// A tag of which not even the first entry decodes is still dropped.
TEST_F(MetaDataLimitsTest, AValueThatDoesNotDecodeEndsTheMetadataThere) {
    const Bytes first = FirstEntries();
    // The file ends inside the metadata tag, in the text of its third entry.
    TagList endsInside = AudioVideo();
    endsInside.Script(0, MetaDataOf(Bytes().Append(first).AmfName("notes").AmfString(std::string(300, 'n'))));
    endsInside.bytes.data.resize(endsInside.bytes.size() - 100);
    const struct {
        const char* name;
        TagList file;
        std::string entries;  // imported
        const char* check;    // the check's line about the tag
    } cases[] = {
        {"an unknown marker",
         AudioVideo(TagList().Script(0, MetaDataOf(Bytes().Append(first).AmfName("x").U8(4).AmfEnd()))),
         kFirstEntries, "onMetaData: undecodable after 2 entries"},
        {"a long string running past the payload",
         AudioVideo(TagList().Script(
             0, MetaDataOf(Bytes().Append(first).AmfName("t").U8(12).U32BE(1000).Raw("abc")))),
         kFirstEntries, "onMetaData: undecodable after 2 entries"},
        {"a bad value deep inside an entry: the whole entry goes",
         AudioVideo(TagList().Script(0, MetaDataOf(Bytes()
                                                       .Append(first)
                                                       .AmfName("keyframes")
                                                       .U8(3)
                                                       .AmfName("times")
                                                       .U8(10)
                                                       .U32BE(2)
                                                       .AmfNumber(0)
                                                       .U8(17)))),
         kFirstEntries, "onMetaData: undecodable after 2 entries"},
        {"no end sequence", AudioVideo(TagList().Script(0, MetaDataOf(first))), kFirstEntries,
         "onMetaData: undecodable after 2 entries"},
        {"a bad value after the mixed array",
         AudioVideo(TagList().Script(0, Event("onMetaData", Mixed(first)).U8(4))), kFirstEntries,
         "onMetaData: undecodable after 2 entries"},
        {"the file ends inside the tag", endsInside, kFirstEntries,
         "onMetaData: undecodable after 2 entries"},
        {"one entry before the bad value",
         AudioVideo(TagList().Script(0, MetaDataOf(Bytes().AmfName("a").AmfNumber(1).AmfName("b").U8(4)))),
         "a=1", "onMetaData: undecodable after 1 entry"},
        {"nothing decodes", AudioVideo(TagList().Script(0, MetaDataOf(Bytes().AmfName("a").U8(4)))), "",
         "onMetaData: undecodable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatErr::ResetForTests();
        const std::string in = dir.Write("in.flv", c.file.bytes.str());
        // The import, with the process-wide status object to see its warning.
        auto flv = c.file.Load();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        EXPECT_EQ(test::DescribeEntries(*meta), c.entries);
        const auto& log = StatErr::Instance().Log();
        ASSERT_FALSE(log.empty());
        if (c.entries.empty()) {
            EXPECT_EQ(meta->Found, MetaDataFound::Undecodable);
        } else {
            EXPECT_EQ(meta->Found, MetaDataFound::Cut);
            const uint32_t n = meta->Entries()->Items.Count();
            EXPECT_EQ(log.back().text,
                      "onMetaData event at 00:00:00:000 has a value that cannot be decoded after " +
                          (n == 1 ? std::string("1 entry") : std::to_string(n) + " entries") +
                          "; only those imported.");
        }

        EXPECT_EQ(Check(in).at(0), c.check);
        const Json dump = DumpJson(in);
        EXPECT_EQ(dump.size(), meta->Entries()->Items.Count());
        const std::string out = dir.Path("out.flv");
        const RunResult run = InjectMetaData(in, out);
        ASSERT_TRUE(run);
        // The user is told too, not only the log.
        if (meta->Found == MetaDataFound::Cut) {
            ASSERT_EQ(run.warnings.size(), 1u);
            EXPECT_NE(run.warnings[0].find("cannot be decoded after"), std::string::npos);
        }
        bool complete = false;
        EXPECT_EQ(ScriptTags(out, complete), 1u);
        EXPECT_TRUE(complete);
        const std::string written = test::EntriesOf(out);
        EXPECT_EQ(written.substr(0, c.entries.size()), c.entries);
        if (c.entries.empty()) {
            EXPECT_NE(written.find("creationdate='unknown'"), std::string::npos);
        }
        EXPECT_EQ(Check(out), std::vector<std::string>{});
    }
}

// The first whole tag is taken before one cut at a bad value, wherever they stand.
TEST_F(MetaDataLimitsTest, AWholeTagIsTakenBeforeACutOne) {
    const TagList file =
        AudioVideo(TagList()
                       .Script(0, MetaDataOf(Bytes().Append(FirstEntries()).AmfName("x").U8(4)))
                       .Script(100, Event("onMetaData", Mixed(Bytes().AmfName("late").AmfNumber(2)))));
    auto flv = file.Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    EXPECT_EQ(meta->Found, MetaDataFound::Whole);
    EXPECT_EQ(test::DescribeEntries(*meta), "late=2");
    EXPECT_EQ(test::DescribeTags(*flv), "A K A V A K");
}

// A valid tag whose values need more memory than a file of its size may take is not imported,
// and not carried into the output either (its index would be stale there); the check and the
// import say why. With room for its values, the same tag is imported whole.
TEST_F(MetaDataLimitsTest, ATagTooLargeToImportIsReportedSo) {
    // Enough numbers in the keyframe arrays to take the whole room a file leaves beside itself.
    const uint64_t perKeyframe = 2 * (AmfValueCost(0) - 9);
    const auto n = static_cast<uint32_t>(DecodeBudget::kFileBaseBytes / perKeyframe + 1000);
    Bytes index = Bytes().U8(3).AmfName("filepositions").U8(10).U32BE(n);
    for (uint32_t i = 0; i < n; ++i) index.AmfNumber(13.0 + i);
    index.AmfName("times").U8(10).U32BE(n);
    for (uint32_t i = 0; i < n; ++i) index.AmfNumber(i / 25.0);
    index.AmfEnd();
    const TagList file = AudioVideo(TagList().Script(
        0, Event("onMetaData", Mixed(Bytes().Append(FirstEntries()).AmfName("keyframes").Append(index)))));
    const std::string in = dir.Write("big.flv", file.bytes.str());

    EXPECT_EQ(Check(in), std::vector<std::string>{"onMetaData: too large to import"});
    StatErr::ResetForTests();
    auto flv = file.Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    EXPECT_EQ(meta->Found, MetaDataFound::TooLarge);
    ASSERT_FALSE(StatErr::Instance().Log().empty());
    EXPECT_EQ(StatErr::Instance().Log().back().text,
              "onMetaData event at 00:00:00:000 is too large to import.");

    const std::string out = dir.Path("out.flv");
    const RunResult run = InjectMetaData(in, out);
    ASSERT_TRUE(run);
    EXPECT_EQ(run.warnings, std::vector<std::string>{"onMetaData event at 00:00:00:000 is too large to import."});
    bool complete = false;
    EXPECT_EQ(ScriptTags(out, complete), 1u);
    EXPECT_TRUE(complete);
    EXPECT_LT(std::filesystem::file_size(out), 4096u);

    DecodeBudget room(uint64_t{1} << 32);
    auto roomy = New<oFlv>();
    auto stream = test::StreamOf(file.bytes);
    roomy->ReadFlv(*stream, &room);
    meta->ImportMetaData(*roomy);
    EXPECT_EQ(meta->Found, MetaDataFound::Whole);
    EXPECT_EQ(meta->Entries()->Items.Count(), 3u);
}

// Readers of their own read what was kept of a damaged tag in the written file.
TEST_F(MetaDataLimitsTest, IndependentReadersReadTheKeptEntries) {
    const bool ffprobe = test::HaveProgram("ffprobe"), flvmeta = test::HaveProgram("flvmeta");
    if (!ffprobe && !flvmeta) GTEST_SKIP() << "neither ffprobe nor flvmeta is on PATH";
    // A real clip without metadata, given a damaged onMetaData in front of its tags.
    const std::string clip = ReadWholeFile(std::string(ZAVRIN_TEST_DATA) + "/golden/in_av.flv");
    const Bytes payload = MetaDataOf(Bytes().Append(FirstEntries()).AmfName("x").U8(4));
    Bytes tag = Bytes().FlvTag(18, 0, payload).U32BE(static_cast<uint32_t>(11 + payload.size()));
    const std::string in = dir.Write("in.flv", clip.substr(0, 13) + tag.str() + clip.substr(13));
    const std::string out = dir.Path("out.flv");
    ASSERT_TRUE(InjectMetaData(in, out, {.keyframeIndex = true}));
    if (ffprobe) {
        EXPECT_EQ(test::CommandOutput("ffprobe -v error -i '" + out + "' 2>&1 >/dev/null"), "");
        const std::string tags = test::CommandOutput(
            "ffprobe -v error -show_entries format_tags=creationdate,copyright -of compact '" + out +
            "' 2>&1");
        EXPECT_EQ(tags, "format|tag:creationdate=2024-05-06 07:08:09|tag:copyright=(c) A\n");
    }
    if (flvmeta) {
        EXPECT_EQ(test::CommandOutput("flvmeta --check --level=error '" + out + "' 2>&1; echo status $?"),
                  "0 error(s), 0 warning(s)\nstatus 0\n");
    }
}

}  // namespace
}  // namespace zavrin
