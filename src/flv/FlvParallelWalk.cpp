#include "flv/FlvParallelWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "flv/CodecHeaders.h"
#include "flv/FlvFormat.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

bool RecordableKept(uint8_t type, const uint8_t* payload, uint32_t n, uint8_t& kept) {
    if (type != kFlvAudio) {
        kept = oFlvVideoTag::KeptByteOf(payload, n);
        return true;
    }
    kept = oFlvAudioTag::KeptByteOf(payload, n);
    const uint8_t format = payload[0] >> 4;
    uint32_t samples48k = 0;
    return !((format == kSoundFormatAac || format == kSoundFormatExHeader) && n >= 2 &&
             oFlvAudioTag::TimingOfKept(kept, samples48k) == oFlvAudioTag::Timing::Walk);
}

namespace {
unsigned g_loaderProcesses = 1;
}  // namespace

void SetLoaderProcesses(unsigned processes) {
    g_loaderProcesses = std::max(processes, 1u);
}

unsigned LoaderHelpers(unsigned cap) {
    const unsigned usable = UsableProcessors();
    const unsigned threads = g_loaderProcesses > 1 ? std::max(2 * usable / g_loaderProcesses, 1u) : usable;
    return std::min(threads - 1, cap);
}

namespace {
// RecordableKept for a tag of n payload bytes of which only the first `have` are at hand: false
// where those do not settle it. A video tag's header is read front to back, each field only once
// the bytes before it were there, so a header that reads whole from its first bytes reads the same
// from all of them; the payload's length beyond tells nothing of its role. A sound tag's timing
// may look further, and is left to the loader (sound tags are small anyway).
bool RecordableKeptFrom(uint8_t type, const uint8_t* payload, uint32_t have, uint32_t n, uint8_t& kept) {
    if (have >= n) return RecordableKept(type, payload, n, kept);
    if (type != kFlvVideo) return false;
    if (oFlvVideoTag::HasPacketTypes(payload[0]) && !ParseVideoTagHeader(payload, have).ok) return false;
    kept = oFlvVideoTag::KeptByteOf(payload, have);
    return true;
}

uint32_t U24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | U24(p + 1);
}

constexpr uint64_t kRecordHead = 15;  // previous-tag size and tag header
// A payload larger than this is left to the loader, which reads such a tag in one piece anyway.
constexpr uint32_t kLargestStep = 1u << 20;
// Tags that average this much put a header on one page in four or fewer: copying every page costs
// more than reading each header alone. Such a stretch is walked sparsely: the record head and the
// first payload bytes of each tag are read on their own (the mapping is never read here).
constexpr uint64_t kLargeTag = 16u << 10;
constexpr uint32_t kSparseRead = 512;
// How many payload bytes of steps are walked between two judgements of the tags' average size.
constexpr uint64_t kJudgeAfter = 1u << 20;
// Where a segment's first tag begins is taken from this many links of its chain, each a
// previous-tag size that counts the tag before it: a chance match in a payload's bytes is
// unlikely, and one that happens only costs that segment its use.
constexpr int kLinks = 4;
// Offsets a step can hold.
constexpr uint64_t kLargestOffset = (uint64_t{1} << 40) - 1;

// The bytes of the file a thread walks: a buffer of a chunk of the file, read from the page cache
// only, refilled from the tag that does not lie whole in it.
class Window {
  public:
    Window(const TMemoryMappedFile& file, uint64_t length, uint64_t chunk)
        : m_file(file), m_length(length), m_chunk(chunk) {}
    ~Window() { std::free(m_data); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The n bytes at file offset at, or nullptr when they are not all in the file or not all
    // cached: stopped is then set (and unsupported too if the system cannot read so), and the
    // walk goes no further.
    const uint8_t* Have(uint64_t at, uint64_t n) {
        if (at >= m_base && at + n <= m_base + m_filled) return m_data + (at - m_base);
        if (at > m_length || n > m_length - at) return nullptr;
        const uint64_t want = std::min(std::max(m_chunk, n), m_length - at);
        if (want > m_capacity) {
            void* p = std::realloc(m_data, static_cast<size_t>(want));
            if (!p) return nullptr;
            m_data = static_cast<uint8_t*>(p);
            m_capacity = want;
        }
        m_base = at;
        m_filled = Read(m_data, want, at);
        if (m_filled >= n) return m_data;
        stopped = true;
        return nullptr;
    }

    // Reads up to want bytes at file offset at into `into`, from the page cache only: how many it
    // read before the end, an error or a page that is not cached (unsupported set if the system
    // cannot read so).
    uint64_t Read(uint8_t* into, uint64_t want, uint64_t at) {
        uint64_t filled = 0;
        while (filled < want) {
            const int64_t got = m_file.ReadCachedAt(into + filled, static_cast<size_t>(want - filled), at + filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) unsupported = true;
            if (got <= 0) break;
            filled += static_cast<uint64_t>(got);
        }
        return filled;
    }

    bool stopped = false;
    bool unsupported = false;

  private:
    const TMemoryMappedFile& m_file;
    const uint64_t m_length;
    const uint64_t m_chunk;
    uint8_t* m_data = nullptr;
    uint64_t m_capacity = 0, m_base = 0, m_filled = 0;
};

// Whether a tag's record begins at file offset at: its type is one a muxer writes, its stream id
// 0, and kLinks previous-tag sizes after it each count the tag before, or the chain reaches the
// file's last size that way.
bool ChainFrom(Window& window, uint64_t length, uint64_t at) {
    for (int link = 0; link < kLinks; ++link) {
        const uint8_t* r = window.Have(at, kRecordHead);
        if (!r) return false;
        const uint8_t type = r[4];
        if ((type != kFlvAudio && type != kFlvVideo && type != kFlvScriptData) || (r[12] | r[13] | r[14]) != 0)
            return false;
        const uint32_t n = U24(r + 5);
        const uint64_t next = at + kRecordHead + n;
        if (next + 4 > length) return false;
        const uint8_t* size = window.Have(next, 4);
        if (!size || U32(size) != 11 + n) return false;
        if (next + 4 == length) return link > 0;
        at = next;
    }
    return true;
}
}  // namespace

