#pragma once
// The setting of the pipeline tests: fixed number and date formats and a fixed clock, a scratch
// directory, and an independent walk over the bytes of a written FLV file (support/FlvWalk.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/CheckMetaData.h"
#include "engine/EngineTestSupport.h"
#include "engine/MetaDataObject.h"
#include "engine/XmlTestSupport.h"
#include "flv/oFlv.h"
#include "support/FlvWalk.h"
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
        StatErr::ResetForTests();
    }

    ScopedFormatSettings formats{"."};
    FixedClock clock;
    ScratchDir dir;
};

// The entries of the onMetaData tag of a file, as DescribeEntries writes them.
inline std::string EntriesOf(const std::string& path) {
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    return DescribeEntries(*meta);
}

// The check's lines ("entry: text") for a file; a run that fails fails the test.
inline std::vector<std::string> CheckLines(const std::string& path) {
    std::vector<Disagreement> disagreements;
    const RunResult result = CheckMetaData(path, disagreements);
    EXPECT_TRUE(result) << result.cause;
    std::vector<std::string> lines;
    for (const Disagreement& d : disagreements) lines.push_back(d.Line());
    return lines;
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
