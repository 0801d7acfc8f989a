// Loads hostile FLV files built to make the loader allocate as much, or work as long, as possible
// per input byte, and one with a large real keyframe index, and prints for each the peak heap
// and the CPU seconds per MB (10^6 bytes) of input the load takes, against the bounds of 2 times
// the input size plus 64 MiB and 0.1 s per MB.
//
//   hostile_memory [directory] [MiB]     (default: /tmp; no further file)
//
// With MiB, a further file of that many MiB of script tags whose payload is one null (16 bytes a
// tag) is loaded last: 400 gives the size of a large upload.
//
// Each file is loaded in a fresh child process. The heap is counted by wrapping the C allocator
// of this program (operator new ends there too): live bytes are the usable sizes of the blocks
// handed out, and the peak is taken over the load alone; the chunks the block pool maps for tags
// are added to it. The CPU time is the child's user and system time over the load alone. The
// files are removed afterwards.
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/BlockPool.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"

// ---------------------------------------------------------------------------------------------
// Counting allocator

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t delta) {
    const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void* Counted(void* p) {
    if (p) Count(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    return Counted(__libc_malloc(n));
}
void* calloc(size_t n, size_t size) {
    return Counted(__libc_calloc(n, size));
}
void free(void* p) {
    if (p) Count(-static_cast<int64_t>(malloc_usable_size(p)));
    __libc_free(p);
}
void* realloc(void* p, size_t n) {
    const int64_t before = p ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, n);
    if (q) {
        Count(static_cast<int64_t>(malloc_usable_size(q)) - before);
    } else if (n == 0 && p) {
        Count(-before);
    }
    return q;
}
void* memalign(size_t alignment, size_t n) {
    return Counted(__libc_memalign(alignment, n));
}
void* aligned_alloc(size_t alignment, size_t n) {
    return Counted(__libc_memalign(alignment, n));
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = Counted(p);
    return 0;
}
}

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMaxPayload = 0xFFFFFF;

// What a load may take: heap against the input's size, and CPU time per MB of it.
constexpr uint64_t kHeapPerInputByte = 2;
constexpr uint64_t kHeapBase = 64ull << 20;
constexpr double kCpuSecondsPerMB = 0.1;

// Writes the file in pieces, so that building it costs the bench little memory.
class FileBuilder {
  public:
    explicit FileBuilder(const std::string& name) : m_file(std::fopen(name.c_str(), "wb")) {
        if (!m_file) throw std::runtime_error("cannot create " + name);
        const uint8_t header[13] = {'F', 'L', 'V', 1, 0x08, 0, 0, 0, 9, 0, 0, 0, 0};
        Put(header, sizeof header);
    }
    ~FileBuilder() {
        if (m_file) std::fclose(m_file);
    }
    void Put(const void* data, size_t n) { std::fwrite(data, 1, n, m_file); }
    void ScriptTag(const std::vector<uint8_t>& payload) { Tag(18, payload); }
    void Tag(uint8_t type, const std::vector<uint8_t>& payload) {
        const uint32_t n = static_cast<uint32_t>(payload.size());
        const uint8_t header[11] = {type,
                                    static_cast<uint8_t>(n >> 16),
                                    static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
        Put(header, sizeof header);
        Put(payload.data(), payload.size());
        const uint32_t previous = 11 + n;
        const uint8_t size[4] = {static_cast<uint8_t>(previous >> 24), static_cast<uint8_t>(previous >> 16),
                                 static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)};
        Put(size, sizeof size);
    }

  private:
    FILE* m_file;
};

