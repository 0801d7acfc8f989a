/*
 * Encodes AMF payloads byte by byte, decodes them and compares the dump of their mixed array, line
 * by line, with exact expected lists. The helpers form a chain: members are encoded as name and
 * value, wrapped in an onMetaData payload, then decoded and dumped in one call. Two tests also
 * write the lines out as an XML document, to check the root element around them and to have a
 * parser accept the result. Tests whose numbers have a fraction set the decimal separator first,
 * because the dumped text depends on it.
 */
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "engine/MetaDump.h"
#include "engine/XmlReport.h"
#include "engine/XmlTestSupport.h"
#include "support/ScratchDir.h"

namespace zavrin {
namespace {

using test::Bytes;

class MetaDump : public test::AmfTest {};

// A member's name has no type marker in AMF, so the encoded value must be appended directly after
// it.
Bytes Named(const std::string& name) {
    return Bytes().AmfName(name);
}

// An onMetaData payload whose mixed array holds `members` (names and values already encoded).
Bytes MetaDataPayload(const Bytes& members) {
    // The count after marker 8 stays 0 even when members follow; the end sequence closes the
    // array. Containers inside `members` must bring their own end.
    return Bytes().AmfString("onMetaData").U8(8).U32BE(0).Append(members).AmfEnd();
}

// Decodes the payload as a file's script data would be and dumps its mixed array.
StringList DumpOf(const Bytes& payload) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; after
    // a failure here the function still runs on.
    bool failed = false;
    oRef<oAmf> amf = test::Decode(payload, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(amf->DataList.Count(), 2u);
    StringList lines;
    // Positions count from 1: value 1 is the event name, value 2 the mixed array. The array adds
    // no tag of its own, so the lines begin with its first member.
    DumpValue(test::ValueAt<oAmfData>(amf->DataList, 2), lines);
    return lines;
}

TEST_F(MetaDump, TagLinesUseWellFormedNamesAndUnspecifiedForEmpty) {
    const struct {
        std::string name;
        bool closing;
        std::string line;
    } cases[] = {
        {"duration", false, "<duration>"},
        {"duration", true, "</duration>"},
        {"", false, "<unspecified>"},
        {"", true, "</unspecified>"},
        {"my key", false, "<my_key>"},
        {"a:b", true, "</a_b>"},
        {"3d", false, "<_d>"},
    };
    for (const auto& c : cases) {
        // The line already present shows that the call appends and leaves earlier lines alone.
        StringList lines{"before"};
        AddTagLine(lines, c.name, c.closing);
        EXPECT_EQ(lines, (StringList{"before", c.line})) << c.name;
    }
}

// Every AMF type, nested containers included, as read from a payload.
TEST_F(MetaDump, EveryTypeGivesItsLines) {
    test::ScopedFormatSettings formats(".");
    Bytes members;
    members.Append(Named("duration")).AmfNumber(12.5);
    members.Append(Named("canSeekToEnd")).AmfBool(1);
    members.Append(Named("flag0")).AmfBool(0);
    members.Append(Named("flag2")).AmfBool(2);  // only the byte 1 is true
    members.Append(Named("")).AmfString("no name");
    members.Append(Named("title")).AmfString("");
    members.Append(Named("nothing")).U8(5);
    members.Append(Named("undef")).U8(6);
    // The reference index is dumped as a signed 16-bit number, so 0xFFFF reads as -1.
    members.Append(Named("ref")).U8(7).U16BE(0xFFFF);
    // A time of exactly midnight is left out, giving the date and zone alone.
    members.Append(Named("when")).U8(11).F64BE(0).U16BE(0);
    // One day plus 3723 seconds is 01:02:03 on 2 January. The zone of -60 minutes is shown with
    // its sign turned, as GMT+0100, and the clock time is not shifted by it.
    members.Append(Named("later")).U8(11).F64BE(86400000.0 + 3723000.0).U16BE(static_cast<uint16_t>(-60));
    members.Append(Named("doc")).U8(15).U32BE(8).Raw("<a>b</a>");
    // A strict array holding an object and an empty mixed array, inside the top-level mixed array.
    members.Append(Named("list")).U8(10).U32BE(3);
    // Elements of a strict array have no names, so the dump numbers them from value1.
    members.U8(3).Append(Named("k")).AmfNumber(1).Append(Named("s")).AmfString("v").AmfEnd();
    members.U8(8).U32BE(0).AmfEnd();
    // A strict array ends by its count and takes no end sequence, unlike the object and mixed
    // array before it.
    members.U8(10).U32BE(0);
    // The class name becomes a tag of its own between the member's tag and its properties.
    members.Append(Named("typed")).U8(16).AmfName("Point").Append(Named("x")).AmfNumber(-3).AmfEnd();
    members.Append(Named("anon")).U8(16).AmfName("").AmfEnd();
    members.Append(Named("long")).U8(12).U32BE(5).Raw("a<b&c");
    members.Append(Named("unsup")).U8(13);
    members.Append(Named("keyframes")).U8(3);
    members.Append(Named("filepositions")).U8(10).U32BE(2).AmfNumber(13).AmfNumber(4096);
    members.Append(Named("times")).U8(10).U32BE(2).AmfNumber(0).AmfNumber(0.5);
    // Closes the keyframes object; the two arrays inside it ended with their second number.
    members.AmfEnd();

    // clang-format off
    const StringList expected{
        "<duration>", "12.5", "</duration>",
        "<canSeekToEnd>", "true", "</canSeekToEnd>",
        "<flag0>", "false", "</flag0>",
        "<flag2>", "false", "</flag2>",
        "<unspecified>", "no name", "</unspecified>",
        "<title>", "", "</title>",
        "<nothing>", "null", "</nothing>",
        "<undef>", "undefined", "</undef>",
        "<ref>", "-1", "</ref>",
        "<when>", "1970-01-01 GMT", "</when>",
        "<later>", "1970-01-02 01:02:03 GMT+0100", "</later>",
        "<doc>", "<xml>", "<![CDATA[", "<a>b</a>", "]]>", "</xml>", "</doc>",
        "<list>",
        "<value1>", "<k>", "1", "</k>", "<s>", "v", "</s>", "</value1>",
        "<value2>", "</value2>",
        "<value3>", "</value3>",
        "</list>",
        "<typed>", "<Point>", "<x>", "-3", "</x>", "</Point>", "</typed>",
        "<anon>", "<unspecified>", "</unspecified>", "</anon>",
        "<long>", "a&lt;b&amp;c", "</long>",
        "<unsup>", "unsupported", "</unsup>",
        "<keyframes>",
        "<filepositions>", "<value1>", "13", "</value1>", "<value2>", "4096", "</value2>", "</filepositions>",
        "<times>", "<value1>", "0", "</value1>", "<value2>", "0.5", "</value2>", "</times>",
        "</keyframes>",
    };
    // clang-format on
    EXPECT_EQ(DumpOf(MetaDataPayload(members)), expected);
}

TEST_F(MetaDump, EmptyMixedArrayGivesNoLinesAndAnEmptyRoot) {
    test::ScratchDir dir;
    const StringList lines = DumpOf(MetaDataPayload(Bytes()));
    EXPECT_TRUE(lines.empty());
    const std::string path = dir.Path("dump.xml");
    WriteXmlReport(lines, path);
    EXPECT_EQ(test::ReadWholeFile(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n</root>\n");
}

// Numbers of the dump keep the user's separator, unlike the report's NumberToText.
TEST_F(MetaDump, NumbersUseTheLocaleSeparator) {
    test::ScopedFormatSettings comma(",");
    Bytes members;
    members.Append(Named("duration")).AmfNumber(12.5);
    members.Append(Named("times")).U8(10).U32BE(1).AmfNumber(2.002);
    // The separator also applies to the mantissa of a number in exponent form.
    members.Append(Named("tiny")).AmfNumber(1.5e-7);
    EXPECT_EQ(DumpOf(MetaDataPayload(members)),
              (StringList{"<duration>", "12,5", "</duration>", "<times>", "<value1>", "2,002", "</value1>",
                          "</times>", "<tiny>", "1,5E-7", "</tiny>"}));
}

// Names and texts from a hostile file: the lines are escaped and renamed, and the whole file
// passes a real XML parser.
TEST_F(MetaDump, HostileNamesAndTextsGiveWellFormedXml) {
    test::ScopedFormatSettings formats(".");
    Bytes members;
    members.Append(Named("my key")).AmfString("a & b < c > d");
    members.Append(Named("a:b")).AmfString("]]>");
    // Neither byte forms valid UTF-8, and each gets its own replacement character.
    members.Append(Named("3d")).AmfString("bad \xFF\xC3 utf8");
    // The 17 bytes include a section end, which is split: the section closes after "]]" and a new
    // one opens before ">". The inner section start stays as text, having no meaning there.
    members.Append(Named("\xFF\xFE")).U8(15).U32BE(17).Raw("x]]>y<![CDATA[\xFFz]");
    // The text is taken literally, so its ampersand is escaped again.
    members.Append(Named("xmlns:q")).U8(16).AmfName("ns:Class name").Append(Named("<i>")).AmfString("&amp;");
    members.AmfEnd();
    // XML 1.0 does not allow the control character 1 even when escaped, so it is replaced too.
    members.Append(Named("nested")).U8(10).U32BE(1).U8(3).Append(Named("k k")).AmfString("\x01").AmfEnd();

    const StringList lines = DumpOf(MetaDataPayload(members));
    // clang-format off
    const StringList expected{
        "<my_key>", "a &amp; b &lt; c &gt; d", "</my_key>",
        "<a_b>", "]]&gt;", "</a_b>",
        "<_d>", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8", "</_d>",
        "<__>", "<xml>", "<![CDATA[", "x]]]]><![CDATA[>y<![CDATA[\xEF\xBF\xBDz]", "]]>", "</xml>", "</__>",
        "<xmlns_q>", "<ns_Class_name>", "<_i_>", "&amp;amp;", "</_i_>", "</ns_Class_name>", "</xmlns_q>",
        "<nested>", "<value1>", "<k_k>", "\xEF\xBF\xBD", "</k_k>", "</value1>", "</nested>",
    };
    // clang-format on
    EXPECT_EQ(lines, expected);

    // Comes after the comparison, so the expected lines are checked first, whether or not xmllint
    // is there.
    ZAVRIN_REQUIRE_XMLLINT();
    test::ScratchDir dir;
    const std::string path = dir.Path("dump.xml");
    WriteXmlReport(lines, path);
    EXPECT_EQ(test::XmllintErrors(path), "") << test::ReadWholeFile(path);
}

// Built in code rather than read: the dump walks shared children and values made by the engine.
TEST_F(MetaDump, ValuesBuiltInCodeDumpLikeReadOnes) {
    oRef<oAmfMixed> mixed = New<oAmfMixed>();
    auto* number = Create<oAmfNumber>();
    number->Name.Value = "width";
    // A whole number has no separator, so this test needs no format settings.
    number->Value.Value = 320;
    mixed->Items.Add(number);
    mixed->Items.Add(number);  // the same child twice is dumped twice
    StringList lines;
    DumpValue(*mixed, lines);
    EXPECT_EQ(lines, (StringList{"<width>", "320", "</width>", "<width>", "320", "</width>"}));
}

}  // namespace
}  // namespace zavrin
