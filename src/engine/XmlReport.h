#pragma once
// The small XML files of the tool: a declaration, <root>, the prepared lines, </root>.
#include <memory>
#include <string>
#include <string_view>

#include "core/Platform.h"
#include "core/oBase.h"

namespace zavrin {

class TextSink;

// Writes the declaration, "<root>", each line, "</root>", every line ended by one line feed,
// through a temporary file that replaces fileName only when complete. Raises on failure. The
// name is one the tool derived from another, so a symbolic link in its place is refused.
void WriteXmlReport(const StringList& lines, const std::string& fileName);
// The same file written into a completed temporary; the writer's Commit puts it in place.
std::unique_ptr<SafeFileWriter> WriteXmlReportTemporary(const StringList& lines, const std::string& fileName);
// The bytes of that file: the declaration, "<root>", the lines, "</root>", each ended by a line feed.
std::string XmlDocumentText(const StringList& lines);
// Writes those bytes into sink, a block at a time.
void WriteXmlDocument(const StringList& lines, TextSink& sink);
// Any text written into a completed temporary for fileName; by default a name of the tool's own,
// where a symbolic link is refused.
std::unique_ptr<SafeFileWriter> WriteTextTemporary(std::string_view text, const std::string& fileName,
                                                   LinkPolicy links = LinkPolicy::Refuse);

// Text taken from data, made safe as element content: & < > become &amp; &lt; &gt;; each byte
// that is not part of valid UTF-8, and each character XML does not allow at all (most control
// characters), becomes U+FFFD.
std::string XmlEscapeText(std::string_view text);

// Text for the inside of a CDATA section: every "]]>" becomes "]]]]><![CDATA[>", and invalid
// bytes and characters become U+FFFD as in XmlEscapeText.
std::string XmlCDataText(std::string_view text);

// An AMF name made into a well-formed element name: every code point not allowed at its place
// in an XML name (the colon included) and every byte that is not valid UTF-8 becomes one "_".
// An empty name stays empty (the caller decides what an empty name means).
std::string XmlElementName(std::string_view name);

// A number of the keyframe lines: the general float text with the user's decimal separator.
std::string KeyframeNumberText(double value);

}  // namespace zavrin
