#include "engine/MetaDump.h"

#include <cerrno>

#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfLongString.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfUnsupported.h"
#include "amf/oAmfXml.h"
#include "core/DecodeContext.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/MetaDataObject.h"
#include "engine/MetaJson.h"
#include "engine/Paths.h"
#include "engine/TextSink.h"
#include "engine/XmlReport.h"
#include "flv/oFlv.h"

namespace zavrin {

namespace {

// The named members of an object, mixed array or typed object: each inside an element named
// after it. Items that are not AMF values cannot come from a file and are passed over.
void DumpMembers(const ObjList& items, StringList& lines) {
    for (uint32_t i = 1; i <= items.Count(); ++i) {
        auto* member = dynamic_cast<oAmfData*>(items.Item(i));
        if (!member) continue;
        AddTagLine(lines, member->Name.Value, false);
        DumpValue(*member, lines);
        AddTagLine(lines, member->Name.Value, true);
    }
}

}  // namespace

namespace {

// Reads the file and writes the dump's document of its metadata into sink.
void DumpDocument(const std::string& inFile, DocumentFormat format, TextSink& sink,
                  IProgressDisplay* progress) {
    StatErr status;
    PrepareRunStatus(status, progress);
    oRef<oFlv> file = New<oFlv>();
    oRef<MetaDataObject> meta = New<MetaDataObject>();
    file->ReportTo(&status);
    // The budget the reading takes its tags and values from; the JSON text is taken from what it
    // leaves. Sized as the reading would size its own.
    DecodeBudget budget(DecodeBudget::ForFile(FactsOfName(inFile).size));
    file->LoadFromFile(inFile, oFlv::kReadWindow, &budget);
    meta->ImportMetaData(*file);
    oAmfMixed* entries = meta->Entries();
    if (format == DocumentFormat::Json) {
        // The top level is the mixed array itself: its members, without the "$mixed" mark.
        WriteJsonDocument(sink, budget, [entries](JsonWriter& out) {
            out.BeginObject();
            if (entries) WriteMembersJson(entries->Items, out);
            out.EndObject();
        });
        return;
    }
    StringList lines;
    if (entries) DumpValue(*entries, lines);
    WriteXmlDocument(lines, sink);
}

RunResult Failed(const std::exception& e, const std::string& inFile, int savedErrno) {
    return RunResult::Failure(FailureCause(e, inFile, savedErrno));
}

}  // namespace

RunResult DumpMetaData(const std::string& inFile, const std::string& xmlFile, IProgressDisplay* progress) {
    errno = 0;
    try {
        // The dump never replaces the file it describes.
        if (NamesSameFile(xmlFile, inFile))
            return RunResult::Failure("The dump " + xmlFile + " would replace the input file.");
        StringSink text;
        DumpDocument(inFile, DocumentFormat::Xml, text, progress);
        WriteTextTemporary(text.Text(), xmlFile)->Commit();
        return RunResult::Success();
    } catch (const std::exception& e) {
        return Failed(e, inFile, errno);
    } catch (...) {
        return RunResult::Failure(kUnknownFailure);
    }
}

RunResult DumpMetaDataText(const std::string& inFile, DocumentFormat format, TextSink& sink,
                           IProgressDisplay* progress) {
    errno = 0;
    try {
        DumpDocument(inFile, format, sink, progress);
        return RunResult::Success();
    } catch (const std::exception& e) {
        return Failed(e, inFile, errno);
    } catch (...) {
        return RunResult::Failure(kUnknownFailure);
    }
}

RunResult DumpMetaDataText(const std::string& inFile, DocumentFormat format, std::string& text,
                           IProgressDisplay* progress) {
    StringSink sink;
    const RunResult result = DumpMetaDataText(inFile, format, sink, progress);
    if (result) text = sink.Take();
    return result;
}

void AddTagLine(StringList& lines, const std::string& name, bool closing) {
    // AMF names are arbitrary bytes; the element name is made well-formed here, so that every
    // caller gets a readable file.
    std::string element = XmlElementName(name);
    if (element.empty()) element = "unspecified";
    lines.push_back((closing ? "</" : "<") + element + ">");
}

void DumpValue(oAmfData& value, StringList& lines) {
    switch (value.TypeId()) {
        case oAmfNumber::kTypeId:
            lines.push_back(KeyframeNumberText(static_cast<oAmfNumber&>(value).Value.Value));
            break;
        case oAmfBool::kTypeId:  // only the byte 1 is true
            lines.push_back(static_cast<oAmfBool&>(value).Value.Value == 1 ? "true" : "false");
            break;
        case oAmfString::kTypeId:
            lines.push_back(XmlEscapeText(static_cast<oAmfString&>(value).Value.Value));
            break;
        case oAmfLongString::kTypeId:
            lines.push_back(XmlEscapeText(static_cast<oAmfLongString&>(value).Value.Value));
            break;
        case oAmfObject::kTypeId:
            DumpMembers(static_cast<oAmfObject&>(value).Items, lines);
            break;
        case oAmfMixed::kTypeId:
            DumpMembers(static_cast<oAmfMixed&>(value).Items, lines);
            break;
        case oAmfNull::kTypeId:
            lines.push_back("null");
            break;
        case oAmfUndef::kTypeId:
            lines.push_back("undefined");
            break;
        case oAmfUnsupported::kTypeId:
            lines.push_back("unsupported");
            break;
        case oAmfType7::kTypeId:
            lines.push_back(std::to_string(static_cast<oAmfType7&>(value).Value.Value));
            break;
        case oAmfArray::kTypeId: {  // elements have no names, so they are numbered from 1
            const ObjList& items = static_cast<oAmfArray&>(value).Items;
            for (uint32_t k = 1; k <= items.Count(); ++k) {
                auto* element = dynamic_cast<oAmfData*>(items.Item(k));
                if (!element) continue;
                const std::string tag = "value" + std::to_string(k);
                lines.push_back("<" + tag + ">");
                DumpValue(*element, lines);
                lines.push_back("</" + tag + ">");
            }
            break;
        }
        case oAmfDate::kTypeId:  // its display text, which comes from the locale's formats
            lines.push_back(XmlEscapeText(Utf16ToUtf8(value.GetValueText())));
            break;
        case oAmfXml::kTypeId:
            lines.push_back("<xml>");
            lines.push_back("<![CDATA[");
            lines.push_back(XmlCDataText(static_cast<oAmfXml&>(value).Value.Value));
            lines.push_back("]]>");
            lines.push_back("</xml>");
            break;
        case oAmfCustom::kTypeId: {  // the members inside an element named after the class
            auto& custom = static_cast<oAmfCustom&>(value);
            AddTagLine(lines, custom.ClassName.Value, false);
            DumpMembers(custom.Items, lines);
            AddTagLine(lines, custom.ClassName.Value, true);
            break;
        }
        default:  // a value without content
            break;
    }
}

}  // namespace zavrin
