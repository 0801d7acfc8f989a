// The least a run can spend reading an FLV file whose metadata it computes: every tag header is
// visited and nothing else is done with it (the type, the payload length, the time and the first
// payload byte are summed, so that nothing is optimised away). The file stays in the page cache
// between the ways, which are timed one after another, each several times (median):
//
//   pread      the file read front to back into one reused buffer of 1 MiB
//   pread-hdr  one 16-byte pread per tag (a system call per tag)
//   mmap       the file mapped and the headers read in the mapping (faults with the kernel's
//              fault-around), then unmapped
//   mmap-seq   the same with MADV_SEQUENTIAL; mmap-rand with MADV_RANDOM
//   populate   the same after MADV_POPULATE_READ (the page tables filled in one call)
//   map-pop    the same with MAP_POPULATE
//   prefetch   the mapping, with the next pages touched ahead of the walk
//   ahead-N    N helper threads copy the next 4 MiB window (pread, in chunks of 256 KiB) while
//              this thread walks the current one, and it copies what they did not take: the
//              loader's reading ahead; ahead-0 is the same with no helper. -huge with the two
//              windows in huge pages.
//   split-N    N threads each take the next segment of 8 MiB, copy it a chunk of 256 KiB at a
//              time and walk the chunk at once, a segment other than the first from where four
//              previous-tag sizes in a row count the tags before them: the loader's walking ahead
//   mapsplit-N the same in the mapping, each thread letting go of its segment's pages after
//   copy       the walk alone, over a copy of the whole file that eight other threads made
//              beforehand (not timed); copy-huge with the copy in huge pages
//
// Printed: the median wall time, its spread, and the minor page faults of one pass. The munmap is
// timed apart (it is part of the mapping ways' time).
//
//   header_walk FILE [runs]       (default: 5 runs)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

uint32_t U24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// What one header gives; summed so that the reads must happen.
struct Sum {
    uint64_t tags = 0, bytes = 0, value = 0;
    void Add(const uint8_t* header, const uint8_t* first) {
        ++tags;
        value += header[0] + U24(header + 4) + (first ? *first : 0);
        bytes += U24(header + 1);
    }
};

// The data offset of the file header, then the records: previous-tag size (4), header (11), payload.
uint64_t FirstRecord(const uint8_t* header) {
    return static_cast<uint64_t>(header[5]) << 24 | header[6] << 16 | header[7] << 8 | header[8];
}

Sum WalkMapping(const uint8_t* view, uint64_t length, bool prefetch) {
    Sum sum;
    uint64_t at = FirstRecord(view);
    uint64_t touched = 0;
    while (at + 4 + 11 <= length) {
        const uint8_t* h = view + at + 4;
        if (prefetch) {
            // The pages a few tags ahead: their faults and cache misses overlap the walk.
            const uint64_t ahead = (at + (256u << 10)) & ~uint64_t{4095};
            for (; touched < ahead && touched < length; touched += 4096) __builtin_prefetch(view + touched);
        }
        const uint32_t n = U24(h + 1);
        sum.Add(h, n && at + 15 < length ? h + 11 : nullptr);
        at += 4 + 11 + n;
    }
    return sum;
}

