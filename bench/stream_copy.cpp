// Copying 256 MiB between byte streams (CopyFromStream, WriteBlock) against one memcpy of the
// same size. Prints the best of a few runs of each; asserts nothing.
//
//   stream_copy [MiB]     (default: 256)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "core/koStream.h"

using zavrin::koStream;

namespace {

uint32_t g_size = 256u << 20;  // set from the command line
constexpr int kRuns = 5;

// Best wall time of kRuns runs; prepare runs untimed before each.
double BestSeconds(const std::function<void()>& prepare, const std::function<void()>& run) {
    // About 31 years in seconds, so the first run replaces it.
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // The minimum is kept rather than a mean, because other load on the machine mostly adds
        // time.
        if (elapsed.count() < best) best = elapsed.count();
    }
    return best;
}

// GB here is 10^9 bytes, and a ratio above 1 means slower than the baseline: 268,435,456 bytes in
// 0.1 s against a baseline of 0.05 s print as 100.0 ms, 2.68 GB/s and 2.00x.
void Report(const char* what, double seconds, double baseline) {
    std::printf("%-52s %8.1f ms %7.2f GB/s %6.2fx memcpy\n", what, seconds * 1e3, g_size / seconds / 1e9,
                seconds / baseline);
}

// Storing a copied byte in a volatile keeps the compiler from dropping a memcpy whose result is
// otherwise unused.
volatile uint8_t g_sink;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const unsigned long mib = std::strtoul(argv[1], nullptr, 10);
        // The clamp comes before the cast and shift because 4096 MiB is 2^32 bytes and would wrap
        // to 0 in 32 bits. An argument of 0, or one that is no number, becomes 1 MiB.
        g_size = static_cast<uint32_t>(std::clamp(mib, 1ul, 4095ul)) << 20;
    }
    uint8_t* source = static_cast<uint8_t*>(std::malloc(g_size));
    // This also touches the source's pages, so that no timed run pays for their first use.
    for (uint32_t i = 0; i < g_size; ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    koStream sourceStream;
    sourceStream.WriteBlock(source, g_size);

    std::printf("copying %u MiB, best of %d runs\n", g_size >> 20, kRuns);

    // Into new memory: every page of the destination is touched for the first time.
    uint8_t* fresh = nullptr;
    const double memcpyFresh = BestSeconds(
        [&] {
            std::free(fresh);
            fresh = static_cast<uint8_t*>(std::malloc(g_size));
        },
        [&] { std::memcpy(fresh, source, g_size); });
    g_sink = fresh[g_size - 1];
    std::free(fresh);
    Report("memcpy into new memory", memcpyFresh, memcpyFresh);

    std::unique_ptr<koStream> destination;
    const double copyFresh = BestSeconds(
        [&] {
            // Releases the last run's stream first; the assignment alone would destroy it only
            // after the new one exists.
            destination.reset();
            destination = std::make_unique<koStream>();
            // The source was left at its end, by the WriteBlock that filled it or by the previous
            // copy.
            sourceStream.SetPosition(1);
        },
        [&] { destination->CopyFromStream(sourceStream, g_size); });
    g_sink = destination->ByteAt(g_size);
    Report("CopyFromStream into a new stream (growing)", copyFresh, memcpyFresh);

    const double writeFresh = BestSeconds(
        [&] {
            destination.reset();
            destination = std::make_unique<koStream>();
        },
        [&] { destination->WriteBlock(source, g_size); });
    g_sink = destination->ByteAt(g_size);
    Report("WriteBlock into a new stream (growing)", writeFresh, memcpyFresh);

    // Into memory already touched: the copy alone.
    uint8_t* warm = static_cast<uint8_t*>(std::malloc(g_size));
    // Brings the pages in beforehand, leaving only the copying in the timed part.
    std::memset(warm, 0, g_size);
    const double memcpyWarm = BestSeconds([] {}, [&] { std::memcpy(warm, source, g_size); });
    g_sink = warm[g_size - 1];
    std::free(warm);
    Report("memcpy into touched memory", memcpyWarm, memcpyWarm);

    const double copyWarm = BestSeconds(
        [&] {
            // The destination still holds the g_size bytes of the last WriteBlock run, so going
            // back to position 1 makes the copy overwrite them instead of growing the stream.
            destination->SetPosition(1);
            sourceStream.SetPosition(1);
        },
        [&] { destination->CopyFromStream(sourceStream, g_size); });
    Report("CopyFromStream over a stream's own bytes", copyWarm, memcpyWarm);

    const double writeWarm =
        BestSeconds([&] { destination->SetPosition(1); }, [&] { destination->WriteBlock(source, g_size); });
    Report("WriteBlock over a stream's own bytes", writeWarm, memcpyWarm);

    g_sink = destination->ByteAt(1);
    std::free(source);
    return 0;
}
