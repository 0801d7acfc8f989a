/*
 * Checks how MetaDataObject takes the onMetaData tag out of a loaded FLV tag list and how its
 * setters then edit the entries. The tests build a file with TagList, load it and call
 * ImportMetaData, after which MetaTag holds the tag and the file's list no longer does. Results
 * are compared as text: DescribeTags for what is left in the file, DescribeEntries for the
 * metadata, and the message log for warnings. An import has to come before any edit, because
 * without a tag the setters have nothing to change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "flv/FlvTestSupport.h"
#include "support/TagListBuilder.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

class MetaDataTest : public FlvTest {
  protected:
    // Messages logged from now on.
    std::vector<std::string> MessagesSince(size_t start) {
        // The start index must not exceed the current log size, or the range would begin past its
        // end; a caller gets it from Messages().size() before the step under test. With two
        // messages logged before and three now, a start of 2 returns only the third.
        auto all = Messages();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    }
};

// Gives the members alone, two numbers and a string; MetaData puts the event name and the mixed
// array around them. DescribeEntries renders them as duration=10 width=320 foo='bar'.
Bytes Entries3() {
    return Bytes()
        .AmfName("duration")
        .AmfNumber(10)
        .AmfName("width")
        .AmfNumber(320)
        .AmfName("foo")
        .AmfString("bar");
}
// The event name comes first and a mixed array second, which is the layout the import accepts.
// Cases that need another second value, or none, call Event directly.
Bytes MetaData(const Bytes& members) {
    return Event("onMetaData", Mixed(members));
}
// An onMetaData payload cut off inside the value of its first entry: it fails to decode, and the
// tag keeps its bytes raw with the string and the mixed array read so far.
Bytes CutMetaData() {
    // Marker 8 opens a mixed array with a count of 1, and marker 0 announces a number for the
    // entry a. An AMF0 number takes eight bytes but only three follow, so decoding runs out inside
    // the value.
    return Event("onMetaData", Bytes().U8(8).U32BE(1).AmfName("a").U8(0).Fill(3, 0x40));
}

TEST_F(MetaDataTest, ImportKeepsTheFirstValidTagAndDropsTheOthers) {
    struct Case {
        const char* name;
        TagList tags;
        // K is a video key frame, A an audio tag and S a script tag with its event name. A #
        // stands for a first value that is not a string, and a trailing ! marks a tag kept raw.
        std::string remaining;  // the file's tags after the import
        std::string entries;    // the imported entries
        // The time of the imported tag, such as 1000 when the first valid one sits at 1000 ms. It
        // is 0 when the import has to make a new tag.
        uint32_t metaTime;
        std::vector<std::string> warnings;
    };
    // A tag counts as valid only with the exact, case-sensitive name and a mixed array in second
    // place. Only a surplus valid tag gives a warning; malformed ones go without a message. The
    // long time is 16777216 + 1000 = 16778216 ms, which is 4 h, 39 min and 38.216 s. Were the time
    // cut to 24 bits, the warning would show one second instead.
    const Case cases[] = {
        {"no script tags", TagList().Video(0, KeyFrame()).Audio(0, Mp3Audio()), "K A", "", 0, {}},
        {"entries survive in their order",
         TagList().Script(0, MetaData(Entries3())).Video(0, KeyFrame()).Audio(0, Mp3Audio()),
         "K A",
         "duration=10 width=320 foo='bar'",
         0,
         {}},
        {"a second valid tag is dropped with a warning",
         TagList()
             .Script(0, MetaData(Entries3()))
             .Video(0, KeyFrame())
             .Script(60000, MetaData(Bytes().AmfName("late").AmfNumber(1)))
             .Audio(60000, Mp3Audio()),
         "K A",
         "duration=10 width=320 foo='bar'",
         0,
         {"Unexpected onMetaData event at 00:01:00:000 not imported."}},
        {"the warning shows the full time past 2^24 ms",
         TagList().Script(5, MetaData(Bytes())).Script((1u << 24) + 1000, MetaData(Bytes())),
         "",
         "",
         5,
         {"Unexpected onMetaData event at 04:39:38:216 not imported."}},
        {"strict array in second place: dropped silently",
         TagList().Script(0, Event("onMetaData", Bytes().U8(10).U32BE(1).AmfNumber(3))).Video(0, KeyFrame()),
         "K",
         "",
         0,
         {}},
        {"anonymous object in second place: the next valid one is imported",
         TagList()
             .Script(0, Event("onMetaData", Bytes().U8(3).AmfName("x").AmfNumber(1).AmfEnd()))
             .Script(1000, MetaData(Entries3())),
         "",
         "duration=10 width=320 foo='bar'",
         1000,
         {}},
        {"the name alone", TagList().Script(0, Event("onMetaData")).Video(40, KeyFrame()), "K", "", 0, {}},
        {"other events and non-string first values stay in place",
         TagList()
             .Script(0, Event("onCuePoint", Bytes().AmfNumber(1)))
             .Script(0, Bytes().AmfNumber(1))
             .Script(0, Event("onmetadata", Mixed(Bytes())))
             .Video(0, KeyFrame()),
         "S:onCuePoint S:# S:onmetadata K",
         "",
         0,
         {}},
        {"onLastSecond goes, whatever follows it",
         TagList()
             .Video(0, KeyFrame())
             .Script(9000, Event("onLastSecond", Mixed(Bytes())))
             .Script(9000, Event("onLastSecond", Bytes().AmfNumber(2)))
             .Script(9000, Event("onLastSecond")),
         "K",
         "",
         0,
         {}},
        // A raw tag would be written back from its stored bytes as a second metadata tag.
        {"an onMetaData tag kept raw is dropped; a later valid one is imported",
         TagList().Script(0, CutMetaData()).Script(0, MetaData(Entries3())).Video(0, KeyFrame()),
         "K",
         "duration=10 width=320 foo='bar'",
         0,
         {}},
        {"an onMetaData tag kept raw alone: a new empty tag",
         TagList().Video(0, KeyFrame()).Script(0, CutMetaData()),
         "K",
         "",
         0,
         {}},
        {"other raw script tags stay",
         TagList().Script(0, Event("onCuePoint", Bytes().U8(0).Fill(2))).Video(0, KeyFrame()),
         "S:onCuePoint! K",
         "",
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flv = c.tags.Load();
        // Taken after loading, so that messages from reading the file are not counted as warnings
        // of the import.
        const size_t logged = Messages().size();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        EXPECT_EQ(DescribeTags(*flv), c.remaining);
        ASSERT_NE(meta->MetaTag, nullptr);
        // A count of 1 shows that the file's list has let go of the tag. A second holder would
        // mean that the tag could still be written with the file as well.
        EXPECT_EQ(meta->MetaTag->RefCount, 1);  // held by the metadata object alone
        EXPECT_FALSE(meta->MetaTag->TestFlags(RawPayload));
        // The list counts from 1, so Item(1) is the event name and the mixed array is the second
        // value. Even a newly made tag must have both, hence the fatal check before the items are
        // read.
        ASSERT_GE(meta->MetaTag->Amf().DataList.Count(), 2u);
        auto* event = dynamic_cast<oAmfString*>(meta->MetaTag->Amf().DataList.Item(1));
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->Value.Value, "onMetaData");
        EXPECT_EQ(DescribeEntries(*meta), c.entries);
        EXPECT_EQ(meta->MetaTag->TimeStamp.Value, c.metaTime);
        // Compares the whole list, so a case with no expected warnings also proves that tags were
        // dropped silently.
        EXPECT_EQ(MessagesSince(logged), c.warnings);
    }
}

// The second file has no script tag, so the second import must end with a new empty tag. Entries
// left over from the first file would end up in the wrong file's metadata.
TEST_F(MetaDataTest, ImportTwiceReplacesTheTag) {
    auto first = TagList().Script(0, MetaData(Entries3())).Load();
    auto second = TagList().Video(0, KeyFrame()).Load();
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*first);
    meta->ImportMetaData(*second);
    EXPECT_EQ(DescribeEntries(*meta), "");
    EXPECT_EQ(DescribeTags(*second), "K");
}

TEST_F(MetaDataTest, SettersKeepPlacesAndMoveRetypedEntries) {
    // Each entry serves an edit: a zero and a non-zero number for keepNonZero, a string where a
    // number belongs, a string to turn into a date, and a name stored twice.
    const Bytes members = Bytes()
                              .AmfName("duration")
                              .AmfNumber(0)
                              .AmfName("width")
                              .AmfNumber(320)
                              .AmfName("height")
                              .AmfString("240")
                              .AmfName("creationdate")
                              .AmfString("old")
                              .AmfName("flag")
                              .AmfBool(1)
                              .AmfName("dup")
                              .AmfNumber(1)
                              .AmfName("dup")
                              .AmfNumber(2);
    // Strings are shown in quotes, booleans as b0 or b1, and dates as d with milliseconds, a slash
    // and the zone. Numbers stand bare, so height='240' and height=240 are different types.
    const std::string before = "duration=0 width=320 height='240' creationdate='old' flag=b1 dup=1 dup=2";
    struct Case {
        const char* name;
        std::function<void(MetaDataObject&)> edit;
        std::string after;
    };
    // An entry of the right type is changed in its place, while one of another type is removed and
    // a new one goes to the end. With keepNonZero an existing number other than 0 wins: width
    // stays 320 despite 640, but duration goes from 0 to 12.5. The same flag on dup keeps the
    // first copy's 1, not the 5 passed in, and still removes the second copy.
    const Case cases[] = {
        {"keepNonZero keeps 320", [](auto& m) { m.SetNumber("width", true, 640); }, before},
        {"keepNonZero replaces 0", [](auto& m) { m.SetNumber("duration", true, 12.5); },
         "duration=12.5 width=320 height='240' creationdate='old' flag=b1 dup=1 dup=2"},
        {"without keepNonZero the number is replaced in place",
         [](auto& m) { m.SetNumber("width", false, 640); },
         "duration=0 width=640 height='240' creationdate='old' flag=b1 dup=1 dup=2"},
        {"a string where a number goes moves to the end as a number",
         [](auto& m) { m.SetNumber("height", true, 240); },
         "duration=0 width=320 creationdate='old' flag=b1 dup=1 dup=2 height=240"},
        {"string updated in place", [](auto& m) { m.SetString("creationdate", "new"); },
         "duration=0 width=320 height='240' creationdate='new' flag=b1 dup=1 dup=2"},
        {"a date where a string was", [](auto& m) { m.SetDate("creationdate", -60, 1.5e12); },
         "duration=0 width=320 height='240' flag=b1 dup=1 dup=2 creationdate=d1500000000000/-60"},
        {"bool in place and a new one appended",
         [](auto& m) {
             m.SetBool("flag", 0);
             m.SetBool("stereo", 1);
         },
         "duration=0 width=320 height='240' creationdate='old' flag=b0 dup=1 dup=2 stereo=b1"},
        {"new entries go to the end in the order set",
         [](auto& m) {
             // Neither name exists yet, so both are appended. The keepNonZero flag does not stop
             // the second one, as there is no old number to keep.
             m.SetString("xtradata", "x");
             m.SetNumber("filesize", true, 99);
         },
         before + " xtradata='x' filesize=99"},
        {"names differ in case", [](auto& m) { m.SetNumber("Duration", false, 7); }, before + " Duration=7"},
        // Readers take the last copy of a name: a set leaves one copy, the one it wrote.
        {"setting a name leaves only the copy it updated", [](auto& m) { m.SetNumber("dup", false, 3); },
         "duration=0 width=320 height='240' creationdate='old' flag=b1 dup=3"},
        {"a kept number drops its later copy", [](auto& m) { m.SetNumber("dup", true, 5); },
         "duration=0 width=320 height='240' creationdate='old' flag=b1 dup=1"},
        {"retyping drops every copy and appends one", [](auto& m) { m.SetString("dup", "x"); },
         "duration=0 width=320 height='240' creationdate='old' flag=b1 dup='x'"},
        {"keeping the first copy only", [](auto& m) { m.KeepFirstOnly("dup"); },
         "duration=0 width=320 height='240' creationdate='old' flag=b1 dup=1"},
        {"removing an absent name changes nothing", [](auto& m) { m.RemoveValue("absent"); }, before},
        {"remove takes every copy of its name",
         [](auto& m) {
             m.RemoveValue("width");
             m.RemoveValue("dup");
         },
         "duration=0 height='240' creationdate='old' flag=b1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each case, because the import takes the tag out of the file and the edit
        // changes it.
        auto flv = TagList().Script(0, MetaData(members)).Load();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        // Fatal, since the expected text after the edit only makes sense if the edit started from
        // these entries.
        ASSERT_EQ(DescribeEntries(*meta), before);
        c.edit(*meta);
        EXPECT_EQ(DescribeEntries(*meta), c.after);
    }
}

TEST_F(MetaDataTest, ObjectWithoutTag) {
    auto meta = New<MetaDataObject>();
    EXPECT_EQ(meta->TypeId(), 9999);
    // Nothing to find or change before an import.
    meta->SetNumber("duration", false, 1);
    // The setters do not create a tag on demand; MetaTag is still null after all of these calls.
    meta->SetString("a", "b");
    meta->SetBool("c", 1);
    meta->SetDate("d", 0, 0);
    meta->RemoveValue("a");
    EXPECT_EQ(meta->FindValue("duration"), nullptr);
    EXPECT_EQ(meta->MetaTag, nullptr);

    auto flv = TagList().Script(0, MetaData(Entries3())).Load();
    meta->ImportMetaData(*flv);
    // Checked fatally because the next line dereferences the result.
    ASSERT_NE(meta->FindValue("width"), nullptr);
    EXPECT_EQ(meta->FindValue("width")->Name.Value, "width");
    // The lookup compares whole names, so a leading part of width finds nothing.
    EXPECT_EQ(meta->FindValue("widt"), nullptr);
    // A copy does not receive the tag; Reset drops it.
    auto copy = New<MetaDataObject>();
    // MetaTag of the source is set at this point, so the null in the copy comes from CopyTo
    // leaving it out and not from an empty source.
    meta->CopyTo(*copy);
    EXPECT_EQ(copy->MetaTag, nullptr);
    meta->Reset();
    EXPECT_EQ(meta->MetaTag, nullptr);
}

}  // namespace