Sum WalkPread(int fd, uint64_t length) {
    constexpr size_t kBlock = 1u << 20;
    std::vector<uint8_t> buffer(kBlock + 16);
    Sum sum;
    uint8_t first[16];
    if (pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return sum;
    uint64_t at = FirstRecord(first);
    uint64_t base = UINT64_MAX, filled = 0;
    while (at + 4 + 11 <= length) {
        if (base == UINT64_MAX || at + 16 > base + filled) {
            // Read from the record on: a header never straddles the buffer's end.
            base = at;
            filled = 0;
            const uint64_t want = std::min<uint64_t>(kBlock, length - base);
            while (filled < want) {
                const ssize_t got =
                    pread(fd, buffer.data() + filled, want - filled, static_cast<off_t>(base + filled));
                if (got <= 0) return sum;
                filled += static_cast<uint64_t>(got);
            }
            if (at + 16 > base + filled && at + 15 > length) break;
        }
        const uint8_t* h = buffer.data() + (at - base) + 4;
        const uint32_t n = U24(h + 1);
        sum.Add(h, n && at + 15 < base + filled ? h + 11 : nullptr);
        at += 4 + 11 + n;
    }
    return sum;
}

Sum WalkPreadHeaders(int fd, uint64_t length) {
    Sum sum;
    uint8_t record[16];
    if (pread(fd, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) return sum;
    uint64_t at = FirstRecord(record);
    while (at + 4 + 11 <= length) {
        const ssize_t got = pread(fd, record, sizeof record, static_cast<off_t>(at));
        if (got < 15) break;
        const uint8_t* h = record + 4;
        const uint32_t n = U24(h + 1);
        sum.Add(h, n && got == 16 ? h + 11 : nullptr);
        at += 4 + 11 + n;
    }
    return sum;
}

// Helper threads copy the window after the current one (in chunks of 256 KiB that whoever is
// free takes) while this thread walks the headers of the current one: the loader's reading ahead,
// without its checks.
class Ahead {
  public:
    Ahead(int fd, unsigned helpers) : m_fd(fd) {
        for (unsigned t = 0; t < helpers; ++t) m_threads.emplace_back([this] { Serve(); });
    }
    ~Ahead() {
        Wait();
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_work.notify_all();
        for (auto& t : m_threads) t.join();
    }
    void Post(uint8_t* into, uint64_t offset, uint64_t size) {
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_chunks.clear();
            for (uint64_t from = 0; from < size; from += kChunk)
                m_chunks.push_back({into + from, offset + from, std::min(kChunk, size - from)});
            m_next = 0;
        }
        m_work.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (m_next < m_chunks.size()) CopyNext(lock);
        m_idle.wait(lock, [this] { return m_copying == 0; });
    }

  private:
    static constexpr uint64_t kChunk = 256u << 10;
    struct Chunk {
        uint8_t* into;
        uint64_t offset, size;
    };
    void Serve() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_work.wait(lock, [this] { return m_stop || m_next < m_chunks.size(); });
            if (m_stop) return;
            CopyNext(lock);
        }
    }
    void CopyNext(std::unique_lock<std::mutex>& lock) {
        const Chunk chunk = m_chunks[m_next++];
        ++m_copying;
        lock.unlock();
        for (uint64_t got = 0; got < chunk.size;) {
            const ssize_t r =
                pread(m_fd, chunk.into + got, chunk.size - got, static_cast<off_t>(chunk.offset + got));
            if (r <= 0) break;
            got += static_cast<uint64_t>(r);
        }
        lock.lock();
        if (--m_copying == 0) m_idle.notify_all();
    }

    const int m_fd;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_work, m_idle;
    std::vector<Chunk> m_chunks;
    size_t m_next = 0;
    unsigned m_copying = 0;
    bool m_stop = false;
};

