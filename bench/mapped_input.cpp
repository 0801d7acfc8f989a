// What guarding mapped inputs against being cut costs: a 1 GiB file is read front to back through
// the guarded mapping of the byte stream, through a plain mapping, and with read() into memory
// (the alternative that needs no guard), and loaded as an FLV file. The file is removed afterwards.
//
//   mapped_input [directory] [MiB]     (default: /tmp 1024)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "flv/oFlv.h"

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kTagPayload = 65536;
uint32_t g_tags = 16384;  // 16384 tags of 64 KiB: just over 1 GiB; 16 a MiB from the command line

void BuildFile(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "wb");
    const uint8_t header[13] = {'F', 'L', 'V', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
    std::fwrite(header, 1, sizeof header, f);
    std::vector<uint8_t> tag(11 + kTagPayload + 4, 0x66);
    for (uint32_t i = 0; i < g_tags; ++i) {
        const uint32_t time = i * 40;
        const uint8_t head[11] = {9,
                                  kTagPayload >> 16,
                                  (kTagPayload >> 8) & 0xFF,
                                  kTagPayload & 0xFF,
                                  static_cast<uint8_t>(time >> 16),
                                  static_cast<uint8_t>(time >> 8),
                                  static_cast<uint8_t>(time),
                                  0,
                                  0,
                                  0,
                                  0};
        std::copy(head, head + 11, tag.begin());
        tag[11] = i % 25 ? 0x22 : 0x12;  // inter or key frame, H.263
        const uint32_t previous = 11 + kTagPayload;
        for (int b = 0; b < 4; ++b)
            tag[11 + kTagPayload + b] = static_cast<uint8_t>(previous >> (24 - 8 * b));
        std::fwrite(tag.data(), 1, tag.size(), f);
    }
    std::fclose(f);
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Touches one byte per page and sums them, so that nothing is optimised away.
uint64_t Touch(const uint8_t* p, uint64_t size) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < size; i += 4096) sum += p[i];
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    if (argc > 2) g_tags = static_cast<uint32_t>(std::max(1ul, std::strtoul(argv[2], nullptr, 10))) * 16;
    const std::string name = dir + "/zavrin_mapped_input_1g.flv";
    RegisterAllTypes();
    SetBatchMode(true);
    BuildFile(name);
    const uint64_t size = std::filesystem::file_size(name);
    std::printf("file: %llu bytes\n", static_cast<unsigned long long>(size));
    uint64_t sink = 0;
    for (int round = 0; round < 2; ++round) {  // the first round also warms the page cache
        auto start = Clock::now();
        {
            koStream s;
            s.LoadFromFile(name, true);
            sink += Touch(s.Data(), s.Size());
        }
        const double guarded = Since(start);

        start = Clock::now();
        {
            const int fd = open(name.c_str(), O_RDONLY);
            auto* p = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
            sink += Touch(p, size);
            munmap(const_cast<uint8_t*>(p), size);
            close(fd);
        }
        const double plain = Since(start);

        start = Clock::now();
        {
            std::vector<uint8_t> buffer(size);
            const int fd = open(name.c_str(), O_RDONLY);
            uint64_t done = 0;
            while (done < size) {
                const ssize_t n = read(fd, buffer.data() + done, size - done);
                if (n <= 0) break;
                done += static_cast<uint64_t>(n);
            }
            close(fd);
            sink += Touch(buffer.data(), size);
        }
        const double reading = Since(start);

        start = Clock::now();
        {
            oRef<oFlv> flv = New<oFlv>();
            flv->LoadFromFile(name);
            sink += flv->Tags.Count();
        }
        const double load = Since(start);
        std::printf(
            "round %d: guarded mapping %.3f s, plain mapping %.3f s, read() into memory %.3f s, "
            "FLV load %.3f s\n",
            round + 1, guarded, plain, reading, load);
    }
    std::filesystem::remove(name);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
