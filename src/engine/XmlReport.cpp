#include "engine/XmlReport.h"

#include <cstdint>

#include "core/FloatText.h"
#include "core/Platform.h"
#include "engine/TextSink.h"

namespace zavrin {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kRootOpen = "<root>\n";
constexpr std::string_view kRootClose = "</root>\n";
// U+FFFD, written for a byte of text that is not part of valid UTF-8 or for a character that
// XML 1.0 does not allow in a document at all.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at text[i]. Returns its length (1 to 4) and sets codePoint, or
// returns 0 when the bytes there are not a valid sequence: a stray continuation byte, a cut
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t value;
    uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

// XML 1.0 Char, less the surrogates, which the decoder never yields.
bool IsXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// NameStartChar of XML 1.0 (fifth edition) without the colon: a namespace-aware reader would
// take a colon in an AMF name for a prefix.
bool IsNameStartChar(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(uint32_t c) {
    return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

std::string XmlDocumentText(const StringList& lines) {
    // The whole file is built first and written in one block; it is small.
    size_t size = kDeclaration.size() + kRootOpen.size() + kRootClose.size();
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    text += kDeclaration;
    text += kRootOpen;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    text += kRootClose;
    return text;
}

void WriteXmlDocument(const StringList& lines, TextSink& sink) {
    constexpr size_t kBlockBytes = 64u << 10;
    std::string block;
    block += kDeclaration;
    block += kRootOpen;
    for (const auto& line : lines) {
        block += line;
        block += '\n';
        if (block.size() >= kBlockBytes) {
            sink.Write(block);
            block.clear();
        }
    }
    block += kRootClose;
    sink.Write(block);
}

std::unique_ptr<SafeFileWriter> WriteTextTemporary(std::string_view text, const std::string& fileName,
                                                   LinkPolicy links) {
    auto writer = std::make_unique<SafeFileWriter>(fileName, true, links);
    writer->Write(text.data(), text.size());
    writer->Finish();
    return writer;
}

std::unique_ptr<SafeFileWriter> WriteXmlReportTemporary(const StringList& lines, const std::string& fileName) {
    return WriteTextTemporary(XmlDocumentText(lines), fileName);
}

void WriteXmlReport(const StringList& lines, const std::string& fileName) {
    WriteXmlReportTemporary(lines, fileName)->Commit();
}

std::string XmlEscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        const size_t length = DecodeUtf8(text, i, c);
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (!IsXmlChar(c)) {
            out += kReplacement;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string XmlCDataText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        const size_t length = DecodeUtf8(text, i, c);
        if (length == 0 || !IsXmlChar(c)) {
            out += kReplacement;
            i += length == 0 ? 1 : length;
            continue;
        }
        // "]]>" would end the section: end it after "]]" and open a new one for the ">".
        if (c == ']' && text.substr(i, 3) == "]]>") {
            out += "]]]]><![CDATA[>";
            i += 3;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string XmlElementName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint32_t c = 0;
        const size_t length = DecodeUtf8(name, i, c);
        if (length == 0) {
            out += '_';
            ++i;
            continue;
        }
        const bool allowed = out.empty() ? IsNameStartChar(c) : IsNameChar(c);
        if (allowed) {
            out.append(name.substr(i, length));
        } else {
            out += '_';
        }
        i += length;
    }
    return out;
}

std::string KeyframeNumberText(double value) {
    return FloatToText(value);
}

}  // namespace zavrin
