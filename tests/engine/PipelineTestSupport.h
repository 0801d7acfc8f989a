#pragma once
// The setting of the pipeline tests: fixed number and date formats and a fixed clock, a scratch
// directory, and an independent walk over the bytes of a written FLV file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/EngineTestSupport.h"
#include "engine/MetaDataObject.h"
#include "engine/XmlTestSupport.h"
#include "flv/oFlv.h"
#include "support/ScratchDir.h"

namespace zavrin::test {

// 2023-03-15 12:00:00 local time, one hour east of Greenwich.
class FixedClock : public Clock {
  public:
    double Now() const override { return now; }
    int32_t Bias() const override { return bias; }
    double now = 45000.5;
    int32_t bias = -60;
};

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StatErr::ResetForTests();
        Clock::SetCurrent(&clock);
    }
    void TearDown() override {
        Clock::SetCurrent(nullptr);
        StatErr::ResetForTests();  // the pipeline leaves batch mode on
    }

    ScopedFormatSettings formats{"."};
    FixedClock clock;
    ScratchDir dir;
};

// One tag of a written file, found by walking its bytes (not through the library's reader).
struct WrittenTag {
    uint8_t type;
    uint64_t offset;   // of the tag header
    uint32_t size;     // header and payload
    uint32_t trailer;  // the previous-tag size that follows it
};

struct WrittenFile {
    uint64_t headerBytes = 0;  // header with its extra bytes and the first previous-tag size
    std::vector<WrittenTag> tags;
    bool complete = false;  // the walk ended exactly at the end of the file
    // Sum of size + 4 over the tags of one type.
    uint64_t Bytes(uint8_t type) const {
        uint64_t sum = 0;
        for (const auto& tag : tags)
            if (tag.type == type) sum += tag.size + 4;
        return sum;
    }
};

inline WrittenFile WalkFlv(const std::string& bytes) {
    WrittenFile out;
    const auto byte = [&bytes](uint64_t at) -> uint32_t { return static_cast<unsigned char>(bytes[at]); };
    const auto be = [&byte](uint64_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | byte(at + i);
        return v;
    };
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return out;
    out.headerBytes = be(5, 4) + 4;
    uint64_t at = out.headerBytes;
    while (at + 11 <= bytes.size()) {
        const uint32_t size = 11 + be(at + 1, 3);
        if (at + size + 4 > bytes.size()) return out;
        out.tags.push_back({static_cast<uint8_t>(byte(at)), at, size, be(at + size, 4)});
        at += size + 4;
    }
    out.complete = at == bytes.size();
    return out;
}

// The entries of the onMetaData tag of a file, as DescribeEntries writes them.
inline std::string EntriesOf(const std::string& path) {
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    return DescribeEntries(*meta);
}

// The lines of an XML file between <root> and </root>.
inline std::vector<std::string> BodyLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadWholeFile(path);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (lines.size() >= 3) lines = std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
    return lines;
}

// What a shell command prints on standard output, for the independent readers the tests run.
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Whether a program is on PATH.
inline bool HaveProgram(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace zavrin::test
