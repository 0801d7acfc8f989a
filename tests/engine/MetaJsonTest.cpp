// The JSON form of the metadata: the mapping of every AMF type, numbers that read back to the
// same double, dates in ISO 8601, duplicates kept, and text that does not depend on the locale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/MetaJson.h"
#include "engine/PipelineTestSupport.h"
#include "engine/RichMetadata.h"
#include "engine/TextSink.h"

namespace zavrin {
namespace {

using test::ReadWholeFile;

class MetaJsonTest : public test::PipelineTest {
  protected:
    // A failed run is reported with its cause, but the text is returned all the same, so the
    // caller's comparison goes on and fails too.
    std::string Dump(const std::string& file, DocumentFormat format) {
        std::string text;
        const RunResult result = DumpMetaDataText(file, format, text);
        EXPECT_TRUE(result) << result.cause;
        return text;
    }
};

TEST_F(MetaJsonTest, EveryAmfTypeHasItsForm) {
    const std::string in = dir.Write("rich.flv", test::RichMetadataFile().bytes.str());
    const std::string expected = R"({
  "duration": 0.16,
  "lasttimestamp": 0.5,
  "pi": 3.141592653589793,
  "third": 0.3333333333333333,
  "big": 1e+300,
  "tiny": 5e-324,
  "whole": 9007199254740992,
  "beyond": 9.007199254740994e+15,
  "negzero": -0.0,
  "nan": {
    "$number": "NaN"
  },
  "inf": {
    "$number": "-Infinity"
  },
  "yes": true,
  "two": false,
  "text": "caf)"
                                 "\xC3\xA9"
                                 R"( <&> \"q\" ]]>",
  "empty": "",
  "long": "a <long>",
  "nothing": null,
  "undef": {
    "$undefined": true
  },
  "unsup": {
    "$unsupported": true
  },
  "ref": {
    "$reference": -2
  },
  "when": {
    "$date": "2023-03-15T12:00:00.250+01:00"
  },
  "halfms": {
    "$date": {
      "ms": 0.5,
      "zone": 0
    }
  },
  "list": [
    1,
    "a",
    [
      2
    ]
  ],
  "obj": {
    "x": 1,
    "y": {}
  },
  "inner": {
    "$mixed": true,
    "z": false
  },
  "doc": {
    "$xml": "<a>]]></a>ok"
  },
  "typed": {
    "$class": "Point",
    "x": 3,
    "y": 4
  },
  "dup": {
    "$duplicates": [
      1,
      "second"
    ]
  },
  "$$dollar": "kept",
  "my key": 7,
  "": 8
}
)";
    EXPECT_EQ(Dump(in, DocumentFormat::Json), expected);
}

// Every number reads back to the double that was stored, bit for bit.
TEST_F(MetaJsonTest, NumbersReadBackToTheSameDouble) {
    const std::string in = dir.Write("rich.flv", test::RichMetadataFile().bytes.str());
    const Json json = Json::parse(Dump(in, DocumentFormat::Json));
    const struct {
        const char* name;
        double value;
    } numbers[] = {{"duration", 0.16},
                   {"pi", 3.141592653589793},
                   {"third", 1.0 / 3},
                   {"big", 1e300},
                   {"tiny", 5e-324},
                   {"whole", 9007199254740992.0},
                   {"beyond", 9007199254740994.0},
                   {"negzero", -0.0}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.name);
        const double read = json.at(n.name).get<double>();
        // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(&read, &n.value, sizeof read), 0) << read;
    }
    EXPECT_EQ(json.at("text").get<std::string>(), "caf\xC3\xA9 <&> \"q\" ]]>");
    // The type matters as well as the value: negative zero must be read as a floating-point
    // number, since an integer has no way to keep its sign.
    EXPECT_TRUE(json.at("whole").is_number_integer());
    EXPECT_TRUE(json.at("negzero").is_number_float());
}

