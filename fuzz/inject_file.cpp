// Fuzzes the whole injection: the input is written to a file, then loaded, its statistics taken
// (picture sizes from codec headers, keyframes, frame counts, AAC and Opus play times), the index
// and entries built and the result saved, as a run of the program does. So every bit reader of
// the codec headers meets hostile bytes behind real tag layouts. A run may fail (false), but must
// never crash, leak or run away; a file it wrote must load again and inject again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/StatErr.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "engine/InjectMetaData.h"

using namespace zavrin;

namespace {

std::string g_dir;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// The files a run leaves: the input, the two outputs and the report.
void RemoveDir() {
    for (const char* name : {"/in.flv", "/out.flv", "/out.xml", "/again.flv"})
        std::remove((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterAllTypes();
    char pattern[] = "/tmp/zavrin-fuzz-inject-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    g_dir = pattern;
    // libFuzzer ends with exit(), which runs this; a crash leaves the files for inspection.
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = g_dir + "/in.flv";
    const std::string out = g_dir + "/out.flv";
    if (!WriteFile(in, data, size)) std::abort();
    // The options follow the size, so that every seed meets each of them as it grows or shrinks.
    const bool lastSecond = size & 1;
    const bool report = size & 2;
    StatErr::ResetForTests();
    if (!InjectMetaData(in, out, {.report = report, .lastSecond = lastSecond, .keyframeIndex = true})) return 0;

    // What the program wrote is a file it reads and injects again.
    StatErr::ResetForTests();
    if (!InjectMetaData(out, g_dir + "/again.flv", {.lastSecond = lastSecond, .keyframeIndex = true})) std::abort();
    return 0;
}
