/*
 * Checks the XML report writer and its text helpers by the exact bytes they give. The writer puts
 * finished lines between a fixed declaration and the closing root tag, so escaping, CDATA
 * splitting and element names are tested on the helpers alone. The last test then chains helpers
 * and writer and asks xmllint for a verdict. Output goes to a scratch directory, whose list of
 * names also shows whether a write left something behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/FloatText.h"
#include "engine/XmlReport.h"
#include "engine/XmlTestSupport.h"
#include "support/ScratchDir.h"

namespace zavrin {
namespace {

using test::ReadWholeFile;
using test::ScratchDir;

// The tests append the body and the closing root tag to this text, so reports are compared whole,
// line ends included.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";

TEST(XmlReport, WritesDeclarationRootAndTheLinesAsHeld) {
    const struct {
        StringList lines;
        std::string body;
    } cases[] = {
        {{}, ""},
        {{"<duration>12.5</duration>"}, "<duration>12.5</duration>\n"},
        // Lines are the caller's finished text: nothing is escaped or converted here.
        {{"<a>", "x & <y>", "", "</a>"}, "<a>\nx & <y>\n\n</a>\n"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.Path("report.xml");
        WriteXmlReport(c.lines, path);
        EXPECT_EQ(ReadWholeFile(path), kHead + c.body + "</root>\n");
    }
    EXPECT_EQ(dir.Names(), std::set<std::string>{"report.xml"});  // no temporary left behind
}

// The old file is far longer than the new report. A writer that overwrote it in place without
// truncating would leave a tail of x bytes after the closing root tag.
TEST(XmlReport, ReplacesAnExistingLongerFileWhole) {
    ScratchDir dir;
    const std::string path = dir.Write("out.xml", std::string(4096, 'x'));
    WriteXmlReport({"<v>1</v>"}, path);
    EXPECT_EQ(ReadWholeFile(path), kHead + "<v>1</v>\n</root>\n");
}

TEST(XmlReport, UnwritablePlaceRaisesAndLeavesNothing) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.Path("sub"));
    const std::string existingDirectory = dir.Path("sub");
    const std::string missingDirectory = dir.Path("missing/report.xml");
    // One path lies in a directory that does not exist, the other names a directory, which a file
    // cannot replace. Both must raise, and the scratch directory must still hold just the empty
    // sub.
    for (const std::string& path : {missingDirectory, existingDirectory}) {
        EXPECT_THROW(WriteXmlReport({"<a>1</a>"}, path), Exception) << path;
        EXPECT_EQ(dir.Names(), std::set<std::string>{"sub"}) << path;
        EXPECT_TRUE(std::filesystem::is_empty(existingDirectory)) << path;
    }
}

TEST(XmlReport, EscapeTextMakesDataSafeAsContent) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text 1.5", "plain text 1.5"},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"&amp;", "&amp;amp;"},
        {"]]>", "]]&gt;"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"tab\tline\nfeed", "tab\tline\nfeed"},
        // Bytes that are not valid UTF-8 and characters XML forbids become U+FFFD each.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b\x01", 4),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
    };
    for (const auto& c : cases) EXPECT_EQ(XmlEscapeText(c.in), c.out) << test::HexOfText(c.in);
}

// A CDATA section ends at the first ]]>, so the helper closes the section after ]] and opens a new
// one before the >. In x]]]>y]]>> the first bracket is plain text, and the final > completes no
// section end and stays as it is. Entities pass unchanged because CDATA does not decode them.
TEST(XmlReport, CDataTextSplitsEverySectionEnd) {
    EXPECT_EQ(XmlCDataText("<a>&amp;</a>"), "<a>&amp;</a>");
    EXPECT_EQ(XmlCDataText("]]>"), "]]]]><![CDATA[>");
    EXPECT_EQ(XmlCDataText("x]]]>y]]>>"), "x]]]]]><![CDATA[>y]]]]><![CDATA[>>");
    EXPECT_EQ(XmlCDataText("]] >]>"), "]] >]>");
    EXPECT_EQ(XmlCDataText("\xFF]]>"), "\xEF\xBF\xBD]]]]><![CDATA[>");
}

TEST(XmlReport, ElementNameReplacesWhatANameCannotHold) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"duration", "duration"},
        {"canSeekToEnd", "canSeekToEnd"},
        {"_x-1.5", "_x-1.5"},
        {"3d", "_d"},
        {"my key", "my_key"},
        {"a:b", "a_b"},
        {":", "_"},
        {"-x", "_x"},
        {".x", "_x"},
        {"x<y>&\"'", "x_y____"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é is a name character
        {"a\xC2\xB7"
         "b",
         "a\xC2\xB7"
         "b"},  // middle dot: inside a name only
        {"\xC2\xB7"
         "b",
         "_b"},
        {"\xCC\x81x", "_x"},  // combining accent cannot start
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600 lies in the allowed plane range
        {"a\xE2\x80\x94"
         "b",
         "a_b"},  // em dash: one code point, one "_"
        // One "_" for every byte that is not part of valid UTF-8.
        {"\xFF", "_"},
        {"a\xC3", "a_"},
        {"\xE2\x82x", "__x"},
        {"\xC0\xAF", "__"},
        {"\xED\xA0\x80", "___"},
        {"\xF4\x90\x80\x80", "____"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(XmlElementName(c.in), c.out) << test::HexOfText(c.in);
}

TEST(XmlReport, KeyframeNumbersKeepTheLocaleSeparator) {
    // Under a comma setting KeyframeNumberText follows the separator, while NumberToText keeps the
    // point for the same value. The guard restores the earlier settings when the test ends.
    test::ScopedFormatSettings comma(",");
    EXPECT_EQ(KeyframeNumberText(2.002), "2,002");
    EXPECT_EQ(KeyframeNumberText(1234567.0), "1234567");
    EXPECT_EQ(KeyframeNumberText(1.5e-7), "1,5E-7");
    EXPECT_EQ(NumberToText(2.002), "2.002");
}

// Lines built the way the pipeline builds them from hostile data still give well-formed XML.
TEST(XmlReport, HostileTextGivesAFileAnXmlParserAccepts) {
    ZAVRIN_REQUIRE_XMLLINT();
    const std::string hostile[] = {
        "a & b", "<tag>", "]]>", "x\xFF\xFEy", "\xC3", std::string("nul\0ctl\x1F", 8), "&#0;",
    };
    StringList lines;
    for (const auto& text : hostile) {
        lines.push_back("<creationdate>" + XmlEscapeText(text) + "</creationdate>");
        // The same hostile text also serves as an element name, so ]]> becomes ___ in both tags.
        // None of the texts is empty, since an empty name stays empty and would give a tag without
        // a name.
        const std::string name = XmlElementName(text);
        lines.push_back("<" + name + ">" + XmlEscapeText(text) + "</" + name + ">");
    }
    for (const std::string name : {"my key", "a:b", "3d", "xmlns:x", "\xC0\xAF"}) {
        lines.push_back("<" + XmlElementName(name) + "/>");
    }
    ScratchDir dir;
    const std::string path = dir.Path("hostile.xml");
    WriteXmlReport(lines, path);
    EXPECT_EQ(test::XmllintErrors(path), "") << ReadWholeFile(path);
}

}  // namespace
}  // namespace zavrin
