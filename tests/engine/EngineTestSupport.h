#pragma once
// Texts that describe a tag list and the metadata entries, so that a test can state the whole
// expected result in one line.
#include <cstdio>
#include <string>

#include "amf/oAmfBool.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"
#include "engine/MetaDataObject.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"

namespace zavrin::test {

inline std::string NumberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// "A", "V", "K" (keyframe), "S:<event>" ("S:#" when the first value is not a string), "T<type>"
// for other tags; "!" after a tag kept raw; "@<time>" with withTimes. Blank-separated.
inline std::string DescribeTags(oFlv& flv, bool withTimes = false) {
    std::string out;
    for (uint32_t i = 1; i <= flv.TagCount(); ++i) {
        oFlvTag* tag = flv.TagAt(i);
        if (!out.empty()) out += ' ';
        switch (tag->TagType.Value) {
            case 8:
                out += 'A';
                break;
            case 9:
                out += IsKeyframe(*tag) ? 'K' : 'V';
                break;
            case 18: {
                auto* script = dynamic_cast<oFlvAmfTag*>(tag);
                const auto* first = script && script->Amf().DataList.Count()
                                        ? dynamic_cast<const oAmfString*>(script->Amf().DataList.Item(1))
                                        : nullptr;
                out += "S:" + (first ? first->Value.Value : std::string("#"));
                break;
            }
            default:
                out += 'T' + std::to_string(tag->TagType.Value);
        }
        if (tag->TestFlags(RawPayload)) out += '!';
        if (withTimes) out += '@' + std::to_string(tag->TimeStamp.Value);
    }
    return out;
}

// name=value for each entry, blank-separated: numbers as they are, 'text' for strings, b<byte>
// for booleans, d<ms>/<zone> for dates, [n] for containers of n items.
inline std::string DescribeEntries(MetaDataObject& meta) {
    oAmfMixed* entries = meta.Entries();
    if (!entries) return "(no tag)";
    std::string out;
    for (uint32_t i = 1; i <= entries->Items.Count(); ++i) {
        auto* value = dynamic_cast<oAmfData*>(entries->Items.Item(i));
        if (!out.empty()) out += ' ';
        out += value->Name.Value + '=';
        if (auto* number = dynamic_cast<oAmfNumber*>(value))
            out += NumberText(number->Value.Value);
        else if (auto* text = dynamic_cast<oAmfString*>(value))
            out += '\'' + text->Value.Value + '\'';
        else if (auto* flag = dynamic_cast<oAmfBool*>(value))
            out += 'b' + std::to_string(flag->Value.Value);
        else if (auto* date = dynamic_cast<oAmfDate*>(value))
            out += 'd' + NumberText(date->Date.Value) + '/' + std::to_string(date->Zone.Value);
        else
            out += "<" + std::to_string(value->DataType.Value) + ">";
    }
    return out;
}

}  // namespace zavrin::test