Sum WalkAhead(int fd, uint64_t length, unsigned helpers, bool huge) {
    constexpr uint64_t kWindow = 4u << 20, kGap = 256u << 10;
    const size_t room = ((kGap + kWindow) + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    uint8_t* buffers[2];
    for (auto& b : buffers) {
        void* p = nullptr;
        if (posix_memalign(&p, 2u << 20, room) != 0) std::exit(1);
        madvise(p, room, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        b = static_cast<uint8_t*>(p);
    }
    Sum sum;
    uint8_t first[16];
    if (pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return sum;
    uint64_t at = FirstRecord(first);
    {
        Ahead ahead(fd, helpers);
        int current = 0;
        uint64_t base = 0, end = std::min(kWindow, length);
        ahead.Post(buffers[0] + kGap, 0, end);
        ahead.Wait();
        const uint8_t* data = buffers[0] + kGap;
        ahead.Post(buffers[1] + kGap, end, std::min(kWindow, length - end));
        while (at + 15 <= length) {
            while (at + 16 > end && end < length) {
                // The next window: the bytes of this one from the record on, then the copy made
                // ahead.
                ahead.Wait();
                uint8_t* next = buffers[1 - current] + kGap;
                if (at < end) {
                    const uint64_t kept = end - at;
                    std::memcpy(next - kept, data + (at - base), kept);
                    data = next - kept;
                    base = at;
                } else {
                    data = next;
                    base = end;
                }
                current = 1 - current;
                end += std::min(kWindow, length - end);
                if (end < length)
                    ahead.Post(buffers[1 - current] + kGap, end, std::min(kWindow, length - end));
            }
            const uint8_t* h = data + (at - base) + 4;
            const uint32_t n = U24(h + 1);
            sum.Add(h, n && at + 15 < end ? h + 11 : nullptr);
            at += 4 + 11 + n;
        }
    }
    for (auto& b : buffers) std::free(b);
    return sum;
}

struct Way {
    const char* name;
    std::function<Sum(int, uint64_t, double&)> run;  // the munmap's time given back apart
};

Sum Mapped(int fd, uint64_t length, int flags, int advice, bool populate, bool prefetch, double& unmap) {
    void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | flags, fd, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    if (advice >= 0) madvise(p, length, advice);
    if (populate && madvise(p, length, MADV_POPULATE_READ) != 0) std::perror("MADV_POPULATE_READ");
    const Sum sum = WalkMapping(static_cast<const uint8_t*>(p), length, prefetch);
    const auto start = Clock::now();
    munmap(p, length);
    unmap = Seconds(start);
    return sum;
}

// The walk alone, over bytes already in memory that other cores copied there (as the helpers of
// the reading ahead do): what is left once no copy is waited for. The copy is not timed.
void WalkCopies(int fd, uint64_t length, int runs) {
    for (const bool huge : {false, true}) {
        constexpr size_t kHuge = 2u << 20;
        const size_t room = (static_cast<size_t>(length) + kHuge - 1) / kHuge * kHuge;
        void* p = nullptr;
        if (posix_memalign(&p, kHuge, room) != 0) return;
        madvise(p, room, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        uint8_t* copy = static_cast<uint8_t*>(p);
        std::vector<double> times;
        Sum sum;
        for (int r = 0; r < runs; ++r) {
            std::vector<std::thread> threads;
            const uint64_t part = (length / 8 + kHuge - 1) / kHuge * kHuge;
            for (uint64_t from = 0; from < length; from += part)
                threads.emplace_back([=] {
                    for (uint64_t got = 0, n = std::min(part, length - from); got < n;) {
                        const ssize_t r =
                            pread(fd, copy + from + got, n - got, static_cast<off_t>(from + got));
                        if (r <= 0) break;
                        got += static_cast<uint64_t>(r);
                    }
                });
            for (auto& t : threads) t.join();
            const auto start = Clock::now();
            sum = WalkMapping(copy, length, false);
            times.push_back(Seconds(start));
        }
        std::free(p);
        std::sort(times.begin(), times.end());
        std::printf("  %-10s %10.4f %8.4f-%-9.4f %10s %12s %10llu  (%.0f ns a tag)\n",
                    huge ? "copy-huge" : "copy", times[times.size() / 2], times.front(), times.back(), "", "",
                    static_cast<unsigned long long>(sum.tags), times[times.size() / 2] * 1e9 / sum.tags);
    }
}

}  // namespace

// Whether a tag's record begins at `at` of the bytes at p (n of them from p's offset on): four
// previous-tag sizes in a row after it count the tags before them, as the loader's helpers find
// where a segment's first tag begins.
bool ChainAt(const uint8_t* p, uint64_t at, uint64_t n) {
    for (int link = 0; link < 4; ++link) {
        if (at + 15 > n) return false;
        const uint8_t type = p[at + 4];
        if (type != 8 && type != 9 && type != 18) return false;
        const uint64_t next = at + 15 + U24(p + at + 5);
        if (next + 4 > n) return false;
        const uint32_t size = static_cast<uint32_t>(p[next]) << 24 | U24(p + next + 1);
        if (size != 11 + U24(p + at + 5)) return false;
        at = next;
    }
    return true;
}

// N threads each take the next segment of 8 MiB and walk the tags whose records begin in it, the
// first segment from the first tag, any other from where a chain of tags begins: with copy, each
// copies its segment from the page cache a chunk of 256 KiB at a time and walks the chunk at once
// (the loader's walking ahead); without, each walks its segment in the mapping and lets go of its
// pages after (the mapping is unmapped at the end, timed apart).
Sum WalkSplit(int fd, uint64_t length, unsigned threads, bool copy, double& unmapSeconds) {
    constexpr uint64_t kSegment = 8u << 20, kChunk = 256u << 10;
    uint8_t head[16];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return {};
    const uint64_t first = FirstRecord(head);
    const uint8_t* view = nullptr;
    if (!copy) {
        void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return {};
        view = static_cast<const uint8_t*>(p);
    }
    const uint64_t segments = (length - first + kSegment - 1) / kSegment;
    std::atomic<uint64_t> next{0};
    std::vector<Sum> sums(threads);
    auto work = [&](unsigned t) {
        std::vector<uint8_t> buffer;
        for (uint64_t k; (k = next++) < segments;) {
            const uint64_t from = first + k * kSegment, to = std::min(length, from + kSegment);
            uint64_t base = 0, filled = 0;
            // The bytes from `at` on, at least need of them (fewer at the end of the file).
            auto have = [&](uint64_t at, uint64_t need) -> const uint8_t* {
                if (!copy) return view;
                if (at >= base && at + need <= base + filled) return buffer.data() - base;
                base = at;
                const uint64_t want = std::min(std::max(kChunk, need), length - at);
                buffer.resize(want);
                filled = 0;
                while (filled < want) {
                    const ssize_t got = pread(fd, buffer.data() + filled, want - filled,
                                              static_cast<off_t>(at + filled));
                    if (got <= 0) break;
                    filled += static_cast<uint64_t>(got);
                }
                return buffer.data() - base;
            };
            uint64_t at = from;
            if (k > 0) {
                for (; at < to; ++at) {
                    const uint8_t* p = have(at, 64u << 10);
                    if (ChainAt(p + 0, at, copy ? base + filled : length)) break;
                }
            }
            while (at < to && at + 15 <= length) {
                const uint8_t* p = have(at, 16);
                const uint8_t* h = p + at + 4;
                const uint32_t n = U24(h + 1);
                sums[t].Add(h, n && at + 16 <= length ? h + 11 : nullptr);
                at += 15 + n;
            }
            if (!copy) {
                const uint64_t low = from & ~uint64_t{4095}, high = std::min(length, to) & ~uint64_t{4095};
                if (high > low) madvise(const_cast<uint8_t*>(view) + low, high - low, MADV_DONTNEED);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& t : pool) t.join();
    Sum sum;
    for (const Sum& s : sums) {
        sum.tags += s.tags;
        sum.bytes += s.bytes;
        sum.value += s.value;
    }
    if (view) {
        const auto start = Clock::now();
        munmap(const_cast<uint8_t*>(view), length);
        unmapSeconds = Seconds(start);
    }
    return sum;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: header_walk FILE [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 16) {
        std::perror(argv[1]);
        return 1;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const Way ways[] = {
        {"pread", [](int fd, uint64_t n, double&) { return WalkPread(fd, n); }},
        {"pread-hdr", [](int fd, uint64_t n, double&) { return WalkPreadHeaders(fd, n); }},
        {"mmap", [](int fd, uint64_t n, double& u) { return Mapped(fd, n, 0, -1, false, false, u); }},
        {"mmap-seq",
         [](int fd, uint64_t n, double& u) { return Mapped(fd, n, 0, MADV_SEQUENTIAL, false, false, u); }},
        {"mmap-rand",
         [](int fd, uint64_t n, double& u) { return Mapped(fd, n, 0, MADV_RANDOM, false, false, u); }},
        {"populate", [](int fd, uint64_t n, double& u) { return Mapped(fd, n, 0, -1, true, false, u); }},
        {"map-pop",
         [](int fd, uint64_t n, double& u) { return Mapped(fd, n, MAP_POPULATE, -1, false, false, u); }},
        {"prefetch", [](int fd, uint64_t n, double& u) { return Mapped(fd, n, 0, -1, false, true, u); }},
        {"ahead-0", [](int fd, uint64_t n, double&) { return WalkAhead(fd, n, 0, false); }},
        {"ahead-2", [](int fd, uint64_t n, double&) { return WalkAhead(fd, n, 2, false); }},
        {"ahead-4", [](int fd, uint64_t n, double&) { return WalkAhead(fd, n, 4, false); }},
        {"ahead-4-huge", [](int fd, uint64_t n, double&) { return WalkAhead(fd, n, 4, true); }},
        {"ahead-8", [](int fd, uint64_t n, double&) { return WalkAhead(fd, n, 8, false); }},
        {"split-8", [](int fd, uint64_t n, double& u) { return WalkSplit(fd, n, 8, true, u); }},
        {"split-14", [](int fd, uint64_t n, double& u) { return WalkSplit(fd, n, 14, true, u); }},
        {"mapsplit-8", [](int fd, uint64_t n, double& u) { return WalkSplit(fd, n, 8, false, u); }},
        {"mapsplit-14", [](int fd, uint64_t n, double& u) { return WalkSplit(fd, n, 14, false, u); }},
    };
    std::printf("%s: %.1f MB\n", argv[1], length / 1e6);
    std::printf("  %-10s %10s %18s %10s %12s %10s\n", "way", "median s", "range s", "munmap s",
                "minor faults", "tags");
    for (const Way& way : ways) {
        std::vector<double> times, unmaps;
        long faults = 0;
        Sum sum;
        for (int r = 0; r < runs; ++r) {
            double unmap = 0;
            const long before = MinorFaults();
            const auto start = Clock::now();
            sum = way.run(fd, length, unmap);
            times.push_back(Seconds(start));
            unmaps.push_back(unmap);
            faults = MinorFaults() - before;
        }
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::sort(unmaps.begin(), unmaps.end());
        std::printf("  %-10s %10.4f %8.4f-%-9.4f %10.4f %12ld %10llu%s\n", way.name,
                    sorted[sorted.size() / 2], sorted.front(), sorted.back(), unmaps[unmaps.size() / 2],
                    faults, static_cast<unsigned long long>(sum.tags),
                    sum.value == 0 ? " (nothing read)" : "");
    }
    WalkCopies(fd, length, runs);
    close(fd);
    return 0;
}
