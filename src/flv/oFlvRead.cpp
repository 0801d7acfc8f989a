// Reading FLV files: the header, the tags through windows of the mapped file, and the checks that
// keep a damaged tag stream from being read as tags of nonsense.
#include "flv/oFlv.h"
#include "flv/FlvIoText.h"
#include "flv/FlvParallelWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/ReadLease.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/FlvResync.h"
#include "flv/FlvUtils.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

namespace {
const char* const kBadSignature = "Bad FLV Signature.";
const char* const kBadVersion = "FLV Version > 1";
const char* const kBadDataOffset = "Invalid data offset in header!";
const char* const kErrorLoading = "Error loading FLV File.";

// A tag record as the loader walks them, from the previous-tag size before the tag on:
//   0..3    previous-tag size   u32 BE, 11 + the payload length of the tag before
//   4       type                8 audio, 9 video, 18 script data
//   5..7    payload length      u24 BE
//   8..11   timestamp, extended byte included (any value)
//   12..14  stream id           0 in every file seen
//   15..    payload
constexpr uint32_t kRecordHead = kFlvRecordHeadSize;

uint32_t U24At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t U32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | U24At(p + 1);
}

// A record that looks written by a muxer: a tag type it writes and a zero stream id.
bool LikelyRecord(const uint8_t* record) {
    const uint8_t type = record[4];
    return (type == kFlvAudio || type == kFlvVideo || type == kFlvScriptData) &&
           (record[12] | record[13] | record[14]) == 0;
}

// Whether a record whose previous-tag size disagrees with the tag read before it still starts a
// real tag, rather than a point inside one that a damaged payload length made the reading step
// to. n bytes from the record are at hand: at least its tag and one record head after it, or all
// up to the end of the file. A wrong size alone is common and harmless; a landing inside a payload
// shows itself by a tag that does not end where a record follows. Where the sizes were right up to
// here (strict), the tag must be followed by its own size, or end the file; where they were
// already wrong, a likely record after the tag (or the end of the file) will do.
bool RecordInStep(const uint8_t* record, uint64_t n, bool strict) {
    const uint8_t type = record[4];
    if (type != kFlvAudio && type != kFlvVideo && type != kFlvScriptData) return false;
    const uint64_t end = kRecordHead + uint64_t{U24At(record + 5)};  // the next record
    if (end + 4 <= n && U32At(record + end) == end - 4) return true;
    if (!LikelyRecord(record)) return false;
    if (strict) return end <= n && n - end <= 4;
    return end + kRecordHead > n || LikelyRecord(record + end);
}

// Whether a tag that runs past the end of the file (the n bytes from its record to the end are at
// hand) has a payload length raised by damage rather than a cut end: inside what it claims lies a
// record whose previous-tag size counts the bytes from this tag's header to it, starting a likely
// tag. The payload of a cut tag holds that by no more than chance. Only the last tag of a file
// can run past its end, so this runs at most once a file.
bool SizeRunsPastARecord(const uint8_t* record, uint64_t n) {
    for (uint64_t at = kRecordHead; at + kRecordHead <= n; ++at)
        if (U32At(record + at) == at - 4 && LikelyRecord(record + at)) return true;
    return false;
}

// The window opened where the tags walked ahead stop: big enough for the tag or two the helpers
// left there, small enough that a file with such a tag every second is not read twice.
constexpr uint64_t kAfterWalk = 64u << 10;

// A file with this many tags walked ahead in a row whose previous-tag sizes are not those of the
// tags before them is read without the helpers.
constexpr uint32_t kWalkMisses = 64;

const char* const kTooManyTags = "Too many tags for the memory a file of this size may take.";

// The heap one tag of a loaded file takes: its object, its place in the tag list (which grows by
// doubling) and, for a tag of another type, the side entry that holds its bytes.
uint64_t TagFootprint(const oFlvTag& tag) {
    constexpr uint64_t kListSlot = 3 * sizeof(void*);
    constexpr uint64_t kRawEntry = 80;
    switch (tag.TypeId()) {
        case kFlvAudioTagId:
            return sizeof(oFlvAudioTag) + kListSlot;
        case kFlvVideoTagId:
            return sizeof(oFlvVideoTag) + kListSlot;
        case kFlvAmfTagId:
            return sizeof(oFlvAmfTag) + kListSlot;
        default:
            return sizeof(oFlvTag) + kListSlot + kRawEntry;
    }
}

// Tags take their share of the file's budget, so that a file of millions of tiny tags is refused
// once their objects would take more than the file's size allows, rather than taking many times
// that.
[[noreturn]] void TooManyTags() {
    throw Exception(kTooManyTags);
}

void ChargeTag(DecodeBudget* budget, uint64_t bytes) {
    if (budget && !budget->TryCharge(bytes)) TooManyTags();
}

// Whether the file's writer puts 0 in every previous-tag size: the one after the first tag, whose
// record is at first, is 0, and so is the file's last.
bool SizesAllZero(const TMemoryMappedFile& file, uint64_t first) {
    if (first + kRecordHead + 4 > file.Length()) return false;
    const uint64_t second = first + kRecordHead + U24At(file.view + first + 5);
    return second + 4 <= file.Length() && U32At(file.view + second) == 0 &&
           U32At(file.view + file.Length() - 4) == 0;
}

