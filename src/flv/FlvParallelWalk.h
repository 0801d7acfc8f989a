#pragma once
// Walking the tags of a large file on several threads at once. Each tag's header gives the place
// of the next, so one thread's walk through a file of small tags is a chain of loads that each
// wait for memory: for a gigabyte of 3 KB tags that wait alone costs more than everything else a
// run does when the output shares the input's blocks. Here the file is cut into segments; helper
// threads each copy a segment from the page cache a chunk at a time and walk the chunk while it
// is still in their own cache, finding where a segment's first tag begins by its chain of
// previous-tag sizes. The loader then takes the tags walked ahead wherever its own reading stands
// at one of them: a chain of tags is the same from any of its tags on, so a segment that started
// at a wrong place is never used there, and the loader reads whatever no helper walked (the
// other tags, a stretch that is not cached, a segment whose start was not found) itself, as it
// always did.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zavrin {

class TMemoryMappedFile;

// The byte that the statistics need of an audio or video tag of n > 0 payload bytes (its class's
// KeptByteOf); false for a tag whose play time needs its header walked again (an AAC
// configuration), which keeps its object: there are a few in a file.
bool RecordableKept(uint8_t type, const uint8_t* payload, uint32_t n, uint8_t& kept);

// How many helper threads a load may start, at most cap: one fewer than the processors this
// process may use, or, where processes processes run loads at once (-j), its share of twice the
// processors (a helper waits for memory much of the time, so a core takes two), less the reading
// thread. oFlv::ShareProcessors sets processes.
unsigned LoaderHelpers(unsigned cap);
void SetLoaderProcesses(unsigned processes);

class FlvParallelWalk {
  public:
    // An audio or video tag walked ahead that a record can hold.
    struct Step {
        uint64_t where;  // the record's file offset (previous-tag size first) << 24 | payload length
        uint32_t time;   // timestamp, extended byte included
        uint8_t video;   // 1 for a video tag, 0 for audio
        uint8_t lead;    // the first payload byte
        uint8_t kept;    // RecordableKept's byte
        uint8_t unused;
        uint64_t Offset() const { return where >> 24; }
        uint32_t Size() const { return static_cast<uint32_t>(where & 0xFFFFFF); }
        uint64_t Next() const { return Offset() + 15 + Size(); }
    };
    // Steps that follow one another in the file, each previous-tag size right but the first's.
    struct Run {
        const Step* begin = nullptr;
        const Step* end = nullptr;
        uint32_t sizeBefore = 0;  // the first step's previous-tag size, as the file holds it
    };

    // nullptr where the file is too small to gain, there is no core to spare, or the system cannot
    // read the page cache without waiting. first is the file offset of the first tag's record.
    // segmentBytes sets the segments' size (the chunks read are a quarter of it).
    static std::unique_ptr<FlvParallelWalk> Start(const TMemoryMappedFile& file, uint64_t first,
                                                  uint64_t segmentBytes);
    ~FlvParallelWalk();
    FlvParallelWalk(const FlvParallelWalk&) = delete;
    FlvParallelWalk& operator=(const FlvParallelWalk&) = delete;

    // The run of steps from the tag whose record begins at file offset `at` on, when one was walked
    // there; waits for its segment, or walks it here if no helper has taken it yet. Steps of the
    // segments before the one asked for are let go, so ask in the order of the file.
    bool Find(uint64_t at, Run& run);
    // Whether walking ahead was given up (reading without waiting proved unsupported): Find finds
    // nothing more.
    bool Abandoned() const;

  private:
    FlvParallelWalk(const TMemoryMappedFile& file, uint64_t first, uint64_t segmentBytes);

    enum class State : uint8_t { Waiting, Walking, Walked };
    struct Segment {
        State state = State::Waiting;
        std::vector<Step> steps;
        std::vector<uint32_t> runStarts;  // the index of each run's first step
        std::vector<uint32_t> runSizes;   // and its previous-tag size
    };

    void Serve();
    // Walks segment k, which the caller takes, with the lock released meanwhile.
    void WalkTaken(std::unique_lock<std::mutex>& lock, uint64_t k);
    // Walks segment k into its entry (the lock not held).
    void Walk(uint64_t k, Segment& into);

    const TMemoryMappedFile& m_file;
    const uint64_t m_length;
    const uint64_t m_first;
    const uint64_t m_segmentBytes;
    const uint64_t m_chunkBytes;
    const uint64_t m_segments;
    uint64_t m_ahead = 0;  // how many segments past the one asked for helpers may walk
    std::vector<std::thread> m_threads;
    // Shared under the lock.
    mutable std::mutex m_lock;
    std::condition_variable m_work, m_walked;
    std::vector<Segment> m_table;
    uint64_t m_next = 0;     // the first segment no helper looked at
    uint64_t m_asked = 0;    // the segment the loader asked for last
    uint64_t m_freedTo = 0;  // segments below were let go
    bool m_stop = false;
    bool m_abandoned = false;
    // Whether the segment judged last found tags large enough to walk sparsely.
    std::atomic<bool> m_sparse{false};
};

}  // namespace zavrin
