/*
 * Runs the metadata injection on small FLV files built in memory and checks the outputs on disk. A
 * test typically builds a tag list, writes it to a scratch directory, calls InjectMetaData, then
 * reads the output back. Reading back goes two ways: a plain walk over the bytes gives tag sizes
 * and offsets, while the engine's own loader gives the entries, so stored numbers can be held
 * against the real layout. Failure tests compare snapshots of the directory taken before and after
 * the call. The rest covers the XML report and dump, the kept file object, progress and status
 * reporting, and the path helpers that guard against overwriting an input.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/magic.h>
#endif
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "amf/oAmfBool.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDataObject.h"
#include "engine/CheckMetaData.h"
#include "engine/MetaDump.h"
#include "engine/Paths.h"
#include "engine/PipelineTestSupport.h"
#include "support/TagListBuilder.h"
#include "support/LinuxOnly.h"

namespace zavrin {
namespace {

using test::BodyLines;
using test::Bytes;
using test::EntriesOf;
using test::Event;
using test::InterFrame;
using test::KeyFrame;
using test::Mixed;
using test::PcmAudio;
using test::ReadWholeFile;
using test::AudioVideo;
using test::TagList;
using test::WalkFlv;

// Fixture for the injection tests. The base class supplies the scratch directory and the clock
// that the tests read and set.
class InjectTest : public test::PipelineTest {
  protected:
    // Returns the path of the written file. Calls that leave out the name share in.flv, so a test
    // that needs two inputs at once must name them.
    std::string WriteInput(const TagList& tags, const std::string& name = "in.flv") {
        return dir.Write(name, tags.bytes.str());
    }
};

// The plain run: no index, no cue tag, only the report. The 0.12 s duration and the three video
// tags give the expected frame rate, 3 / 0.12 = 25.
TEST_F(InjectTest, AudioVideoWithoutMetadataGetsEveryEntryInOrder) {
    const std::string in = WriteInput(AudioVideo());
    const std::string out = dir.Path("out.flv");
    // The report takes its path from the output with the extension replaced, so out.flv puts it in
    // out.xml.
    ASSERT_TRUE(InjectMetaData(in, out, {.report = true}));

    // Sizes: video tags 11 + 7 bytes, audio tags 11 + 441, each with its 4-byte trailer; the
    // metadata tag is 11 + 444 bytes (13 for the event name, 5 + 3 for the array frame, 423 for
    // the nineteen entries), so the file is 13 + 66 + 1368 + 459 bytes.
    EXPECT_EQ(EntriesOf(out),
              "duration=0.12 lasttimestamp=0.12 lastkeyframetimestamp=0.12 videocodecid=2 audiocodecid=0 "
              "audiodelay=0.04 canSeekToEnd=b1 width=320 height=240 videodatarate=0 audiodatarate=0 "
              "framerate=25 creationdate='unknown' metadatacreator='Korvanel Zavrin 2' "
              "metadatadate=d1678881600000/-60 filesize=1906 videosize=66 audiosize=1368 datasize=459");
    // The report's order differs from the file's: filesize comes last here but first among the
    // sizes in the tag. The stored zone of -60 minutes is printed with its sign turned, as
    // GMT+0100, beside the unshifted time 12:00:00.
    EXPECT_EQ(BodyLines(dir.Path("out.xml")),
              (std::vector<std::string>{
                  "<duration>0.12</duration>", "<lasttimestamp>0.12</lasttimestamp>",
                  "<lastkeyframetimestamp>0.12</lastkeyframetimestamp>", "<videocodecid>2</videocodecid>",
                  "<audiocodecid>0</audiocodecid>", "<audiodelay>0.04</audiodelay>",
                  "<canSeekToEnd>true</canSeekToEnd>", "<width>320</width>", "<height>240</height>",
                  "<videodatarate>0</videodatarate>", "<audiodatarate>0</audiodatarate>",
                  "<framerate>25</framerate>", "<creationdate>unknown</creationdate>",
                  "<metadatacreator>Korvanel Zavrin 2</metadatacreator>",
                  "<metadatadate>2023-03-15 12:00:00 GMT+0100</metadatadate>", "<videosize>66</videosize>",
                  "<audiosize>1368</audiosize>", "<datasize>459</datasize>", "<filesize>1906</filesize>"}));
    // Seven tags are the six of the input plus the metadata tag in front. Its size of 455 is 11 +
    // 444 without the trailer, whereas the datasize entry, 459, counts the 4 trailer bytes too.
    const auto written = WalkFlv(ReadWholeFile(out));
    ASSERT_TRUE(written.complete);
    ASSERT_EQ(written.tags.size(), 7u);
    EXPECT_EQ(written.tags[0].type, 18);
    EXPECT_EQ(written.tags[0].size, 455u);
}

// The size entries, recomputed from the bytes of the written file, for every option that
// changes the tags: the cue tag, the keyframe index, an old metadata tag, a text stream tag.
TEST_F(InjectTest, SizeEntriesMatchTheWrittenFile) {
    // Opens the last case's input, so the sizes are also checked where metadata is already there
    // and has to make way for the run's own.
    const Bytes oldMeta = Event("onMetaData", Mixed(Bytes().AmfName("duration").AmfNumber(99)));
    const struct {
        const char* name;
        TagList tags;
        bool lastSecond, keyframes;
    } cases[] = {
        {"plain", AudioVideo(), false, false},
        {"cue tag", AudioVideo(), true, false},
        {"keyframe index and cue tag", AudioVideo(), true, true},
        {"old metadata, an old cue and a text tag",
         TagList()
             .Script(0, oldMeta)
             .Video(0, KeyFrame())
             .Script(500, Event("onTextData", Mixed(Bytes().AmfName("text").AmfString("hi"))))
             .Audio(1000, PcmAudio(20))
             .Script(1500, Event("onLastSecond", Mixed(Bytes())))
             .Video(2500, KeyFrame()),
         true, true},
    };
    // Each case overwrites the same input and output, so nothing may be kept open or compared
    // across rounds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = WriteInput(c.tags);
        const std::string out = dir.Path("sizes.flv");
        ASSERT_TRUE(InjectMetaData(in, out, {.lastSecond = c.lastSecond, .keyframeIndex = c.keyframes}));
        const std::string bytes = ReadWholeFile(out);
        const auto written = WalkFlv(bytes);
        ASSERT_TRUE(written.complete);
        // In FLV the four bytes after a tag repeat its size, header included. A wrong one would
        // break readers that step backwards through the file.
        for (const auto& tag : written.tags) EXPECT_EQ(tag.trailer, tag.size);

        // The entries are read through the engine, the expected sizes from the raw bytes above.
        // The file has to be loaded before its metadata can be imported.
        auto flv = New<oFlv>();
        flv->LoadFromFile(out);
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        // Gives -1 for an entry that is missing or not a number. No size can be negative, so a
        // missing entry fails the comparison instead of crashing on a null pointer.
        const auto number = [&meta](const char* name) {
            auto* value = dynamic_cast<oAmfNumber*>(meta->FindValue(name));
            return value ? value->Value.Value : -1.0;
        };
        // The file size covers the 9-byte header and the 4 bytes after it as well, so it is 13
        // more than the three sums below when the file holds only video, audio and script tags.
        EXPECT_EQ(number("filesize"), static_cast<double>(bytes.size()));
        EXPECT_EQ(number("videosize"), static_cast<double>(written.Bytes(9)));
        EXPECT_EQ(number("audiosize"), static_cast<double>(written.Bytes(8)));
        EXPECT_EQ(number("datasize"), static_cast<double>(written.Bytes(18)));
    }
}

// A second run over its own output changes nothing but the date, and moves the index behind the
// size entries (the first run appended it before they existed).
TEST_F(InjectTest, RunOnItsOwnOutputKeepsEntriesAndValues) {
    // Both variants are needed: with the index the entry order changes on the second run, without
    // it the files can be compared byte for byte.
    for (const bool keyframes : {false, true}) {
        SCOPED_TRACE(keyframes ? "with index" : "without index");
        const std::string first = dir.Path("first.flv");
        const std::string second = dir.Path("second.flv");
        // The clock counts days from 1899-12-30, which is 25569 days before 1970. So 45000.5 is
        // 19431.5 days after 1970, and times 86,400,000 ms that gives the 1678881600000 expected
        // below.
        clock.now = 45000.5;
        ASSERT_TRUE(InjectMetaData(WriteInput(AudioVideo()), first, {.lastSecond = true, .keyframeIndex = keyframes, .extraData = "note"}));
        // Three quarters of a day later, 64,800,000 ms, which turns the first date into
        // 1678946400000. The dates must differ, or the byte comparison at the end would find
        // nothing.
        clock.now = 45001.25;
        ASSERT_TRUE(InjectMetaData(first, second, {.lastSecond = true, .keyframeIndex = keyframes, .extraData = "note"}));

        std::string once = EntriesOf(first);
        std::string twice = EntriesOf(second);
        const std::string date1 = "metadatadate=d1678881600000/-60",
                          date2 = "metadatadate=d1678946400000/-60";
        // Checked with ASSERT because replace() throws when handed the npos of a failed search.
        ASSERT_NE(once.find(date1), std::string::npos) << once;
        ASSERT_NE(twice.find(date2), std::string::npos) << twice;
        // Both dates are blanked to the same text, so that the final comparison covers every other
        // entry and value.
        once.replace(once.find(date1), date1.size(), "metadatadate=*");
        twice.replace(twice.find(date2), date2.size(), "metadatadate=*");
        if (keyframes) {
            // The index is described by its type number alone, 3 for an object, so its contents
            // are not compared here. Its file positions may change when it moves.
            const std::string index = " keyframes=<3>";
            ASSERT_NE(once.find(index + " filesize="), std::string::npos) << once;
            once.erase(once.find(index), index.size());
            // Rebuilds the expected order by hand: the index is cut from its place before filesize
            // and put at the end, where the second run writes it.
            once += index;
        }
        EXPECT_EQ(twice, once);
        // The same size; without the index (whose move reorders the entries) the same bytes too,
        // apart from the eight bytes of the date.
        const std::string a = ReadWholeFile(first), b = ReadWholeFile(second);
        // Has to stop the test on a mismatch, since the loop below indexes both strings by the
        // length of the first.
        ASSERT_EQ(a.size(), b.size());
        if (!keyframes) {
            std::vector<size_t> differ;
            for (size_t i = 0; i < a.size(); ++i)
                if (a[i] != b[i]) differ.push_back(i);
            // Guards back() and front(), which must not be called on an empty vector.
            ASSERT_FALSE(differ.empty());
            // The date is one 8-byte double, so the first and last differing bytes are at most 7
            // apart. A larger distance means something besides the date changed.
            EXPECT_LT(differ.back() - differ.front(), 8u);
        }
    }
}

// Every file of the scratch directory with its bytes (directories as "<dir>").
std::map<std::string, std::string> Snapshot(const test::ScratchDir& dir) {
    // Comparing two of these maps shows files that were added, removed or changed, which is how
    // the failure tests prove that nothing was written.
    std::map<std::string, std::string> files;
    for (const auto& name : dir.Names()) {
        const std::string path = dir.Path(name);
        // A directory is recorded by its presence only. A file created inside it goes unnoticed,
        // so a test that cares must look into the directory itself.
        files[name] = std::filesystem::is_directory(path) ? "<dir>" : ReadWholeFile(path);
    }
    return files;
}

// Whether the entries' description holds each of the "name=value" tokens.
void ExpectEntries(const std::string& entries, const std::vector<std::string>& tokens) {
    // With blanks at both ends, every token can be searched for with a blank on each side, the
    // first and last entries included. Otherwise width=64 would also be found in width=640.
    const std::string padded = " " + entries + " ";
    for (const auto& token : tokens)
        EXPECT_NE(padded.find(" " + token + " "), std::string::npos) << token << " in " << entries;
}

// Spreads count video tags over 0 to lastMs, both ends included, with every tenth a keyframe
// starting at the first. The count must be at least 2, because the spacing is divided by count -
// 1.
TagList Evenly(uint32_t count, uint32_t lastMs) {
    TagList tags;
    // Each time is rounded from the exact position, so errors do not add up. For 250 tags over
    // 10000 ms, tag 1 lands on 10000 / 249 = 40.16, so 40, and tag 249 on exactly 10000.
    for (uint32_t i = 0; i < count; ++i)
        tags.Video(static_cast<uint32_t>(std::llround(static_cast<double>(i) * lastMs / (count - 1))),
                   i % 10 == 0 ? KeyFrame() : InterFrame());
    return tags;
}

// A table of rules for which value wins, the imported or the computed one. The file and the report
// are checked apart because they can differ: an imported width of 639.5 stays so in the file but
// is reported as 640.
TEST_F(InjectTest, ImportedAndComputedValuesFollowTheirRules) {
    // Wraps the members as the onMetaData event of an input, standing for entries that were in the
    // file before the run.
    const auto meta = [](const Bytes& members) { return Event("onMetaData", Mixed(members)); };
    const struct {
        const char* name;
        TagList tags;
        std::vector<std::string> entries;          // tokens the output's entries hold
        std::vector<std::string> report;           // lines the report holds
        std::vector<std::string> absent;           // entry names the output lacks
        // The default lets a case leave this list out.
        std::vector<std::string> unreported = {};  // elements the report lacks
    } cases[] = {
        {"no picture size in the stream keeps the imported one",
         TagList()
             .Script(0, meta(Bytes().AmfName("width").AmfNumber(640).AmfName("height").AmfNumber(480)))
             .Video(0, test::AvcKeyFrame()),
         {"width=640", "height=480"},
         {"<width>640</width>", "<height>480</height>"},
         {"audiocodecid", "audiodelay"}},
        {"an imported size is reported rounded, halves to even, and stored as it was",
         TagList()
             .Script(0, meta(Bytes().AmfName("width").AmfNumber(639.5).AmfName("height").AmfNumber(480.5)))
             .Video(0, test::AvcKeyFrame()),
         {"width=639.5", "height=480.5"},
         {"<width>640</width>", "<height>480</height>"},
         {}},
        {"a size decoded from the stream replaces the imported one",
         TagList().Script(0, meta(Bytes().AmfName("width").AmfNumber(640))).Video(0, KeyFrame()),
         {"width=320", "height=240"},
         {"<width>320</width>"},
         {}},
        {"250 video tags in 10 s",
         Evenly(250, 10000),
         {"framerate=25", "duration=10"},
         {"<framerate>25</framerate>"},
         {}},
        {"299 video tags in 9.984 s",
         Evenly(299, 9984),
         {"framerate=29.9"},
         {"<framerate>29.9</framerate>", "<duration>9.984</duration>"},
         {}},
        {"no duration",
         TagList().Video(0, KeyFrame()),
         {"framerate=0", "duration=0"},
         {"<framerate>0</framerate>"},
         {}},
        {"a non-zero rate stays, a text rate becomes the number 0 at the end",
         TagList()
             .Script(0, meta(Bytes()
                                 .AmfName("videodatarate")
                                 .AmfNumber(500)
                                 .AmfName("audiodatarate")
                                 .AmfString("fast")
                                 .AmfName("mine")
                                 .AmfBool(1)))
             .Video(0, KeyFrame()),
         {"videodatarate=500", "mine=b1"},
         {"<videodatarate>500</videodatarate>", "<audiodatarate>0</audiodatarate>"},
         {}},
        {"an imported creation date that is a date stays a date",
         TagList()
             .Script(0, meta(Bytes().AmfName("creationdate").U8(11).F64BE(86400000).U16BE(0)))
             .Video(0, KeyFrame()),
         {"creationdate=d86400000/0"},
         {"<creationdate>unknown</creationdate>"},
         {}},
        {"an imported creation text stays and is escaped in the report",
         TagList().Script(0, meta(Bytes().AmfName("creationdate").AmfString("Mon<1>&"))).Video(0, KeyFrame()),
         {"creationdate='Mon<1>&'"},
         {"<creationdate>Mon&lt;1&gt;&amp;</creationdate>"},
         {}},
        {"audio only keeps an imported delay and loses the video codec",
         TagList()
             .Script(0,
                     meta(Bytes().AmfName("audiodelay").AmfNumber(0.5).AmfName("videocodecid").AmfNumber(2)))
             .Audio(0, PcmAudio(20))
             .Audio(20, PcmAudio(20)),
         {"audiodelay=0.5", "audiocodecid=0", "canSeekToEnd=b1", "framerate=0", "width=0",
          "lasttimestamp=0.02"},
         {"<audiocodecid>0</audiocodecid>", "<canSeekToEnd>true</canSeekToEnd>"},
         {"videocodecid"},
         {"<audiodelay>", "<videocodecid>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.Path("case.flv");
        ASSERT_TRUE(InjectMetaData(WriteInput(c.tags), out, {.report = true}));
        // The rate cases divide the tag count by the duration: 250 / 10 gives 25, and 299 / 9.984
        // is about 29.948, expected as 29.9.
        const std::string entries = EntriesOf(out);
        ExpectEntries(entries, c.entries);
        // The leading blank lets the first entry match too, and together with the equals sign it
        // ties the search to a whole name rather than the tail of a longer one.
        for (const auto& name : c.absent)
            EXPECT_EQ((" " + entries).find(" " + name + "="), std::string::npos) << name;
        const auto lines = BodyLines(dir.Path("case.xml"));
        for (const auto& line : c.report)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        // rfind with position 0 tests only the start of the line, so an element counts as reported
        // when a line begins with its opening tag.
        for (const auto& element : c.unreported)
            for (const auto& line : lines) EXPECT_NE(line.rfind(element, 0), 0u) << line;
    }
}

// Text from the command line and from the file, and names that are no XML names, still give
// well-formed report and dump files.
TEST_F(InjectTest, HostileTextsGiveWellFormedXml) {
    // Mixes names that cannot be XML element names (with a blank, with a colon, empty) with texts
    // that hold markup, a CDATA end and bytes that are not UTF-8. Type 0x0F is an AMF XML
    // document, whose length takes four bytes, here 6 for its six characters.
    const Bytes members = Bytes()
                              .AmfName("my key")
                              .AmfString("a & b < c ]]> d")
                              .AmfName("a:b")
                              .AmfString(
                                  "\xFF\xFE"
                                  "bad")
                              .AmfName("")
                              .AmfNumber(1)
                              .AmfName("creationdate")
                              .AmfString("<2020> & \xC0")
                              .AmfName("doc")
                              .U8(0x0F)
                              .U32BE(6)
                              .Raw("x]]>y<");
    const std::string in =
        WriteInput(TagList().Script(0, Event("onMetaData", Mixed(members))).Video(0, KeyFrame()));
    const std::string out = dir.Path("hostile.flv");
    // The extra text ends in the control character 1, which is valid UTF-8 but not allowed in XML
    // 1.0, so checking the encoding alone would not catch it.
    ASSERT_TRUE(InjectMetaData(in, out, {.report = true, .keyframeIndex = true, .extraData = "\x80 & < ]]> \x01"}));
    const auto lines = BodyLines(dir.Path("hostile.xml"));
    // The bytes EF BF BD are U+FFFD, the replacement character, standing here for the lone C0
    // byte.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "<creationdate>&lt;2020&gt; &amp; \xEF\xBF\xBD</creationdate>"),
        lines.end());
    // Both the stray byte 80 and the control character 1 come out as U+FFFD, while the markup
    // characters are escaped and keep their meaning.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "<xtradata>\xEF\xBF\xBD &amp; &lt; ]]&gt; \xEF\xBF\xBD</xtradata>"),
              lines.end());
    // The dump takes in all the entries of the file, so the odd names reach XML here, which the
    // report lines checked above do not show.
    ASSERT_TRUE(DumpMetaData(out, dir.Path("hostile.dump.xml")));
    // The checks above need no outside program, so they come before this line. The two below hand
    // the files to xmllint.
    ZAVRIN_REQUIRE_XMLLINT();
    EXPECT_EQ(test::XmllintErrors(dir.Path("hostile.xml")), "");
    EXPECT_EQ(test::XmllintErrors(dir.Path("hostile.dump.xml")), "");
}

// A failed dump must leave the directory as it was, whether the input cannot be read or the target
// cannot be written.
TEST_F(InjectTest, DumpFailsWithoutWritingAndRefusesToReplaceItsInput) {
    const std::string good = WriteInput(AudioVideo(), "good.flv");
    dir.Write("text.flv", "this is not a video file at all");
    // This test makes no sub directory, so the path sub/../good.flv matches the input only once
    // the .. is folded away in the text of the path.
    const struct {
        const char* name;
        std::string in, xml;
    } cases[] = {
        {"missing input", dir.Path("missing.flv"), dir.Path("d.xml")},
        {"not an FLV", dir.Path("text.flv"), dir.Path("d.xml")},
        {"dump would replace its input", good, dir.Path("sub/../good.flv")},
        {"directory of the dump missing", good, dir.Path("nowhere/d.xml")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for every case, so a change is blamed on the case that made it.
        const auto before = Snapshot(dir);
        EXPECT_FALSE(DumpMetaData(c.in, c.xml));
        EXPECT_EQ(Snapshot(dir), before);
    }
}

// All of these runs must fail before any byte reaches the disk, even though cue tag and index are
// switched on and, in most cases, an earlier output stands at the target.
TEST_F(InjectTest, FailuresBeforeTheSaveWriteNothing) {
    const std::string good = WriteInput(AudioVideo(), "good.flv");
    // Its text is no FLV, so a run that touched it would show up in the snapshot.
    dir.Write("existing.flv", "previous output");
    // A valid FLV under an .xml name. Writing to flvnamed.flv with a report would put the report
    // at flvnamed.xml, over the input.
    dir.Write("flvnamed.xml", ReadWholeFile(good));
    dir.Write("text.flv", "this is not a video file at all");
    // The length is given because the text holds zero bytes, which would end a plain C string.
    // Seven bytes fall short of the 9-byte FLV header.
    dir.Write("short.flv", std::string("FLV\x01\x05\x00\x00", 7));
    // Needed by the cases whose output path goes through sub, so that they fail for the name clash
    // and not for a missing directory.
    std::filesystem::create_directory(dir.Path("sub"));
    const struct {
        const char* name;
        std::string in, out;
        bool xml;
        // Empty means that no extra text is given. The failing length, 65536, is one more than a
        // 16-bit string length can state.
        std::string extra;
    } cases[] = {
        {"missing input", dir.Path("missing.flv"), dir.Path("existing.flv"), false, ""},
        {"not an FLV", dir.Path("text.flv"), dir.Path("existing.flv"), false, ""},
        {"truncated header", dir.Path("short.flv"), dir.Path("existing.flv"), false, ""},
        {"output directory missing", good, dir.Path("nowhere/out.flv"), false, ""},
        {"extra text of 65,536 bytes", good, dir.Path("existing.flv"), false, std::string(65536, 'x')},
        {"report would replace the input", dir.Path("flvnamed.xml"), dir.Path("flvnamed.flv"), true, ""},
        {"report would replace the input, spelt another way", dir.Path("flvnamed.xml"),
         dir.Path("sub/../flvnamed.flv"), true, ""},
        {"report would replace the output", good, dir.Path("existing.xml"), true, ""},
        {"report would replace the output, not there yet", good, dir.Path("sub/./new.xml"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = Snapshot(dir);
        // An empty text is turned into an absent option, so the other cases run without an extra
        // entry at all.
        EXPECT_FALSE(InjectMetaData(c.in, c.out, {.report = c.xml, .lastSecond = true, .keyframeIndex = true, .extraData = !c.extra.empty() ? std::optional<std::string>(c.extra) : std::nullopt}));
        EXPECT_EQ(Snapshot(dir), before);
        // The snapshot holds only the name of sub, so a report or temporary left inside it has to
        // be looked for here.
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path("sub")));
    }
}

// 65535 bytes is the most the 16-bit length of an AMF string can state. Together with the failing
// case of 65536 above, this pins the limit from both sides.
TEST_F(InjectTest, ExtraTextOfTheLongestStringIsStored) {
    const std::string text(65535, 'x');
    const std::string out = dir.Path("long.flv");
    ASSERT_TRUE(InjectMetaData(WriteInput(AudioVideo()), out, {.extraData = text}));
    auto flv = New<oFlv>();
    flv->LoadFromFile(out);
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    // The cast gives null both when the entry is missing and when it was stored as another type,
    // such as a long string.
    auto* stored = dynamic_cast<oAmfString*>(meta->FindValue("xtradata"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Value.Value, text);
}

// Input and output are one path, so the run has to finish reading the old tags before the new file
// takes their place. The expected size is the one a separate output gets from the same tags.
TEST_F(InjectTest, InPlaceRunReplacesTheInput) {
    const std::string file = WriteInput(AudioVideo());
    ASSERT_TRUE(InjectMetaData(file, file, {}));
    EXPECT_NE(EntriesOf(file).find("filesize=1906"), std::string::npos);
}

// Whether the process maps the file (the input of a file object still alive).
bool IsMapped(const std::string& name) {
    // The kernel lists mapped files by their resolved absolute path, so the name is resolved
    // first. canonical() throws when the file does not exist, so it must still be on disk.
    const std::string path = std::filesystem::canonical(name).string();
    std::ifstream maps("/proc/self/maps");
    // The path stands at the end of a maps line, so only the end is compared. The length check
    // comes first because the subtraction would wrap around on a shorter line.
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

// A program that ends after its runs keeps the last file object instead of taking it apart; the
// next run lets it go before loading, so that two inputs are never held at once, and the output
// is the same as without keeping.
TEST_F(InjectTest, KeptFileIsReleasedByTheNextRunAndWhenKeepingEnds) {
    ZAVRIN_LINUX_ONLY("/proc/self/maps");
    const std::string first = WriteInput(AudioVideo(), "first.flv");
    // One more audio tag than the first input.
    const std::string second = WriteInput(AudioVideo().Audio(160, PcmAudio(40)), "second.flv");
    const std::string plain = dir.Path("plain.flv"), kept = dir.Path("kept.flv");
    // The reference run without a slot: its input must be unmapped on return, and its output is
    // what the keeping run has to reproduce.
    ASSERT_TRUE(InjectMetaData(first, plain, {.keyframeIndex = true}));
    EXPECT_FALSE(IsMapped(first));

    KeptFile slot;
    // The slot is handed to the run by pointer and must outlive every run that uses it.
    ASSERT_TRUE(InjectMetaData(first, kept, {.keyframeIndex = true, .keepFile = &slot}));
    EXPECT_TRUE(IsMapped(first));
    // The metadata date is part of these bytes, so the two runs only agree because the clock has
    // not been moved between them.
    EXPECT_EQ(ReadWholeFile(kept), ReadWholeFile(plain));
    // Reusing the slot swaps the files: the first input is let go and the second takes its place.
    ASSERT_TRUE(InjectMetaData(second, dir.Path("second_out.flv"), {.keyframeIndex = true, .keepFile = &slot}));
    EXPECT_FALSE(IsMapped(first));
    EXPECT_TRUE(IsMapped(second));
    // A run without the slot leaves what it holds alone.
    ASSERT_TRUE(InjectMetaData(first, plain, {.keyframeIndex = true}));
    EXPECT_TRUE(IsMapped(second));
    // Ending the keeping is up to the caller. Afterwards the slot is empty, which the null check
    // below confirms.
    ReleaseKeptFile(slot);
    EXPECT_FALSE(IsMapped(second));
    EXPECT_EQ(slot.file, nullptr);
}

// Every run works with a status object of its own, in batch mode, and shows its progress on the
// display it is given: the process-wide one is left as it was, by runs that fail too, and a kept
// file no longer points at the run's status object once the run is over.
TEST_F(InjectTest, RunsReportToTheirOwnStatusObject) {
    const std::string good = WriteInput(AudioVideo(), "good.flv");
    // A complete 9-byte header followed by bytes that are no tag, so the run gets past the header
    // and fails later. The length is given because the header holds zero bytes.
    const std::string bad = dir.Write("bad.flv", std::string("FLV\x01\x05\x00\x00\x00\x09", 9) + "garbage");
    // Stores every position it is sent, so the test can tell that the display passed to the run is
    // the one being used.
    struct Recorder : IProgressDisplay {
        std::vector<int> positions;
        void SetPosition(int p) override { positions.push_back(p); }
    };
    KeptFile slot;
    std::vector<Disagreement> disagreements;
    std::string text;
    // The order matters: the check at the end reads the out.flv that the first run writes. Only
    // that first run uses the slot.
    const struct {
        const char* name;
        std::function<RunResult(IProgressDisplay*)> run;
        bool ok;
    } runs[] = {
        {"inject", [&](IProgressDisplay* p) { return InjectMetaData(good, dir.Path("out.flv"), {.keepFile = &slot, .progress = p}); }, true},
        {"inject, damaged input", [&](IProgressDisplay* p) { return InjectMetaData(bad, dir.Path("out2.flv"), {.progress = p}); }, false},
        {"dump", [&](IProgressDisplay* p) { return DumpMetaDataText(good, DocumentFormat::Xml, text, p); }, true},
        {"check", [&](IProgressDisplay* p) { return CheckMetaData(dir.Path("out.flv"), disagreements, p); }, true},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        // Puts the process-wide object back to its starting state, so that whatever the checks
        // below find on it was left by this run alone.
        StatErr::ResetForTests();
        Recorder recorder;
        EXPECT_EQ(static_cast<bool>(r.run(&recorder)), r.ok);
        // The reading goes through the file (up to its last size field, unread).
        if (r.ok) {
            // Has to stop the test when nothing was recorded, since max_element on an empty range
            // gives an iterator that must not be read.
            ASSERT_FALSE(recorder.positions.empty());
            EXPECT_GE(*std::max_element(recorder.positions.begin(), recorder.positions.end()), 90);
        }
        const StatErr& process = StatErr::Instance();
        EXPECT_FALSE(process.Batch());
        EXPECT_TRUE(process.Log().empty());
        EXPECT_TRUE(process.Processes().empty());
        EXPECT_EQ(process.WarningCount(), 0u);
    }
    // Filled by the first run and still held after the later ones, which were given no slot.
    ASSERT_NE(slot.file, nullptr);
    // The run's own status object is gone by now, so a kept file still pointing at it would use
    // freed memory on its next report or when it is released.
    EXPECT_EQ(&slot.file->Status(), &StatErr::Instance());
    ReleaseKeptFile(slot);
}

// A large input has its output's temporary made before it is read (given its pages ahead where
// it lives in memory): the file written is the metadata tag and the input's tags as they were,
// with no pages left over past its end, the temporary goes when the input fails to load, and an
// output that cannot be made fails the run with its own cause, as it does for a small input.
TEST_F(InjectTest, LargeInputsOutputIsMadeEarlyWithoutChangingWhatIsWritten) {
    // Stays empty where no memory file system can be used. The directory lives until the test
    // ends, because the reference below points into it.
    std::optional<test::ScratchDir> memory;
#ifndef _WIN32
    // The path alone proves nothing, as /dev/shm can be an ordinary directory. Only a real tmpfs
    // is taken.
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) memory.emplace("/dev/shm");
#endif
    const test::ScratchDir& out = memory ? *memory : dir;
    // 34 video tags of 1 MiB: past the size where the output is made early.
    TagList large = AudioVideo();
    // The filler tops the frame up to exactly 1 MiB, counting the bytes of the keyframe it starts
    // with.
    const Bytes frame = Bytes(KeyFrame()).Fill((1u << 20) - KeyFrame().size(), 0x5A);
    // The times run from 200 to 1520 ms, after the last tag of the small list, so they keep
    // rising.
    for (uint32_t i = 0; i < 34; ++i) large.Video(200 + 40 * i, frame);
    const std::string in = WriteInput(large, "large.flv");
    // Guards the premise of the test: a smaller input would pass without going through the early
    // path.
    ASSERT_GE(std::filesystem::file_size(in), 32u << 20);

    ASSERT_TRUE(InjectMetaData(in, out.Path("out.flv"), {.keyframeIndex = true}));
    // Beside the input, where no memory file system is there to write into.
    EXPECT_EQ(out.Names(),
              (memory ? std::set<std::string>{"out.flv"} : std::set<std::string>{"large.flv", "out.flv"}));
    struct stat st {};
    ASSERT_EQ(stat(out.Path("out.flv").c_str(), &st), 0);
#ifndef _WIN32
    // st_blocks counts units of 512 bytes, including pages reserved past the end of the file,
    // which st_size does not show. The 1 MiB on top leaves room for the file system's rounding.
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size) + (1u << 20));
#endif
    // The output is the metadata tag, then the input's tags as they were.
    const std::string input = ReadWholeFile(in), output = ReadWholeFile(out.Path("out.flv"));
    // Makes sure the header and the first tag header are there before their bytes are read.
    ASSERT_GT(output.size(), 13u + 11u);
    // The first tag starts at 13, after the 9-byte header and the 4 bytes that follow it. Its
    // payload size is the big-endian 24-bit number in bytes 14 to 16. The casts keep bytes above
    // 127 from turning negative.
    const size_t metaSize = static_cast<uint8_t>(output[14]) << 16 | static_cast<uint8_t>(output[15]) << 8 |
                            static_cast<uint8_t>(output[16]);
    // Skips the file header, the metadata tag's header, its payload and its trailer. With a
    // payload of 444 bytes, for example, the copied tags would start at 13 + 11 + 444 + 4 = 472.
    EXPECT_EQ(output.substr(13 + 11 + metaSize + 4), input.substr(13));
    EXPECT_NE(EntriesOf(out.Path("out.flv")).find("filesize=" + std::to_string(st.st_size)), std::string::npos);

    // Large enough for the early path, but no FLV, so the load fails after the temporary has been
    // made.
    const std::string garbage = dir.Write("garbage.flv", std::string(33u << 20, 'x'));
    const auto before = Snapshot(out);
    EXPECT_FALSE(InjectMetaData(garbage, out.Path("g.flv"), {}));
    EXPECT_EQ(Snapshot(out), before);  // no temporary left behind

    // The same missing directory is tried with a large and a small input. The output is opened at
    // different moments in the two runs, yet the caller must see one cause.
    const RunResult missingDir = InjectMetaData(in, out.Path("nowhere/out.flv"), {});
    const RunResult missingDirSmall =
        InjectMetaData(WriteInput(AudioVideo(), "small.flv"), out.Path("nowhere/out.flv"), {});
    EXPECT_FALSE(missingDir);
    EXPECT_EQ(missingDir.cause, missingDirSmall.cause);
}

// Only a dot after the last slash counts, so a.b/clip gains an extension instead of losing part of
// its directory. A leading dot counts as well: /x/.hidden becomes /x/.xml.
TEST(Paths, ReplaceExtensionReplacesFromTheLastDotOfTheLastComponent) {
    const struct {
        const char* name;
        const char* result;
    } cases[] = {
        {"clip.flv", "clip.xml"},
        {"dir/clip.flv", "dir/clip.xml"},
        {"clip", "clip.xml"},
        {"a.b/clip", "a.b/clip.xml"},
        {"clip.tar.flv", "clip.tar.xml"},
        {"/x/.hidden", "/x/.xml"},
        {"clip.", "clip.xml"},
        {"/abs/dir/Clip.FLV", "/abs/dir/Clip.xml"},
        {"", ".xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceExtension(c.name, ".xml"), c.result) << c.name;
}

// The overwrite checks rest on this comparison. It must work for files that exist, where two names
// can share an inode, and for outputs not yet written, where only the path can be compared.
TEST(Paths, SameFileByInodeOrByNormalisedPath) {
    test::ScratchDir dir;
    const std::string a = dir.Write("a.flv", "x");
    // Same content as a.flv but a file of its own, so equal bytes must not be taken for the same
    // file.
    dir.Write("b.flv", "x");
    std::filesystem::create_directory(dir.Path("sub"));
    std::filesystem::create_hard_link(a, dir.Path("hard.flv"));
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        {a, a, true},
        {a, dir.Path("sub/../a.flv"), true},
        {a, dir.Path("hard.flv"), true},
        {a, dir.Path("b.flv"), false},
        {dir.Path("new.xml"), dir.Path("sub/../new.xml"), true},
        {dir.Path("new.xml"), dir.Path("./sub/new.xml"), false},
        {dir.Path("new.xml"), a, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamesSameFile(c.first, c.second), c.same) << c.first << " " << c.second;
}

}  // namespace
}  // namespace zavrin

namespace zavrin {
namespace {

// The names of the top-level entries of a written file's metadata, in order, and the metadata.
struct WrittenMeta {
    // Lists repeated names as often as they occur, which a search by name could not show.
    std::vector<std::string> names;
    oRef<oFlv> file;
    oRef<MetaDataObject> meta;
    size_t Count(const std::string& name) const { return std::count(names.begin(), names.end(), name); }
    // Gives -1 for a missing entry or one that is not a number, a value that none of the sizes and
    // times checked here can have.
    double Number(const std::string& name) {
        auto* number = dynamic_cast<oAmfNumber*>(meta->FindValue(name));
        return number ? number->Value.Value : -1;
    }
};

// Reads a written file back through the engine. The items are numbered from 1, and the names are
// taken in stored order, so the tests can compare the layout too.
WrittenMeta ReadMeta(const std::string& path) {
    WrittenMeta w{{}, New<oFlv>(), New<MetaDataObject>()};
    w.file->LoadFromFile(path);
    w.meta->ImportMetaData(*w.file);
    oAmfMixed* entries = w.meta->Entries();
    // The null check covers a file without a metadata tag, which gives an empty list of names.
    for (uint32_t i = 1; entries && i <= entries->Items.Count(); ++i)
        w.names.push_back(dynamic_cast<oAmfData*>(entries->Items.Item(i))->Name.Value);
    return w;
}

// An imported onMetaData that names entries twice: every entry the run sets keeps one copy (the
// one readers then find, whichever copy they take), removed ones go entirely, and names the run
// leaves alone keep their copies. The sizes stay exact, and a second run changes nothing more.
TEST_F(InjectTest, DuplicateEntriesLeaveOneCopyOfEverySetName) {
    // Type 3 opens an AMF object and the end marker follows at once, so this stands for an index
    // without any positions.
    const Bytes emptyObject = Bytes().U8(3).AmfEnd();
    // The two copies differ in value for some names and in type for lastkeyframetimestamp, so a
    // run that updates only the copy it finds first would leave a contradiction behind.
    const Bytes members = Bytes()
                              .AmfName("videosize").AmfNumber(5)
                              .AmfName("audiodelay").AmfNumber(1)
                              .AmfName("creationdate").AmfString("first")
                              .AmfName("canSeekToEnd").AmfBool(0)
                              .AmfName("keyframes").Append(emptyObject)
                              .AmfName("foo").AmfNumber(1)
                              .AmfName("videosize").AmfNumber(7)
                              .AmfName("audiodelay").AmfNumber(2)
                              .AmfName("creationdate").AmfString("second")
                              .AmfName("canSeekToEnd").AmfBool(0)
                              .AmfName("keyframes").Append(emptyObject)
                              .AmfName("foo").AmfNumber(2)
                              .AmfName("lastkeyframetimestamp").AmfNumber(9)
                              .AmfName("lastkeyframetimestamp").AmfString("9");
    // Video only: the audio delay is not set, so its copies stay.
    const TagList clip = TagList()
                             .Script(0, Event("onMetaData", Mixed(members)))
                             .Video(0, KeyFrame())
                             .Video(40, InterFrame())
                             .Video(80, KeyFrame());
    const std::string out = dir.Path("out.flv");
    ASSERT_TRUE(InjectMetaData(WriteInput(clip), out, {.keyframeIndex = true}));
    WrittenMeta w = ReadMeta(out);
    for (const char* once : {"videosize", "creationdate", "canSeekToEnd", "keyframes", "lastkeyframetimestamp"})
        EXPECT_EQ(w.Count(once), 1u) << once;
    // The clip has no audio, so the run does not set the delay. foo is a name it does not know.
    EXPECT_EQ(w.Count("audiodelay"), 2u);
    EXPECT_EQ(w.Count("foo"), 2u);
    // Three video tags of 11 header, 7 payload and 4 trailer bytes make 66, replacing the imported
    // 5 and 7.
    EXPECT_EQ(w.Number("videosize"), 3 * (11 + 7 + 4));
    EXPECT_EQ(w.Number("lastkeyframetimestamp"), 0.08);
    // The imported text is kept rather than computed, so it matters which copy survives: the first
    // one.
    EXPECT_EQ(dynamic_cast<oAmfString*>(w.meta->FindValue("creationdate"))->Value.Value, "first");
    EXPECT_EQ(w.Number("filesize"), static_cast<double>(std::filesystem::file_size(out)));

    // Runs on its own output: nothing grows (the index moves behind the size entries once).
    const std::string again = dir.Path("again.flv"), third = dir.Path("third.flv");
    ASSERT_TRUE(InjectMetaData(out, again, {.keyframeIndex = true}));
    ASSERT_TRUE(InjectMetaData(again, third, {.keyframeIndex = true}));
    EXPECT_EQ(std::filesystem::file_size(again), std::filesystem::file_size(out));
    EXPECT_EQ(std::filesystem::file_size(third), std::filesystem::file_size(out));
    // The third run is compared with the second, not with the first, because the index changes its
    // place once between those two.
    EXPECT_EQ(ReadMeta(third).names, ReadMeta(again).names);
    EXPECT_EQ(ReadMeta(again).Count("keyframes"), 1u);
}

// Layout entries other tools write are kept true when present and never created.
TEST_F(InjectTest, LayoutEntriesOfOtherToolsAreKeptTrue) {
    // Both values are wrong for the clips below, so a run that merely copied them would be caught.
    const Bytes members =
        Bytes().AmfName("hasKeyframes").AmfBool(0).AmfName("lastkeyframelocation").AmfNumber(1);
    // The flag turns both video tags into keyframes or both into inter frames; the times and the
    // sound stay the same.
    const auto clip = [&](bool withKeyframes) {
        TagList list;
        list.Script(0, Event("onMetaData", Mixed(members)));
        list.Audio(0, PcmAudio(40)).Video(0, withKeyframes ? KeyFrame() : InterFrame());
        list.Audio(40, PcmAudio(40)).Video(40, withKeyframes ? KeyFrame() : InterFrame()).Audio(80, PcmAudio(40));
        return list;
    };
    // The index lengthens the metadata tag and so shifts every tag behind it. The stored location
    // has to follow that shift in both variants.
    for (const bool index : {false, true}) {
        SCOPED_TRACE(index ? "with /k" : "without /k");
        const std::string out = dir.Path("out.flv");
        ASSERT_TRUE(InjectMetaData(WriteInput(clip(true)), out, {.lastSecond = true, .keyframeIndex = index}));
        WrittenMeta w = ReadMeta(out);
        // The clip has keyframes in both rounds, yet the entry is true only with the index: it
        // tells whether the file holds an index, not whether the stream has keyframes.
        EXPECT_EQ(dynamic_cast<oAmfBool*>(w.meta->FindValue("hasKeyframes"))->Value.Value, index ? 1 : 0);
        // The offset of the last keyframe tag's header in the written file.
        const std::string bytes = ReadWholeFile(out);
        const auto at = static_cast<size_t>(w.Number("lastkeyframelocation"));
        // The checks below read the tag's type byte and its first payload byte, 11 bytes further
        // on.
        ASSERT_LT(at + 11, bytes.size());
        EXPECT_EQ(bytes[at], 9);
        // The upper four bits of a video payload's first byte are the frame type, and 1 is a
        // keyframe: a first byte of 0x12 gives 0x12 >> 4 = 1.
        EXPECT_EQ(static_cast<uint8_t>(bytes[at + 11]) >> 4, 1);
        uint64_t lastVideo = 0;
        // Both video tags of this clip are keyframes, so the last video tag is the last keyframe.
        // This rules out a location that names the first one.
        for (const auto& tag : WalkFlv(bytes).tags)
            if (tag.type == 9) lastVideo = tag.offset;
        EXPECT_EQ(at, lastVideo);
        EXPECT_EQ(w.Number("filesize"), static_cast<double>(bytes.size()));
    }
    // Without keyframes there is no place to name: the entry goes. Files without the entries
    // never get them.
    const std::string out = dir.Path("none.flv");
    ASSERT_TRUE(InjectMetaData(WriteInput(clip(false)), out, {}));
    EXPECT_EQ(ReadMeta(out).Count("lastkeyframelocation"), 0u);
    ASSERT_TRUE(InjectMetaData(WriteInput(AudioVideo()), out, {.keyframeIndex = true}));
    // Neither count can be negative, so a sum of 0 means that both entries are missing, even with
    // the index switched on.
    EXPECT_EQ(ReadMeta(out).Count("lastkeyframelocation") + ReadMeta(out).Count("hasKeyframes"), 0u);
}

}  // namespace
}  // namespace zavrin