// Whether the file's last previous-tag size counts back to a tag header after first whose payload
// length agrees with it: a file whose writer writes the sizes right, and whose end is whole.
bool LastSizeShowsLastTag(const TMemoryMappedFile& file, uint64_t first) {
    const uint64_t length = file.Length();
    if (length < first + kRecordHead + 4) return false;
    const uint32_t size = U32At(file.view + length - 4);
    if (size < 11 || size > length - 4 - first - 4) return false;
    return U24At(file.view + length - 4 - size + 1) == size - 11;
}

std::string OutOfStepText(const char* what, uint64_t offset) {
    char text[96];
    std::snprintf(text, sizeof text, "%s at file offset 0x%.8" PRIX64 ".", what, offset);
    return text;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

// Header layout:
//   0..2  "FLV"
//   3     version (1)
//   4     flags: 0x01 video, 0x04 audio, 0x08 script data
//   5..8  data offset, u32 BE: header length, 9 without extra bytes
//   9..   extra header bytes up to the data offset
void oFlv::ReadHeader(koStream& stream, StatErr& status) {
    ProcessScope process(status, "Reading FLV header");
    try {
        uint8_t signature[3];
        stream.ReadBlock(signature, 3);
        if (signature[0] != 'F' || signature[1] != 'L' || signature[2] != 'V') status.Confirm(kBadSignature);
        Version.ReadValue(stream);
        if (Version.Value != 1) status.Confirm(kBadVersion);
        Flags.ReadValue(stream);
        uint32_t dataOffset = stream.ReadU32BE();
        if (dataOffset < kFlvHeaderSize) {
            status.Confirm(kBadDataOffset);
            dataOffset = kFlvHeaderSize;
        }
        ExtraData.Stream.Clear();
        const int32_t extra = static_cast<int32_t>(dataOffset - kFlvHeaderSize);
        // Assign sizes the block by what the stream holds, never by the offset alone.
        if (extra > 0) ExtraData.Assign(stream, static_cast<uint32_t>(extra));
    } catch (const std::exception& e) {
        status.Error(3, FlvFailureText(e), this);
    }
}

// The checks of ReadHeader, in its order, on bytes at hand.
const char* FlvHeaderFault(const uint8_t* header) {
    if (header[0] != 'F' || header[1] != 'L' || header[2] != 'V') return kBadSignature;
    if (header[3] != 1) return kBadVersion;
    if (U32At(header + 5) < kFlvHeaderSize) return kBadDataOffset;
    return nullptr;
}

namespace {
uint64_t g_readAheadFrom = oFlv::kReadAheadFrom;
uint32_t g_readAheadWindow = oFlv::kReadAheadWindow;
uint64_t g_walkSegment = 0;
std::atomic<uint64_t> g_tagsWalked{0};

// A run whose output shares the input's blocks does little more than read the input, and reading
// a file from the page cache is a copy of every byte into the window, which one core makes at
// about a tenth of a second a gigabyte here. Helper threads copy the next window while the reading
// thread reads the tags of this one, so that the copy is no longer added to the reading. They copy
// only what the page cache holds (RWF_NOWAIT: a helper never waits for the disk nor starts a read
// of it), so a file that is not cached is still read by the reading thread, in order. The window
// is copied in chunks that whoever is free takes: when the reading thread wants the window and
// chunks are left (the helpers had no core, the machine being busy), it copies them itself, and
// waits only for those a helper is copying.
class ReadAhead {
  public:
    // nullptr where there is no core to spare or no way to read without waiting.
    static std::unique_ptr<ReadAhead> Start(const TMemoryMappedFile& file) {
        if (!TMemoryMappedFile::CanReadCached()) return nullptr;
        // Four copy a window in about the time its tags take to read here; more gain nothing.
        const int helpers = static_cast<int>(LoaderHelpers(4));
        if (helpers == 0) return nullptr;
        std::unique_ptr<ReadAhead> ahead(new ReadAhead(file));
        // The helpers take no signal: the cleanup handlers run on the thread that reads.
        try {
            for (int i = 0; i < helpers; ++i)
                ahead->m_threads.push_back(StartThreadWithoutSignals([p = ahead.get()] { p->Serve(); }));
        } catch (const std::exception&) {
        }
        if (ahead->m_threads.empty()) return nullptr;
        return ahead;
    }
    ~ReadAhead() {
        Wait();
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_work.notify_all();
        for (auto& t : m_threads) t.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Whether a copy was posted and not yet taken; its offset and size in the file.
    bool Posted() const { return m_posted; }
    uint64_t Offset() const { return m_offset; }
    uint64_t Size() const { return m_size; }

    // Has the helpers copy size bytes at offset into `into`; nothing while a copy is posted, or
    // once reading without waiting proved unsupported.
    void Post(uint8_t* into, uint64_t offset, uint64_t size) {
        if (m_posted || m_unsupported.load() || size == 0) return;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_chunks.clear();
            // Chunks end on 64 KiB of the file, so that no two copy parts of one page.
            constexpr uint64_t kGrain = 64u << 10;
            const uint64_t step = std::max<uint64_t>(size / 16 / kGrain * kGrain, kGrain);
            for (uint64_t from = 0; from < size;) {
                const uint64_t to = std::min(size, (offset + from + step) / kGrain * kGrain - offset);
                m_chunks.push_back(Chunk{into + from, offset + from, to - from, 0});
                from = to;
            }
            m_next = 0;
        }
        m_offset = offset;
        m_size = size;
        m_posted = true;
        m_work.notify_all();
    }

    // Takes the posted copy, copying what no helper took yet here: how many bytes from its start
    // were copied without a gap (0 when nothing was posted).
    uint64_t Wait() {
        if (!m_posted) return 0;
        std::unique_lock<std::mutex> lock(m_lock);
        while (m_next < m_chunks.size()) CopyNext(lock);
        m_idle.wait(lock, [this] { return m_copying == 0; });
        m_posted = false;
        uint64_t got = 0;
        for (const Chunk& chunk : m_chunks) {
            got += chunk.done;
            if (chunk.done < chunk.size) break;
        }
        return got;
    }

  private:
    explicit ReadAhead(const TMemoryMappedFile& file) : m_file(file) {}

    struct Chunk {
        uint8_t* into;
        uint64_t offset, size, done;
    };

    void Serve() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_work.wait(lock, [this] { return m_stop || m_next < m_chunks.size(); });
            if (m_stop) return;
            CopyNext(lock);
        }
    }

    // Copies the next chunk with the lock released. A copy ends at a page that is not cached, at
    // the end of the file, or at an error, which the reading thread's own read then meets.
    void CopyNext(std::unique_lock<std::mutex>& lock) {
        Chunk& chunk = m_chunks[m_next++];
        ++m_copying;
        lock.unlock();
        while (chunk.done < chunk.size) {
            const int64_t n = m_file.ReadCachedAt(chunk.into + chunk.done,
                                                  static_cast<size_t>(chunk.size - chunk.done),
                                                  chunk.offset + chunk.done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS))
                m_unsupported.store(true);
            if (n <= 0) break;
            chunk.done += static_cast<uint64_t>(n);
        }
        lock.lock();
        if (--m_copying == 0 && m_next == m_chunks.size()) m_idle.notify_all();
    }

    const TMemoryMappedFile& m_file;
    std::vector<std::thread> m_threads;
    bool m_posted = false;  // this and the copy's offset and size: the reading thread's
    uint64_t m_offset = 0, m_size = 0;
    std::atomic<bool> m_unsupported{false};
    // Shared under the lock.
    std::mutex m_lock;
    std::condition_variable m_work, m_idle;
    std::vector<Chunk> m_chunks;
    size_t m_next = 0;  // the first chunk nobody took
    unsigned m_copying = 0;
    bool m_stop = false;
};
}  // namespace