std::unique_ptr<FlvParallelWalk> FlvParallelWalk::Start(const TMemoryMappedFile& file, uint64_t first,
                                                        uint64_t segmentBytes) {
    if (!TMemoryMappedFile::CanReadCached()) return nullptr;
    const uint64_t length = file.Length();
    if (first >= length || length - first < 2 * std::max<uint64_t>(segmentBytes, 64)) return nullptr;
    // The copy out of the page cache gains from every core here up to fourteen (the 4.4 GB file:
    // 0.085 s with eight, 0.062 s with fourteen); past sixteen the memory's bandwidth is the limit.
    const int helpers = static_cast<int>(LoaderHelpers(16));
    if (helpers == 0) return nullptr;
    std::unique_ptr<FlvParallelWalk> walk(new FlvParallelWalk(file, first, segmentBytes));
    walk->m_ahead = 2 * static_cast<uint64_t>(helpers);
    // The helpers take no signal: the cleanup handlers run on the thread that reads.
    try {
        for (int i = 0; i < helpers; ++i)
            walk->m_threads.push_back(StartThreadWithoutSignals([p = walk.get()] { p->Serve(); }));
    } catch (const std::exception&) {
    }
    if (walk->m_threads.empty()) return nullptr;
    return walk;
}

FlvParallelWalk::FlvParallelWalk(const TMemoryMappedFile& file, uint64_t first, uint64_t segmentBytes)
    : m_file(file),
      m_length(file.Length()),
      m_first(first),
      m_segmentBytes(std::max<uint64_t>(segmentBytes, 64)),
      m_chunkBytes(std::max<uint64_t>(m_segmentBytes / 32, 256)),
      m_segments((m_length - first + m_segmentBytes - 1) / m_segmentBytes),
      m_table(m_segments) {}

FlvParallelWalk::~FlvParallelWalk() {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (auto& t : m_threads) t.join();
}

bool FlvParallelWalk::Abandoned() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_abandoned;
}

void FlvParallelWalk::Serve() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // The next segment nobody took, no further ahead of the loader than m_ahead.
        m_work.wait(lock, [this] {
            while (m_next < m_segments && m_table[m_next].state != State::Waiting) ++m_next;
            return m_stop || m_abandoned || (m_next < m_segments && m_next <= m_asked + m_ahead);
        });
        if (m_stop || m_abandoned) return;
        const uint64_t k = m_next++;
        WalkTaken(lock, k);
    }
}

void FlvParallelWalk::WalkTaken(std::unique_lock<std::mutex>& lock, uint64_t k) {
    Segment& segment = m_table[k];
    segment.state = State::Walking;
    lock.unlock();
    Walk(k, segment);
    lock.lock();
    segment.state = State::Walked;
    m_walked.notify_all();
}

