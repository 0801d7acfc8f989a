// Loads and saves FLV files of many small tags and prints the time each step takes, for several
// tag counts, so that the cost per tag can be seen to stay the same as files grow.
//
//   flv_load_save [tag count ...]     (default: 250000 500000 1000000)
//
// Each count runs in a fresh child process, so that no run profits from memory an earlier one
// has already brought into the process.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchTags.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "flv/oFlv.h"

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Tag;

// A header, one script tag, then audio and video tags in turn (26 and 40 ms apart).
void BuildFile(const std::string& name, uint32_t tags) {
    koStream out;
    out.WriteBlock("FLV\x01\x05\x00\x00\x00\x09", 9);
    out.WriteU32BE(0);
    const std::vector<uint8_t> script = {0x02, 0x00, 0x0A, 'o',  'n',  'M',  'e',  't',  'a',  'D', 'a',
                                         't',  'a',  0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09};
    std::vector<uint8_t> audio(24, 0x55), video(40, 0x66);
    audio[0] = 0x2E, audio[1] = 0xFF, audio[2] = 0xFB, audio[3] = 0x90;
    video[0] = 0x22, video[1] = 0x00, video[2] = 0x00, video[3] = 0x84, video[4] = 0x02, video[5] = 0x93;
    Tag(out, 18, 0, script);
    for (uint32_t i = 1; i < tags; ++i) {
        if (i % 2)
            Tag(out, 8, i / 2 * 26, audio);
        else
            Tag(out, 9, i / 2 * 40, video);
    }
    out.SaveToFile(name, true);
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

int Measure(const std::filesystem::path& dir, uint32_t count) {
    RegisterAllTypes();
    SetBatchMode(true);
    const std::string input = (dir / "in.flv").string(), output = (dir / "out.flv").string();
    BuildFile(input, count);
    const auto bytes = std::filesystem::file_size(input);
    const auto start = Clock::now();
    double load, save;
    {
        auto flv = New<oFlv>();
        flv->LoadFromFile(input);
        load = Seconds(start);
        if (flv->Tags.Count() != count) {
            std::fprintf(stderr, "read %u tags, expected %u\n", flv->Tags.Count(), count);
            return 1;
        }
        const auto saveStart = Clock::now();
        flv->SaveToFile(output, true);
        save = Seconds(saveStart);
    }
    const double total = Seconds(start);  // includes releasing the tags
    if (std::filesystem::file_size(output) != bytes) {
        std::fprintf(stderr, "output differs in size\n");
        return 1;
    }
    std::printf("%10u %12llu %10.3f %10.3f %10.3f %12.0f\n", count, static_cast<unsigned long long>(bytes),
                load, save, total, total * 1e9 / count);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {250000, 500000, 1000000};

    char pattern[] = "/tmp/zavrin-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    std::printf("%10s %12s %10s %10s %10s %12s\n", "tags", "bytes", "load s", "save s", "total s", "ns/tag");
    std::fflush(stdout);
    int status = 0;
    for (uint32_t count : counts) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) _exit(Measure(dir, count));
        int result = 0;
        if (waitpid(child, &result, 0) != child || !WIFEXITED(result) || WEXITSTATUS(result) != 0) status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