void oFlv::SetReadAhead(uint64_t fromBytes, uint32_t windowBytes) {
    g_readAheadFrom = fromBytes;
    g_readAheadWindow = std::max<uint32_t>(windowBytes, 4096);
}

void oFlv::SetWalkSegment(uint64_t segmentBytes) {
    g_walkSegment = segmentBytes;
}

void oFlv::ShareProcessors(unsigned processes) {
    SetLoaderProcesses(processes);
}

uint64_t oFlv::TagsWalked() {
    return g_tagsWalked.load(std::memory_order_relaxed);
}

// A mapped file of any size read through windows of 32-bit streams. A window shows a bounded run
// of the file and is replaced by one further on when the next tag does not lie whole in it, so
// that every tag is read from one window (unless the file itself ends inside it). Where the tags
// are small, a window is the file's bytes read into a buffer: nearly every page holds a header,
// and reading the pages costs less than faulting each of them into the mapping. Where they are
// large, as video frames of some tens of KiB are, a window is the mapping itself: only the pages
// that hold a header are brought in, and the payloads between them are never read. Each window
// goes the way the tags begun in the window before it call for. Tags kept as records need nothing
// more; a tag made an object reads its bytes from a window of the mapping itself, so that its
// payload can be a view of the mapping.
class FlvReader {
  public:
    // With first (the file offset of the first tag's record), the tags of a large file are walked
    // ahead on helper threads; without, or where that cannot be, its next windows are copied
    // ahead.
    FlvReader(TMemoryMappedFile& file, uint64_t bound, std::optional<uint64_t> first = std::nullopt)
        : m_file(file),
          m_length(file.Length()),
          m_bound(std::clamp<uint64_t>(bound, 1, kMaxBuffer)),
          m_page(TMemoryMappedFile::PageSize()),
          m_aheadWindow(g_readAheadWindow),
          m_gap(m_aheadWindow / 16) {
        // A bound above the copy made ahead would want more than it holds at every window.
        if (m_length >= g_readAheadFrom && m_bound <= m_aheadWindow) {
            if (first) m_walk = FlvParallelWalk::Start(file, *first, g_walkSegment ? g_walkSegment : 2 * m_aheadWindow);
            if (!m_walk) m_ahead = ReadAhead::Start(file);
        }
    }
    ~FlvReader() {
        m_walk.reset();
        m_ahead.reset();  // the helpers may be copying into the spare buffer
        std::free(m_buffer);
        std::free(m_spare);
    }
    FlvReader(const FlvReader&) = delete;
    FlvReader& operator=(const FlvReader&) = delete;

    uint64_t FileLength() const { return m_length; }
    TMemoryMappedFile& File() const { return m_file; }
    // The file's offset of the current window's first byte.
    uint64_t Base() const { return m_base; }
    // True once the file ended before its measured length: another process cut it.
    bool Cut() const { return m_cut; }

    // Called when a window is opened at kInStepBytes or later: every tag before it was read, in
    // step.
    std::function<void()> whenInStep;

    // The tags walked ahead, while there are.
    FlvParallelWalk* Walk() const { return m_walk.get(); }
    // Tags walked ahead in a row that did not follow on from the tag before.
    uint32_t walkMisses = 0;
    // Gives walking ahead up: the next windows are copied ahead instead.
    void EndWalk() {
        m_walk.reset();
        m_ahead = ReadAhead::Start(m_file);
    }