void FlvParallelWalk::Walk(uint64_t k, Segment& into) {
    const uint64_t from = m_first + k * m_segmentBytes;
    const uint64_t to = std::min(m_length, from + m_segmentBytes);
    Window window(m_file, m_length, m_chunkBytes);
    // Whether the tags are walked sparsely: as the segment walked last found them, until this one
    // judges.
    bool sparse = m_sparse.load(std::memory_order_relaxed);
    uint64_t at = from;
    try {
        // The first segment begins with the first tag; any other where a chain of tags does.
        if (k > 0)
            while (at < to && !ChainFrom(window, m_length, at) && !window.stopped) ++at;
        bool inRun = false;
        uint32_t lastSize = 0;
        // The payload bytes of the steps since the last judgement: the tags' size is judged by the
        // steps alone, since a segment that began at a wrong place walks sizes of nonsense, but
        // makes few steps of them.
        uint64_t stepBytes = 0, steps = 0;
        uint8_t head[kRecordHead + kSparseRead];
        while (at < to) {
            const uint8_t* r;
            uint64_t got = 0;
            if (sparse) {
                got = window.Read(head, std::min<uint64_t>(sizeof head, m_length - at), at);
                r = got >= kRecordHead ? head : nullptr;
            } else {
                r = window.Have(at, kRecordHead);
            }
            if (!r) break;
            const uint8_t type = r[4];
            const uint32_t n = U24(r + 5);
            bool step = false;
            // What the loader takes as a record without its object, near the end of the file
            // excepted, where it looks for a damaged last tag.
            if ((type == kFlvAudio || type == kFlvVideo) && n > 0 && n <= kLargestStep &&
                m_length - at > kRecordHead + n + 4 && at <= kLargestOffset) {
                uint32_t have = n;
                if (!sparse) {
                    r = window.Have(at, kRecordHead + n);
                    if (!r) break;
                } else {
                    have = static_cast<uint32_t>(std::min<uint64_t>(n, got - kRecordHead));
                }
                const uint8_t* payload = r + kRecordHead;
                uint8_t kept;
                if (RecordableKeptFrom(type, payload, have, n, kept)) {
                    const uint32_t sizeBefore = U32(r);
                    if (!inRun || sizeBefore != 11 + lastSize) {
                        into.runStarts.push_back(static_cast<uint32_t>(into.steps.size()));
                        into.runSizes.push_back(sizeBefore);
                    }
                    into.steps.push_back(Step{at << 24 | n, U24(r + 8) | static_cast<uint32_t>(r[11]) << 24,
                                              static_cast<uint8_t>(type == kFlvVideo), payload[0], kept, 0});
                    stepBytes += kRecordHead + n;
                    ++steps;
                    step = true;
                }
            }
            inRun = step;
            lastSize = n;
            at += kRecordHead + n;
            if (stepBytes >= kJudgeAfter || (at >= to && steps > 0)) {
                sparse = stepBytes / steps >= kLargeTag;
                m_sparse.store(sparse, std::memory_order_relaxed);
                stepBytes = steps = 0;
            }
        }
    } catch (const std::exception&) {
        // Out of memory: the loader reads this segment itself.
        into.steps.clear();
        into.runStarts.clear();
        into.runSizes.clear();
    }
    if (window.unsupported) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_abandoned = true;
        m_work.notify_all();
    }
}

bool FlvParallelWalk::Find(uint64_t at, Run& run) {
    if (at < m_first) return false;
    const uint64_t k = (at - m_first) / m_segmentBytes;
    if (k >= m_segments) return false;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_abandoned || k < m_freedTo) return false;
    if (k > m_asked) {
        m_asked = k;
        // The segments before are done with: a segment a helper still walks is left to it.
        for (; m_freedTo < k; ++m_freedTo) {
            Segment& old = m_table[m_freedTo];
            if (old.state == State::Walking) continue;
            old.state = State::Walked;
            std::vector<Step>().swap(old.steps);
            std::vector<uint32_t>().swap(old.runStarts);
            std::vector<uint32_t>().swap(old.runSizes);
        }
        m_work.notify_all();  // the helpers may go further ahead now
    }
    Segment& segment = m_table[k];
    if (segment.state == State::Waiting) {
        // No helper took it (they had no core, the machine being busy): walked here.
        WalkTaken(lock, k);
    } else {
        m_walked.wait(lock, [&] { return segment.state == State::Walked; });
    }
    if (m_abandoned) return false;
    lock.unlock();
    // A walked segment changes no more until the loader asks for a later one.
    const std::vector<Step>& steps = segment.steps;
    const auto found = std::lower_bound(steps.begin(), steps.end(), at,
                                        [](const Step& s, uint64_t offset) { return s.Offset() < offset; });
    if (found == steps.end() || found->Offset() != at) return false;
    const uint32_t i = static_cast<uint32_t>(found - steps.begin());
    const auto next = std::upper_bound(segment.runStarts.begin(), segment.runStarts.end(), i);
    const size_t r = static_cast<size_t>(next - segment.runStarts.begin()) - 1;
    const uint32_t end = next == segment.runStarts.end() ? static_cast<uint32_t>(steps.size()) : *next;
    run.begin = steps.data() + i;
    run.end = steps.data() + end;
    run.sizeBefore = i == segment.runStarts[r] ? segment.runSizes[r] : 11 + steps[i - 1].Size();
    return true;
}

}  // namespace zavrin