TEST_F(MetaJsonTest, TextDoesNotDependOnTheDecimalSeparator) {
    const std::string in = dir.Write("rich.flv", test::RichMetadataFile().bytes.str());
    // Both texts are taken before the separator changes; the comma then applies until the end of
    // the test.
    const std::string dot = Dump(in, DocumentFormat::Json);
    const std::string xmlDot = Dump(in, DocumentFormat::Xml);
    test::ScopedFormatSettings comma(",");
    EXPECT_EQ(Dump(in, DocumentFormat::Json), dot);
    EXPECT_NE(Dump(in, DocumentFormat::Xml), xmlDot);  // the XML dump follows the locale
}

// A missing metadata tag is not an error: the run succeeds and gives an object with no members.
TEST_F(MetaJsonTest, FileWithoutMetadataIsAnEmptyObject) {
    const std::string in = dir.Write("plain.flv", test::TagList().Audio(0, test::PcmAudio(40)).bytes.str());
    EXPECT_EQ(Dump(in, DocumentFormat::Json), "{}\n");
}

// One dollar sign is added when the name begins with one, and nothing otherwise. A stored name
// $date therefore cannot be confused with the date form, and removing one leading dollar gives the
// name back.
TEST_F(MetaJsonTest, MemberNamesBeginningWithDollarAreEscaped) {
    EXPECT_EQ(JsonKey("$date"), "$$date");
    EXPECT_EQ(JsonKey("$$x"), "$$$x");
    EXPECT_EQ(JsonKey("a$"), "a$");
    EXPECT_EQ(JsonKey(""), "");
}

TEST(IsoDateText, WholeMillisecondsOfYearsOneToNineThousandNineHundredNinetyNine) {
    const struct {
        double ms;
        // Minutes with the sign opposite to the ISO offset: -330 gives +05:30 and 300 gives
        // -05:00. The clock time in the text is that of the milliseconds as they stand, not
        // shifted by the zone.
        int16_t zone;
        const char* text;  // nullptr: no ISO form
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000+00:00"},
        {-1, 0, "1969-12-31T23:59:59.999+00:00"},
        {951782400000, -330, "2000-02-29T00:00:00.000+05:30"},
        {1678881600250, 300, "2023-03-15T12:00:00.250-05:00"},
        {-62135596800000, 0, "0001-01-01T00:00:00.000+00:00"},
        {253402300799999, 0, "9999-12-31T23:59:59.999+00:00"},
        {253402300800000, 0, nullptr},
        {-62135596800001, 0, nullptr},
        {0.5, 0, nullptr},
        {std::nan(""), 0, nullptr},
        {0, 1440, nullptr},
        {0, -1439, "1970-01-01T00:00:00.000+23:59"},
    };
    for (const auto& c : cases) {
        std::string text;
        const bool iso = IsoDateText(c.ms, c.zone, text);
        SCOPED_TRACE(c.ms);
        // Fatal, because a date wrongly accepted would go on to compare the text with a null
        // pointer.
        ASSERT_EQ(iso, c.text != nullptr);
        if (iso) {
            EXPECT_EQ(text, c.text);
        }
    }
}

// The JSON report holds the entries the run wrote, in the report's order, as the JSON dump of the
// written file shows them.
TEST_F(MetaJsonTest, JsonReportEqualsTheWrittenEntries) {
    const std::string in = dir.Write("rich.flv", test::RichMetadataFile().bytes.str());
    const std::string out = dir.Path("out.flv");
    // The report lands beside the output file under the same base name, with the extension
    // following its format: out.json here and out.xml for the run below.
    ASSERT_TRUE(InjectMetaData(
        in, out,
        {.report = true, .reportFormat = DocumentFormat::Json, .keyframeIndex = true, .extraData = "note"}));
    const Json report = Json::parse(ReadWholeFile(dir.Path("out.json")));
    // Read before the second run, which writes to the same output path.
    const Json dump = Json::parse(Dump(out, DocumentFormat::Json));
    std::vector<std::string> keys;
    // Goes through the report's members only; an entry found just in the dump would not be noticed
    // here. A report entry absent from the dump makes at() throw, which fails the test.
    for (const auto& [key, value] : report.items()) {
        keys.push_back(key);
        EXPECT_EQ(value, dump.at(key)) << key;
    }
    // The order is part of the check and is not alphabetical, so Json has to keep members in the
    // order of the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"duration",      "lasttimestamp",   "lastkeyframetimestamp",
                                              "videocodecid",  "audiocodecid",    "audiodelay",
                                              "canSeekToEnd",  "width",           "height",
                                              "videodatarate", "audiodatarate",   "framerate",
                                              "creationdate",  "metadatacreator", "metadatadate",
                                              "xtradata",      "videosize",       "audiosize",
                                              "datasize",      "filesize",        "keyframes"}));
    // The fixed clock of the pipeline tests: 2023-03-15 12:00 local, one hour east.
    EXPECT_EQ(report.at("metadatadate"), Json::parse(R"({"$date": "2023-03-15T12:00:00.000+01:00"})"));
    // An XML report is still the XML one.
    ASSERT_TRUE(InjectMetaData(in, out, {.report = true}));
    // Five characters are enough to tell the formats apart, as a JSON report starts with a brace.
    EXPECT_EQ(ReadWholeFile(dir.Path("out.xml")).substr(0, 5), "<?xml");
}