    // Notes that every tag up to file offset `offset` was read in step.
    void Reached(uint64_t offset) {
        if (whenInStep && offset >= oFlv::kInStepBytes) std::exchange(whenInStep, nullptr)();
    }

    // A window from offset on: the bound (or the one given), or need bytes when that is more,
    // never past the end.
    koStream& Open(uint64_t offset, uint64_t need, uint64_t bound = 0) {
        Reached(offset);
        const uint64_t n = std::min(m_length - offset, std::max(bound ? bound : m_bound, need));
        // The tags begun since the last window was opened tell how large the tags run here.
        const bool inPlace = m_tagsBegun > 0 && (offset - m_base) / m_tagsBegun >= kLargeTag;
        m_tagsBegun = 0;
        if (inPlace) {
            if (m_ahead) m_ahead->Wait();  // not wanted: the window is the mapping
            // The header pages behind the window are not read again by the loader and are let go,
            // so that they do not pile up in the process; a payload view that reads them later
            // faults them back in. A cut file shows in the mapping's damage mark.
            if (const uint64_t behind = offset / m_page * m_page; behind > m_releasedTo) {
                m_file.LetGo(m_releasedTo, behind - m_releasedTo);
                m_releasedTo = behind;
            }
            m_base = offset;
            m_data = m_file.view + offset;
            m_filled = static_cast<uint32_t>(n);
            m_inBuffer = false;
            m_window = koStream::CreateOnMemory(m_data, static_cast<int32_t>(m_filled));
            return *m_window;
        }
        if (!TakeReadAhead(offset, n)) {
            if (m_ahead) m_ahead->Wait();  // not the bytes wanted: the buffer it fills is free again
            // Bytes already read from offset on stay; the rest is read after them.
            uint64_t kept = 0;
            if (m_inBuffer && offset >= m_base && offset < m_base + m_filled) {
                kept = std::min<uint64_t>(m_base + m_filled - offset, n);
                std::memmove(m_buffer, m_data + (offset - m_base), static_cast<size_t>(kept));
            }
            m_base = offset;
            m_filled = static_cast<uint32_t>(kept);
            if (n > m_capacity) {
                void* p = std::realloc(m_buffer, static_cast<size_t>(n));
                if (!p) throw Exception("Out of memory");
                m_buffer = static_cast<uint8_t*>(p);
                m_capacity = static_cast<uint32_t>(n);
            }
            Fill(m_buffer, n);
            static const uint8_t kNothing = 0;
            m_data = m_buffer ? m_buffer : &kNothing;
        }
        m_inBuffer = true;
        PostReadAhead();
        m_window = koStream::CreateOnMemory(m_data, static_cast<int32_t>(m_filled));
        return *m_window;
    }

    // The window to read the next tag from: the current one when it holds the tag whole (its
    // previous-tag size, 11-byte header and payload) and ahead bytes after it, or reaches the end
    // of the file, else a new one that starts at the tag.
    koStream& Hold(koStream& current, uint32_t ahead = 0) {
        koStream* stream = &current;
        const uint64_t at = m_base + stream->Position() - 1;
        Begun(at);
        for (;;) {
            if (m_base + stream->Size() >= m_length) return *stream;
            uint64_t need = 4 + 11 + uint64_t{ahead};
            if (stream->Remaining() >= 8) {
                const uint8_t* size = m_data + (at - m_base) + 5;  // the payload length, u24 BE
                need += static_cast<uint32_t>(size[0]) << 16 | static_cast<uint32_t>(size[1]) << 8 | size[2];
            }
            if (stream->Remaining() >= need) return *stream;
            stream = &Open(at, need);
        }
    }

    // Forgets the tags begun since the window was opened: the next window goes on after a skipped
    // region, whose bytes tell nothing of how large the tags run.
    void Skipped() { m_tagsBegun = 0; }

    // Notes the tag whose record begins at file offset `at`: once for each tag, however often its
    // window is asked for.
    void Begun(uint64_t at) {
        if (at != m_lastTag) {
            m_lastTag = at;
            ++m_tagsBegun;
        }
    }

  private:
    // Reads into the window, whose first byte is at into, from m_filled on until it holds n bytes.
    void Fill(uint8_t* into, uint64_t n) {
        while (m_filled < n) {
            const int64_t got = m_file.ReadAt(into + m_filled, static_cast<size_t>(n - m_filled),
                                              m_base + m_filled);
            if (got < 0 && errno == EINTR) continue;
            // Ending early, the file was cut. A failed read counts the same: it is what a read of
            // the mapping that faults gives.
            if (got <= 0) {
                m_cut = true;
                throw Exception(kFlvInputChanged + m_file.fileName);
            }
            m_filled += static_cast<uint32_t>(got);
        }
    }

