#pragma once
// Helpers for the tests of the XML outputs: fixed number and date formats, reading a file back,
// and a real XML parser's verdict.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/Platform.h"

namespace zavrin::test {

// Installs format settings for one scope and restores the previous ones afterwards.
class ScopedFormatSettings {
  public:
    explicit ScopedFormatSettings(const std::string& decimalSeparator) : m_saved(FormatSettings::Current()) {
        FormatSettings settings;
        settings.DecimalSeparator = decimalSeparator;
        settings.ShortDateFormat = "%Y-%m-%d";
        settings.LongTimeFormat = "%H:%M:%S";
        FormatSettings::SetCurrent(settings);
    }
    ~ScopedFormatSettings() { FormatSettings::SetCurrent(m_saved); }
    ScopedFormatSettings(const ScopedFormatSettings&) = delete;
    ScopedFormatSettings& operator=(const ScopedFormatSettings&) = delete;

  private:
    FormatSettings m_saved;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a text in hex, to name a failing case whose text does not print.
inline std::string HexOfText(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

inline bool XmllintAvailable() {
    return std::system("command -v xmllint >/dev/null 2>&1") == 0;
}

// xmllint's complaints about the file; empty when it parses the file as well-formed XML.
// The path is a scratch path of the test, free of quotes.
inline std::string XmllintErrors(const std::string& path) {
    const std::string command = "xmllint --noout '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0 && output.empty()) output = "xmllint exit status " + std::to_string(status);
    return output;
}

}  // namespace zavrin::test

// Skips the calling test when no XML parser is installed (CI installs one).
#define ZAVRIN_REQUIRE_XMLLINT()                                                          \
    do {                                                                                  \
        if (!::zavrin::test::XmllintAvailable())                                          \
            GTEST_SKIP() << "xmllint is not on PATH; the well-formedness check needs it"; \
    } while (0)
