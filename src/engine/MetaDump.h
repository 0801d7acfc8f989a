#pragma once
// The metadata dump: the onMetaData entries a file already holds, written as XML lines.
#include <string>

#include "core/oBase.h"
#include "engine/RunResult.h"

namespace zavrin {

class oAmfData;
class IProgressDisplay;

// Reads inFile and writes its metadata entries, nested values included, to xmlFile. Success when
// the XML file has been written; otherwise the cause. Never lets an error escape. The progress of
// reading inFile is shown on progress, when given.
RunResult DumpMetaData(const std::string& inFile, const std::string& xmlFile, IProgressDisplay* progress = nullptr);

// Reads inFile and gives its metadata entries as one document in text: the bytes of the XML
// file above, or the JSON form (an object of the entries, mapped as MetaJson.h says; {} for a
// file without onMetaData). Nothing is written. Never lets an error escape.
RunResult DumpMetaDataText(const std::string& inFile, DocumentFormat format, std::string& text,
                           IProgressDisplay* progress = nullptr);

// Appends the lines of one AMF value (recursively for containers).
void DumpValue(oAmfData& value, StringList& lines);

// Appends "<name>" or, when closing, "</name>", the name made well-formed by XmlElementName;
// an empty name becomes "unspecified".
void AddTagLine(StringList& lines, const std::string& name, bool closing);

}  // namespace zavrin