void U32BE(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Number(std::vector<uint8_t>& v, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    v.push_back(0);
    for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
void Name(std::vector<uint8_t>& v, const std::string& s) {
    v.push_back(static_cast<uint8_t>(s.size() >> 8));
    v.push_back(static_cast<uint8_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

// Strict arrays of one null each, 0A 00000001 05, as many as fit in one tag.
std::vector<uint8_t> ArraysOfOneNull() {
    std::vector<uint8_t> p;
    for (uint32_t i = 0; i < kMaxPayload / 6; ++i) {
        p.push_back(0x0A);
        U32BE(p, 1);
        p.push_back(0x05);
    }
    return p;
}

// One strict array of nulls filling the tag: one value per input byte.
std::vector<uint8_t> ArrayOfNulls() {
    std::vector<uint8_t> p{0x0A};
    U32BE(p, kMaxPayload - 5);
    p.resize(kMaxPayload, 0x05);
    return p;
}

// An object of members with empty names holding null (00 00 05): one named value per 3 bytes.
std::vector<uint8_t> ObjectOfNamedNulls() {
    std::vector<uint8_t> p{0x03};
    while (p.size() + 3 + 3 <= kMaxPayload) p.insert(p.end(), {0x00, 0x00, 0x05});
    p.insert(p.end(), {0x00, 0x00, 0x09});
    return p;
}

// onMetaData with a few entries and a keyframe index of n entries (real metadata, just large).
std::vector<uint8_t> MetaDataWithKeyframes(uint32_t n) {
    std::vector<uint8_t> p{0x02};
    Name(p, "onMetaData");
    p.push_back(0x08);
    U32BE(p, 3);
    Name(p, "duration");
    Number(p, n * 2.0);
    Name(p, "filesize");
    Number(p, 123456789.0);
    Name(p, "keyframes");
    p.push_back(0x03);
    Name(p, "filepositions");
    p.push_back(0x0A);
    U32BE(p, n);
    for (uint32_t i = 0; i < n; ++i) Number(p, 13.0 + i * 4096.0);
    Name(p, "times");
    p.push_back(0x0A);
    U32BE(p, n);
    for (uint32_t i = 0; i < n; ++i) Number(p, i * 2.0);
    p.insert(p.end(), {0x00, 0x00, 0x09, 0x00, 0x00, 0x09});
    return p;
}

struct Case {
    const char* name;
    const char* what;
    void (*build)(FileBuilder&);
};

const Case kCases[] = {
    {"arrays_16m", "one script tag of strict arrays of one null",
     [](FileBuilder& f) { f.ScriptTag(ArraysOfOneNull()); }},
    {"null_tags_16m", "1,000,000 script tags, payload one null",
     [](FileBuilder& f) {
         for (int i = 0; i < 1000000; ++i) f.ScriptTag({0x05});
     }},
    {"audio_tags_16m", "1,000,000 audio tags, payload the flags byte alone",
     [](FileBuilder& f) {
         for (int i = 0; i < 1000000; ++i) f.Tag(8, {0x2E});
     }},
    {"nulls_16m", "one strict array of 16.7 million nulls",
     [](FileBuilder& f) { f.ScriptTag(ArrayOfNulls()); }},
    {"named_nulls_16m", "one object of 5.6 million empty-named nulls",
     [](FileBuilder& f) { f.ScriptTag(ObjectOfNamedNulls()); }},
    {"arrays_64m", "four script tags of strict arrays of one null",
     [](FileBuilder& f) {
         const auto p = ArraysOfOneNull();
         for (int i = 0; i < 4; ++i) f.ScriptTag(p);
     }},
    {"null_tags_64m", "4,000,000 script tags, payload one null",
     [](FileBuilder& f) {
         for (int i = 0; i < 4000000; ++i) f.ScriptTag({0x05});
     }},
    {"keyframes_930k", "onMetaData with a keyframe index of 930,000 entries, alone in the file (more values than its size allows)",
     [](FileBuilder& f) { f.ScriptTag(MetaDataWithKeyframes(930000)); }},
};

// The size of the further file of one-null script tags; 0 for none.
uint64_t g_nullTagMiB = 0;

// Script tags whose payload is one null until the file holds g_nullTagMiB MiB: 16 bytes a tag.
void NullTagsOfSize(FileBuilder& f) {
    const uint64_t tags = ((g_nullTagMiB << 20) - 13) / 16;
    for (uint64_t i = 0; i < tags; ++i) f.ScriptTag({0x05});
}

struct Result {
    int64_t peak;
    double seconds;
    double cpuSeconds;
    uint32_t tags;
    uint32_t rawTags;
    uint32_t decodedValues;
    bool failed;
};

uint32_t CountValues(ObjList& list) {
    uint32_t n = 0;
    for (uint32_t i = 1; i <= list.Count(); ++i) {
        ++n;
        oBase* item = list.Item(i);
        // Containers keep their children in an object list among their properties.
        for (int p = 1; p <= item->PropertyCount(); ++p)
            if (auto* children = dynamic_cast<ObjList*>(item->PropertyAt(p))) n += CountValues(*children);
    }
    return n;
}

// User and system time this process has taken so far.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Result LoadInChild(const std::string& file) {
    Result r{};
    const double cpuStart = CpuSeconds();
    g_peak.store(g_live.load());
    const int64_t base = g_live.load();
    // Tags come from chunks the block pool maps itself, outside the C allocator. The pool only
    // grows, so adding what it mapped during the load to the allocator's peak bounds the true
    // peak from above.
    const auto poolBase = static_cast<int64_t>(BlockPool::ChunkBytes());
    // The tag list's records, past a megabyte, are a mapping of their own as well.
    BlockPool::ResetLargePeak();
    const auto largeBase = static_cast<int64_t>(BlockPool::LargeBytes());
    const auto start = Clock::now();
    {
        oRef<oFlv> flv = New<oFlv>();
        try {
            flv->LoadFromFile(file);
        } catch (const std::exception&) {
            r.failed = true;
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.cpuSeconds = CpuSeconds() - cpuStart;
        r.peak = g_peak.load() - base + (static_cast<int64_t>(BlockPool::ChunkBytes()) - poolBase) +
                 (static_cast<int64_t>(BlockPool::LargeBytesPeak()) - largeBase);
        r.tags = flv->Tags.Count();
        for (uint32_t i = 1; i <= r.tags; ++i) {
            auto* tag = dynamic_cast<oFlvTag*>(flv->Tags.Item(i));
            if (tag->TestFlags(RawPayload)) ++r.rawTags;
            if (auto* script = dynamic_cast<oFlvAmfTag*>(tag))
                r.decodedValues += CountValues(script->Amf().DataList);
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    g_nullTagMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    const std::string sizedName = "null_tags_" + std::to_string(g_nullTagMiB) + "mib";
    if (g_nullTagMiB > 0)
        cases.push_back({sizedName.c_str(), "script tags of one null up to the size asked for", &NullTagsOfSize});
    RegisterAllTypes();
    SetBatchMode(true);  // as the tool runs
    std::printf("%-16s %12s %12s %12s %6s %8s %8s %8s %9s %10s  %s\n", "file", "bytes", "peak heap", "bound",
                "ratio", "seconds", "cpu s", "cpu s/MB", "raw tags", "values", "");
    bool allWithin = true;
    for (const Case& c : cases) {
        const std::string file = dir + "/zavrin_hostile_" + c.name + ".flv";
        {
            FileBuilder builder(file);
            c.build(builder);
        }
        const uint64_t bytes = std::filesystem::file_size(file);
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            const Result r = LoadInChild(file);
            const ssize_t written = write(pipeFds[1], &r, sizeof r);
            _exit(written == sizeof r ? 0 : 1);
        }
        close(pipeFds[1]);
        Result r{};
        const bool got = read(pipeFds[0], &r, sizeof r) == sizeof r;
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        std::filesystem::remove(file);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-16s %12llu  child failed (status %d)\n", c.name,
                        static_cast<unsigned long long>(bytes), status);
            allWithin = false;
            continue;
        }
        const uint64_t bound = kHeapPerInputByte * bytes + kHeapBase;
        const double cpuPerMB = r.cpuSeconds / (static_cast<double>(bytes) / 1e6);
        const bool within = static_cast<uint64_t>(r.peak) <= bound && cpuPerMB <= kCpuSecondsPerMB;
        allWithin = allWithin && within;
        std::printf("%-16s %12llu %12lld %12llu %5.1fx %8.2f %8.2f %8.4f %9u %10u  %s%s\n", c.name,
                    static_cast<unsigned long long>(bytes), static_cast<long long>(r.peak),
                    static_cast<unsigned long long>(bound),
                    static_cast<double>(r.peak) / static_cast<double>(bytes), r.seconds, r.cpuSeconds, cpuPerMB,
                    r.rawTags, r.decodedValues, within ? "within" : "OVER", r.failed ? " (load failed)" : "");
        std::printf("%-16s %s\n", "", c.what);
    }
    return allWithin ? 0 : 2;
}