    // Has the helpers copy the bytes after the window into the spare buffer, behind room for
    // the part of the window that the next one keeps (the tag the window ends inside).
    void PostReadAhead() {
        const uint64_t end = m_base + m_filled;
        if (!m_ahead || end >= m_length) return;
        const uint64_t room = m_gap + m_aheadWindow;
        if (m_spareCapacity < room) {
            std::free(std::exchange(m_spare, nullptr));
            m_spareCapacity = 0;
            m_spare = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room)));
            if (!m_spare) return;
            m_spareCapacity = static_cast<uint32_t>(room);
        }
        m_ahead->Post(m_spare + m_gap, end, std::min<uint64_t>(m_aheadWindow, m_length - end));
    }

    // The window from offset on made of the current one's bytes from offset on and the copy made
    // ahead after them, when that holds n bytes or more; what the helpers did not copy is read
    // here. False (and nothing changed) where the copy does not follow on.
    bool TakeReadAhead(uint64_t offset, uint64_t n) {
        if (!m_ahead || !m_ahead->Posted() || !m_inBuffer) return false;
        const uint64_t end = m_ahead->Offset();
        if (offset < m_base || offset > end || end - offset > m_gap || end - offset + m_ahead->Size() < n)
            return false;
        const uint64_t kept = end - offset;
        const uint64_t size = m_ahead->Size();
        const uint64_t got = m_ahead->Wait();
        uint8_t* start = m_spare + m_gap - kept;
        std::memcpy(start, m_data + (offset - m_base), static_cast<size_t>(kept));
        std::swap(m_buffer, m_spare);
        std::swap(m_capacity, m_spareCapacity);
        m_base = offset;
        m_data = start;
        m_filled = static_cast<uint32_t>(kept + got);
        Fill(start, kept + size);
        return true;
    }

    // A tag (previous-tag size, header, payload of at most 16 MiB) always fits a buffer this
    // large; below it the bound sets how much one read brings in.
    static constexpr uint64_t kMaxBuffer = 4 + 11 + kMaxFlvPayload;
    // Tags of at least this many bytes on average leave three pages in four without a header:
    // faulting the others in one at a time costs less than reading them all. Smaller tags put a
    // header on nearly every page, and there reading a page costs less than a fault.
    static constexpr uint64_t kLargeTag = 16u << 10;
    TMemoryMappedFile& m_file;
    const uint64_t m_length;
    const uint64_t m_bound;
    const uint64_t m_page;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    // Reading ahead: the helpers, the buffer they copy into, and the room kept before their copy.
    std::unique_ptr<ReadAhead> m_ahead;
    std::unique_ptr<FlvParallelWalk> m_walk;
    uint8_t* m_spare = nullptr;
    uint32_t m_spareCapacity = 0;
    const uint64_t m_aheadWindow;
    const uint64_t m_gap;
    const uint8_t* m_data = nullptr;  // the window's bytes: the buffer's or the mapping's
    bool m_inBuffer = false;
    uint32_t m_filled = 0;
    uint64_t m_base = 0;
    uint64_t m_lastTag = UINT64_MAX;  // the offset of the last tag begun, and how many were
    uint32_t m_tagsBegun = 0;         // begun since the window was opened
    uint64_t m_releasedTo = 0;        // the mapping's pages below were let go
    bool m_cut = false;
    std::unique_ptr<koStream> m_window;
};

namespace {
// The file offset of the stream's position.
uint64_t RecordOffset(const koStream& stream, const FlvReader* reader) {
    return (reader ? reader->Base() : 0) + stream.Position() - 1;
}
}  // namespace

// An audio or video tag read whole from the window, whose object would hold only what its header
// and first payload byte say, goes into the list as a record; true when it did (the stream is then
// after it and size is its payload length).
bool oFlv::RecordTag(koStream& stream, FlvReader& reader, bool sizeBeforeRight, uint32_t& size,
                     DecodeContext& context) {
    if (stream.Remaining() < 11) return false;
    const uint8_t* header = stream.Data() + (stream.Position() - 1);
    const uint8_t type = header[0];
    const uint32_t n = U24At(header + 1);
    if ((type != kFlvAudio && type != kFlvVideo) || n == 0 || stream.Remaining() - 11 < n) return false;
    const uint8_t* payload = header + 11;
    uint8_t kept;
    if (!RecordableKept(type, payload, n, kept)) return false;
    const uint64_t offset = reader.Base() + (stream.Position() - 1) + 11;
    const uint32_t time = U24At(header + 4) | static_cast<uint32_t>(header[7]) << 24;
    ChargeTag(context.budget, oFlvTagList::kRecordFootprint);
    if (!Tags.AddRecord(reader.File(), offset, n, type, time, payload[0], kept, sizeBeforeRight))
        return false;
    stream.SetPosition(stream.Position() + 11 + n);
    size = n;
    return true;
}

namespace {
// Shows how far the reading is, at file offset `at` of total bytes: worked out only when the
// percentage changes, since this runs once per tag.
void ShowProgress(StatErr& status, uint64_t at, uint64_t total, uint64_t& next) {
    if (at < next) return;
    const uint64_t percent = at * 100 / total;
    status.Progress(static_cast<int32_t>(percent));
    next = ((percent + 1) * total + 99) / 100;
}
}  // namespace

