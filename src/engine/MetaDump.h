#pragma once
// The metadata dump: the onMetaData entries a file already holds, written as XML lines.
#include <string>

#include "core/oBase.h"
#include "engine/RunResult.h"

namespace zavrin {

class oAmfData;
class IProgressDisplay;
class TextSink;

// Reads inFile and writes its metadata entries, nested values included, to xmlFile. Success when
// the XML file has been written; otherwise the cause. Never lets an error escape. The progress of
// reading inFile is shown on progress, when given.
RunResult DumpMetaData(const std::string& inFile, const std::string& xmlFile, IProgressDisplay* progress = nullptr);

// Reads inFile and writes its metadata entries as one document into sink: the bytes of the XML
// file above, or the JSON form (an object of the entries, mapped as MetaJson.h says; {} for a
// file without onMetaData). The JSON is measured first against what the file's decoding budget
// has left once it is read, and one larger than that fails with nothing written (see
// WriteJsonDocument). Never lets an error escape, a failure of sink included.
RunResult DumpMetaDataText(const std::string& inFile, DocumentFormat format, TextSink& sink,
                           IProgressDisplay* progress = nullptr);
// The same document into text.
RunResult DumpMetaDataText(const std::string& inFile, DocumentFormat format, std::string& text,
                           IProgressDisplay* progress = nullptr);

// Appends the lines of one AMF value (recursively for containers).
void DumpValue(oAmfData& value, StringList& lines);

// Appends "<name>" or, when closing, "</name>", the name made well-formed by XmlElementName;
// an empty name becomes "unspecified".
void AddTagLine(StringList& lines, const std::string& name, bool closing);

}  // namespace zavrin
