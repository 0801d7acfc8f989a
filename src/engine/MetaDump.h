#pragma once
// The metadata dump: the onMetaData entries a file already holds, written as XML lines.
#include <string>

#include "core/oBase.h"

namespace zavrin {

class oAmfData;

// Reads inFile and writes its metadata entries, nested values included, to xmlFile. True when
// the XML file has been written; false on any failure. Never lets an error escape.
bool DumpMetaData(const std::string& inFile, const std::string& xmlFile);

// Appends the lines of one AMF value (recursively for containers).
void DumpValue(oAmfData& value, StringList& lines);

// Appends "<name>" or, when closing, "</name>", the name made well-formed by XmlElementName;
// an empty name becomes "unspecified".
void AddTagLine(StringList& lines, const std::string& name, bool closing);

}  // namespace zavrin