// Most tags of a file are audio and video tags that follow one another in step, each lying whole
// in the window: this takes such a run from the stream's position on, doing for each tag what a
// turn of ReadTags and RecordTag would, without their checks for what such a tag cannot be. It
// stops, leaving the stream there, at the first tag that is anything else (another type, not in
// step, not whole in the window, near the end of the file, one that keeps its object or that a
// record cannot hold), which ReadTags then takes in full. lastSize is the payload length of the
// tag read before, which there must be. Returns how many tags it took.
uint32_t oFlv::RecordRun(koStream& stream, FlvReader& reader, uint32_t& lastSize, uint64_t& nextProgress,
                         DecodeContext& context) {
    const uint8_t* const data = stream.Data();
    const uint64_t size = stream.Size();
    const uint64_t base = reader.Base();
    const uint64_t total = reader.FileLength();
    uint64_t at = stream.Position() - 1;  // the record's first byte in the window
    uint32_t taken = 0;
    for (;;) {
        if (size - at < kRecordHead) break;
        const uint8_t* record = data + at;
        const uint8_t type = record[4];
        const uint32_t n = U24At(record + 5);
        if ((type != kFlvAudio && type != kFlvVideo) || n == 0 || size - at - kRecordHead < n) break;
        if (U32At(record) != 11 + lastSize) break;
        const uint64_t offset = base + at;
        // ReadTags looks for a damaged last tag within this distance of the end.
        if (total - offset <= kRecordHead + uint64_t{n} + 4) break;
        const uint8_t* payload = record + kRecordHead;
        uint8_t kept;
        if (!RecordableKept(type, payload, n, kept) ||
            !Tags.CanRecord(reader.File(), offset + kRecordHead, n))
            break;
        reader.Begun(offset);
        const uint32_t time = U24At(record + 8) | static_cast<uint32_t>(record[11]) << 24;
        ChargeTag(context.budget, oFlvTagList::kRecordFootprint);
        Tags.AddRecord(reader.File(), offset + kRecordHead, n, type, time, payload[0], kept, true);
        lastSize = n;
        at += kRecordHead + n;
        ++taken;
        ShowProgress(context.status, base + at + 1, total, nextProgress);
    }
    stream.SetPosition(static_cast<uint32_t>(at + 1));
    return taken;
}

// Takes the tags the helpers walked ahead from file offset `at` on, each as RecordRun would
// take it, for as long as they follow on in step from the tag read before (whose payload length
// is lastSize): at is then the record offset of the first tag not taken. Returns how many it took.
uint32_t oFlv::TakeWalked(FlvReader& reader, uint64_t& at, uint32_t& lastSize, uint64_t& nextProgress,
                          DecodeContext& context) {
    FlvParallelWalk& walk = *reader.Walk();
    TMemoryMappedFile& file = reader.File();
    const uint64_t total = reader.FileLength();
    uint32_t taken = 0;
    FlvParallelWalk::Run run;
    bool found;
    while ((found = walk.Find(at, run)) && run.sizeBefore == 11 + lastSize) {
        for (const FlvParallelWalk::Step* step = run.begin; step != run.end; ++step) {
            const uint64_t offset = step->Offset();
            const uint32_t n = step->Size();
            if (total - offset <= kRecordHead + uint64_t{n} + 4 || !Tags.CanRecord(file, offset + kRecordHead, n))
                return taken;
            reader.Begun(offset);
            reader.Reached(offset);
            ChargeTag(context.budget, oFlvTagList::kRecordFootprint);
            Tags.AddRecord(file, offset + kRecordHead, n, step->video ? kFlvVideo : kFlvAudio, step->time,
                           step->lead, step->kept, true);
            lastSize = n;
            at = step->Next();
            ++taken;
            ShowProgress(context.status, at + 1, total, nextProgress);
        }
    }
    // A file whose writer puts other sizes than these (0, say) before its tags never continues
    // a run: the loader reads it as it would without the helpers.
    if (taken > 0) {
        g_tagsWalked.fetch_add(taken, std::memory_order_relaxed);
        reader.walkMisses = 0;
    } else if ((found && ++reader.walkMisses >= kWalkMisses) || walk.Abandoned()) {
        reader.EndWalk();
    }
    return taken;
}