// onMetaData holding "a": strict arrays nested depth deep, the innermost holding nulls. Each null
// costs a byte, its JSON line twice the depth in indentation.
std::string NestedNullsFile(int depth, uint32_t nulls, const std::string& name = "a") {
    test::Bytes value;
    for (int i = 1; i < depth; ++i) value.U8(10).U32BE(1);
    value.U8(10).U32BE(nulls).Fill(nulls, 5);
    const test::Bytes members = test::Bytes().AmfName(name).Append(value);
    return test::TagList()
        .Script(0, test::Event("onMetaData", test::Mixed(members, 1)))
        .Audio(0, test::PcmAudio(40))
        .bytes.str();
}

// Written as it is produced, the text is still the serializer's own: deep nesting, empty
// containers and all.
TEST_F(MetaJsonTest, DeepNestingIsWrittenAsTheSerializerWritesIt) {
    const std::string in = dir.Write("deep.flv", NestedNullsFile(990, 3));
    const std::string text = Dump(in, DocumentFormat::Json);
    EXPECT_EQ(text, Json::parse(text).dump(2) + "\n");
    EXPECT_EQ(text.rfind("{\n  \"a\": [\n    [\n      [\n", 0), 0u);
    const std::string empty = dir.Write("empty.flv", NestedNullsFile(40, 0));
    EXPECT_EQ(Dump(empty, DocumentFormat::Json),
              Json::parse(Dump(empty, DocumentFormat::Json)).dump(2) + "\n");
}

// A JSON document larger than the input's budget allows fails with that cause, before any of it
// is written; the XML dump of the same file, without indentation, stays small and is written.
TEST_F(MetaJsonTest, JsonBeyondTheBudgetOfTheInputFailsWithNothingWritten) {
    // 30,000 nulls 990 deep: 31 KB that would give 60 MB of JSON.
    const std::string bomb = dir.Write("bomb.flv", NestedNullsFile(990, 30000));
    const auto tooLarge = [](const std::string& cause) {
        const std::string head = "The JSON form of the metadata would take more than the ";
        const std::string tail = " bytes allowed for this input.";
        return cause.size() > head.size() + tail.size() && cause.compare(0, head.size(), head) == 0 &&
               cause.compare(cause.size() - tail.size(), tail.size(), tail) == 0;
    };
    StringSink sink;
    const RunResult dump = DumpMetaDataText(bomb, DocumentFormat::Json, sink);
    EXPECT_FALSE(dump);
    EXPECT_TRUE(tooLarge(dump.cause)) << dump.cause;
    EXPECT_EQ(sink.Text(), "");
    std::string xml;
    ASSERT_TRUE(DumpMetaDataText(bomb, DocumentFormat::Xml, xml));
    EXPECT_LT(xml.size(), 2000000u);

    // The JSON report of a run that keeps such a value as its creation date: the run fails, and
    // neither file is written.
    const std::string kept = dir.Write("kept.flv", NestedNullsFile(990, 30000, "creationdate"));
    const RunResult report =
        InjectMetaData(kept, dir.Path("out.flv"), {.report = true, .reportFormat = DocumentFormat::Json});
    EXPECT_FALSE(report);
    EXPECT_TRUE(tooLarge(report.cause)) << report.cause;
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"bomb.flv", "kept.flv"}));
}

}  // namespace
}  // namespace zavrin