void oFlv::ReadTags(koStream& first, FlvReader* reader, DecodeContext& context) {
    StatErr& status = context.status;
    // Quiet: the processes of the tags leave the progress display to this one.
    ProcessScope process(status, "Reading FLV tags", true);
    try {
        koStream* stream = &first;
        bool last = false;      // a tag was read
        uint32_t lastSize = 0;  // the payload length its header gave
        uint64_t nextProgress = 0;
        const uint64_t total = reader ? reader->FileLength() : first.Size();
        // The previous-tag size the next record holds when the stream is in step, and whether the
        // last record held it. The first record's size (0) says nothing: files whose sizes are
        // all 0 have it right too.
        uint32_t expected = 0;
        bool sizesRight = false;
        // The repairing reading goes on at the record offset q that it found, after the last tag it
        // kept; false when there is nothing more to read.
        const bool repairing = m_repair && reader;
        const auto resume = [&](uint64_t q) {
            if (q + 4 >= total) return false;
            reader->Skipped();
            stream = &reader->Open(q, 0);
            expected = U32At(stream->Data() + (stream->Position() - 1));
            lastSize = LastKeptSize();
            last = Tags.Count() > 0;
            return true;
        };
        for (;;) {
            if (reader && last && reader->Walk()) {
                uint64_t at = RecordOffset(*stream, reader);
                if (TakeWalked(*reader, at, lastSize, nextProgress, context) > 0) {
                    expected = 11 + lastSize;
                    sizesRight = true;
                    // What follows is one tag the helpers left, usually, and then more they walked.
                    stream = &reader->Open(at, 0, kAfterWalk);
                }
            }
            if (reader && last && RecordRun(*stream, *reader, lastSize, nextProgress, context) > 0) {
                // Every tag of the run was in step with the one before it.
                expected = 11 + lastSize;
                sizesRight = true;
            }
            if (reader) stream = &reader->Hold(*stream);
            // Up to four bytes after the last tag (its previous-tag size) are left unread.
            if (stream->Remaining() <= 4) break;
            // A header the end of the file cuts, after a tag that its size shows whole or, when the
            // size there does not, that is to doubt.
            if (repairing && stream->Remaining() < kRecordHead) {
                const uint64_t at = RecordOffset(*stream, reader);
                const bool whole = !last || U32At(stream->Data() + (stream->Position() - 1)) == expected;
                const uint64_t doubted = whole ? at + 4 : at - lastSize - 11;
                if (!resume(Resync(reader->File(), doubted, !whole, context))) break;
                continue;
            }
            // A damaged payload length makes the reading step into the middle of the next tag, and
            // everything after would be read as tags of nonsense and written so for good: the
            // load fails instead. In step, this costs two comparisons on bytes in the window; a
            // header cut by the end of the file fails in the tag as before.
            if (stream->Remaining() >= kRecordHead) {
                const uint8_t* record = stream->Data() + (stream->Position() - 1);
                const bool sizeRight = U32At(record) == expected;
                if (!sizeRight && last) {
                    if (reader) {
                        stream = &reader->Hold(*stream, kRecordHead);  // the record after the tag too
                        record = stream->Data() + (stream->Position() - 1);
                    }
                    // Repairing a file whose last size shows its last tag, the sizes are taken to be
                    // right from the first tag on: a first tag whose size is damaged is not passed.
                    const bool strict = sizesRight || (repairing && m_sizesShown);
                    if (!RecordInStep(record, stream->Remaining(), strict)) {
                        if (!repairing)
                            throw Exception(
                                OutOfStepText("Tag stream out of step", RecordOffset(*stream, reader) + 4));
                        // The tag before does not end where a tag begins: it is the one to doubt. In a
                        // file without sizes, that tag is shown whole by a likely header after it, and
                        // the doubt is on the tag here, which no likely header follows.
                        const uint64_t at = RecordOffset(*stream, reader);
                        const bool before = !m_zeroSizes;
                        const uint64_t doubted = before ? at - lastSize - 11 : at + 4;
                        if (!resume(Resync(reader->File(), doubted, before, context))) break;
                        continue;
                    }
                }
                if (repairing && !ResyncTypeByte(record[4])) {
                    uint64_t q;
                    if (RepairUnknownType(reader->File(), RecordOffset(*stream, reader) + 4, q, context)) {
                        if (!resume(q)) break;
                        continue;
                    }
                }
                // (A file without sizes has none right, though the repairing reading goes on at a
                // record whose size it takes as right.)
                sizesRight = sizeRight && last && !m_zeroSizes;
                // The last tag (running past the end of the file, or ending within its last four
                // bytes) has no record after it to show a damaged size. The window holds it
                // whole, or all of it up to the end of the file.
                // A last tag followed by its own size at the very end of the file is in step, whatever
                // its payload holds.
                const uint64_t offset = RecordOffset(*stream, reader);
                const uint64_t claimed = kRecordHead + uint64_t{U24At(record + 5)};
                if (reader && total - offset <= claimed + 4) {
                    stream = &reader->Hold(*stream, 4);  // the size after the tag too
                    record = stream->Data() + (stream->Position() - 1);
                }
                const bool endsInStep = total - offset == claimed + 4 && stream->Remaining() >= claimed + 4 &&
                                        U32At(record + claimed) == claimed - 4;
                // Repairing, a tag that runs past the end of the file is never kept cut, nor one that
                // ends inside the file's last size without that size showing its extent.
                if (repairing && total - offset < claimed + 4 && total - offset != claimed && !endsInStep) {
                    if (!resume(Resync(reader->File(), offset + 4, false, context))) break;
                    continue;
                }
                if (total - offset <= claimed + 4 && !endsInStep && SizeRunsPastARecord(record, stream->Remaining()))
                    throw Exception(OutOfStepText("Tag size runs past the next tag", offset + 4));
            }
            const uint64_t base = reader ? reader->Base() : 0;
            // The previous tag size is recomputed on writing; whether it was right is kept for
            // the writer, which copies runs of unchanged tags with the sizes between them.
            const uint32_t sizeBefore = stream->ReadU32BE();
            const bool sizeBeforeRight = last && sizeBefore == 11 + uint64_t{lastSize};
            if (!(reader && RecordTag(*stream, *reader, sizeBeforeRight, lastSize, context))) {
                oFlvTag* tag = CreateFlvTag(stream->PeekByte());
                if (!tag) throw Exception("Out of memory");
                Tags.Add(tag);
                ChargeTag(context.budget, TagFootprint(*tag));
                if (reader) {
                    // Read from the mapping itself, so that the payload can stay a view of it: the
                    // window holds what the buffer holds of the tag (all of it, or all up to the
                    // end of the file).
                    const uint64_t at = base + stream->Position() - 1;
                    const uint32_t n = stream->Remaining();
                    const auto window = koStream::CreateOnMapping(reader->File(), at, n);
                    tag->ReadFlv(*window, at, context);
                    stream->SetPosition(stream->Position() + (window->Position() - 1));
                } else {
                    tag->ReadFlv(*stream, base, context);
                }
                if (sizeBeforeRight) tag->SetFlags(InputSizeBefore);
                lastSize = tag->DataSize.Value;
            }
            expected = 11 + lastSize;
            last = true;
            ShowProgress(status, base + stream->Position(), total, nextProgress);
        }
    } catch (const std::exception& e) {
        status.Error(3, FlvFailureText(e), this);
    }
}

void oFlv::ReadFlv(koStream& stream, DecodeBudget* budget) {
    // All tags and script payloads of the file share one budget sized by the file (unless the
    // caller brings one), so that no input, however built, makes them take more memory than a
    // fixed multiple of its size.
    std::optional<DecodeBudget> own;
    if (!budget) budget = &own.emplace(DecodeBudget::ForFile(stream.Size()));
    DecodeContext context{Status(), budget};
    ReadHeader(stream, context.status);
    ReadTags(stream, nullptr, context);
}

void oFlv::ReadMappedFlv(TMemoryMappedFile& file, uint64_t windowBytes, bool& cut, DecodeContext& context) {
    // Repairing, a file that does not begin with a header is read from the first one it holds, or
    // without one from its first trustworthy tag.
    uint64_t start = 0;
    if (m_repair && !(file.Length() >= 3 && std::memcmp(file.view, "FLV", 3) == 0)) {
        uint64_t at;
        if (RepairStart(file, at)) {
            start = at;
        } else if (at < file.Length()) {
            FlvReader reader(file, windowBytes);
            try {
                ReadTags(reader.Open(at, 0), &reader, context);
            } catch (...) {
                cut = reader.Cut();
                throw;
            }
            cut = reader.Cut();
            return;
        }
    }
    // The header, extra bytes included (their length as ReadHeader takes it: none when the data
    // offset is below 9 or 2^31 + 9 and above), is read in the mapping: the extra bytes, however
    // many, are borrowed without being read.
    uint64_t header = kFlvHeaderSize;
    if (file.Length() - start >= kFlvHeaderSize) {
        const uint8_t* p = file.view + start + 5;
        const uint32_t dataOffset = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const int32_t extra = static_cast<int32_t>(dataOffset - kFlvHeaderSize);
        if (dataOffset >= kFlvHeaderSize && extra > 0) header += static_cast<uint32_t>(extra);
    }
    header = std::min(header, file.Length() - start);
    const auto headerWindow = koStream::CreateOnMapping(file, start, static_cast<uint32_t>(header));
    ReadHeader(*headerWindow, context.status);
    const uint64_t first = start + headerWindow->Position() - 1;
    if (m_repair) {
        m_sizesShown = LastSizeShowsLastTag(file, first);
        m_zeroSizes = !m_sizesShown && SizesAllZero(file, first);
    }
    FlvReader reader(file, windowBytes, first);
    reader.whenInStep = std::exchange(m_whenInStep, nullptr);
    try {
        ReadTags(reader.Open(first, 0), &reader, context);
    } catch (...) {
        cut = reader.Cut();
        throw;
    }
    cut = reader.Cut();
}

// ---------------------------------------------------------------------------------------------
// Files

void oFlv::LoadFromFile(const std::string& name, uint64_t windowBytes, DecodeBudget* budget,
                        ReadLease* lease) {
    StatErr& status = Status();
    ProcessScope process(status, "Loading FLV File...");
    // Held through its count: the windows and the payloads borrowed from them hold counts too,
    // and the last one to go unmaps the file.
    struct Held {
        TMemoryMappedFile* file = new TMemoryMappedFile;
        ~Held() { file->Release(); }
    } mapping;
    TMemoryMappedFile& file = *mapping.file;
    file.access = TMemoryMappedFile::ReadOnly;
    file.creation = TMemoryMappedFile::OpenExisting;
    // Where the system enforces it (Windows), an input to be replaced is shared with readers only:
    // no other program can have it open for writing, nor open it so until it is replaced.
    file.sharing = lease ? TMemoryMappedFile::ShareReaders : TMemoryMappedFile::ShareReadersWriters;
    try {
        file.Open(name);
        file.Map();
    } catch (const EMappedFileBeingWritten&) {
        status.Error(3, kFlvInputBeingWritten + name, this);
    } catch (const std::exception&) {
        status.Error(3, "Cannot open file " + name);
    }
    // Before anything is read: a file open for writing is refused, and a writer that opens it
    // later breaks the lease, which its holder checks before it replaces the file.
    if (lease && lease->Take(file.fileHandle) == ReadLease::Outcome::BeingWritten)
        status.Error(3, kFlvInputBeingWritten + name, this);
    // Taken from the open file before anything is read, so that a change made while reading shows.
    m_loadedIdentity = FileIdentity::OfDescriptor(file.fileHandle);
    // The length mapped was measured before the file was opened for the mapping: bytes added in
    // between would be left out of what is read, while the identity already counts them.
    if (m_loadedIdentity.size != file.Length()) status.Error(3, kFlvInputChanged + name, this);
    // Another process cutting the file while it is mapped leaves zeros where its end was: what
    // was read cannot be trusted, so the load fails in every mode, and with that reason even
    // when the zeros made the reading fail first.
    bool cut = false;
    auto failIfCut = [&] {
        if (cut || file.Damaged() || file.Shrunk()) status.Error(3, kFlvInputChanged + name, this);
    };
    try {
        FileName.Value = name;
        FileName.SetUnassigned(false);
        m_loadedFrom = name;
        std::optional<DecodeBudget> own;
        if (!budget) budget = &own.emplace(DecodeBudget::ForFile(file.Length()));
        DecodeContext context{status, budget};
        ReadMappedFlv(file, windowBytes, cut, context);
    } catch (const std::exception&) {
        failIfCut();
        if (status.Batch()) throw;
        status.Warning(6, kErrorLoading, this);
    }
    failIfCut();
}

bool oFlv::InputUnchanged() const {
    return FileIdentity::OfName(m_loadedFrom).SameFileUnchanged(m_loadedIdentity);
}

// The file is written straight into the temporary of the safe replacement through a buffer of a
// few MiB: memory stays small however large the file, and the target is replaced only when the

}  // namespace zavrin
