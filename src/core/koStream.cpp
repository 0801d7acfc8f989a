/*
 * Implements a byte stream with a 1-based position over memory that it owns, was lent, or sees
 * inside a memory-mapped file; the same buffer can instead hold an array of raw pointers. Byte
 * writes funnel through StoreBytes, which overwrites from the position and appends the rest, and
 * ReadBlock serves the fixed-width readers. m_size counts the bytes in use and m_capacity the
 * room; only owned memory can be reallocated. A stream attached to a mapping holds one count on it
 * until ReleaseMapping, so views may outlive the stream that opened the file. A view taken by
 * Borrow differs from a window in that CopyBorrowed can turn it into owned memory.
 */
#include "core/koStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/MemoryMap.h"
#include "core/Platform.h"

namespace zavrin {

namespace {
[[noreturn]] void Raise(const char* code) {
    throw Exception(code);
}
}  // namespace

koStream::koStream() = default;

koStream::~koStream() {
    ReleaseMapping();
    // Lent memory and views into a mapping have m_ownsMemory false and must not reach free.
    if (m_ownsMemory) std::free(m_data);
    m_data = nullptr;
}

TMemoryMappedFile* koStream::Mapping() const noexcept {
    return m_mapping;
}

const TMemoryMappedFile* koStream::Lender() const {
    return Mapping();
}

// The member is emptied before the release, so a second call finds nothing and the count is given
// back once.
void koStream::ReleaseMapping() noexcept {
    if (TMemoryMappedFile* mapping = std::exchange(m_mapping, nullptr)) mapping->Release();
}

// Takes the next n bytes of source as a view instead of a copy, and moves source past them as a
// read would. From position 5, borrowing 3 bytes gives a view starting at m_data + 4 and leaves
// source at 8. A false result means that nothing changed in either stream, so the caller can still
// copy.
bool koStream::Borrow(koStream& source, uint32_t n) {
    if (n > source.Remaining() || !source.Aligned() || &source == this) return false;
    TMemoryMappedFile* mapping = source.Mapping();
    uint8_t* start = source.m_data ? source.m_data + (source.m_position - 1) : nullptr;
    if (!mapping) return false;
    // Counted before the old mapping is released: both may be the same one, and its last count
    // must not go in between.
    mapping->AddRef();
    if (m_ownsMemory) std::free(m_data);
    ReleaseMapping();
    m_mapping = mapping;
    m_data = start;
    m_size = m_capacity = n;
    m_position = 1;
    m_bitMask = 0x80;
    m_ownsMemory = false;
    m_readOnly = false;
    m_borrowed = true;
    m_growthCounter = 0;
    source.m_position += n;
    return true;
}

// Turns the view into owned memory while size, position and bit mask stay. The new block is
// allocated first, so that running out of memory leaves the view intact.
void koStream::CopyBorrowed() {
    uint8_t* copy = nullptr;
    if (m_size > 0) {
        copy = static_cast<uint8_t*>(std::malloc(m_size));
        if (!copy) Raise("Out of memory");
        std::memcpy(copy, m_data, m_size);
    }
    // Only after the copy: giving back the count may end the mapping that m_data still points
    // into.
    ReleaseMapping();
    m_data = copy;
    m_capacity = m_size;
    m_ownsMemory = true;
    m_borrowed = false;
}

// With owns set, data must come from malloc, since it is later passed to realloc and free. Null
// data gives no stream even for size 0.
std::unique_ptr<koStream> koStream::CreateOnMemory(uint8_t* data, int32_t size, bool owns) {
    if (data == nullptr || size < 0) return nullptr;  // "Error 1000": no stream
    auto s = std::make_unique<koStream>();
    s->m_data = data;
    s->m_size = s->m_capacity = static_cast<uint32_t>(size);
    s->m_ownsMemory = owns;
    return s;
}

std::unique_ptr<koStream> koStream::CreateOnMemory(const uint8_t* data, int32_t size) {
    auto s = CreateOnMemory(const_cast<uint8_t*>(data), size, false);
    // The const was cast away only to fit m_data; this flag is what makes CheckWritable refuse
    // writes.
    if (s) s->m_readOnly = true;
    return s;
}

// Views the next n bytes without moving this stream's position. If this stream owns its memory, no
// count protects the window: it must not be used after that memory is reallocated or freed.
std::unique_ptr<koStream> koStream::Window(uint32_t n) const {
    if (n > Remaining() || n > 0x7FFFFFFFu) throw Exception("Error 1009");
    // CreateOnMemory refuses a null pointer, so a zero-length window on a stream without memory
    // gets the address of this byte.
    static const uint8_t kEmpty = 0;
    const uint8_t* start = m_data ? m_data + (m_position - 1) : &kEmpty;
    auto w = CreateOnMemory(const_cast<uint8_t*>(start), static_cast<int32_t>(n), false);
    w->m_readOnly = m_readOnly;
    if (TMemoryMappedFile* mapping = Mapping()) {
        mapping->AddRef();
        w->m_mapping = mapping;
    }
    return w;
}

// Does what Window does but reuses this object, dropping what it held. The result is not marked as
// borrowed, so a write that needs more room raises instead of copying the bytes.
void koStream::SetWindow(const koStream& source, uint32_t n) {
    if (&source == this || n > source.Remaining() || n > 0x7FFFFFFFu) throw Exception("Error 1009");
    TMemoryMappedFile* mapping = source.Mapping();
    if (mapping) mapping->AddRef();  // first: it may be the mapping held here
    if (m_ownsMemory) std::free(m_data);
    ReleaseMapping();
    m_data = source.m_data ? source.m_data + (source.m_position - 1) : nullptr;
    m_size = m_capacity = n;
    m_position = 1;
    m_bitMask = 0x80;
    m_growthCounter = 0;
    m_ownsMemory = false;
    m_readOnly = source.m_readOnly;
    m_borrowed = false;
    m_mapping = mapping;
}

// The offset is compared with the length first, so that length - offset cannot wrap below zero. In
// a file of 100 bytes, offset 90 allows n up to 10.
std::unique_ptr<koStream> koStream::CreateOnMapping(TMemoryMappedFile& file, uint64_t offset, uint32_t n) {
    const uint64_t length = file.Length();
    // Positions are 32-bit and 1-based: one past the last byte must still be one.
    if (!file.mapped || offset > length || n > length - offset || n == UINT32_MAX)
        throw Exception("Error 1009");
    auto w = std::make_unique<koStream>();
    w->m_data = file.view + offset;
    w->m_size = w->m_capacity = n;
    w->m_ownsMemory = false;
    w->m_readOnly = true;
    file.AddRef();
    w->m_mapping = &file;
    return w;
}

// ---------------------------------------------------------------------------------------------
// Life and size

void koStream::Clear() {
    // Owned memory is freed and a borrowed view let go; other lent memory with a capacity above 0
    // raises "Error 1001".
    SetCapacity(0);
}

// Changes the block and m_capacity only; callers keep m_size within the new capacity. Zero is
// handled apart because realloc with size 0 behaves differently between systems. When realloc
// fails the old block stays valid, and m_data and m_capacity still describe it.
void koStream::Reallocate(uint32_t n) {
    if (n == 0) {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        return;
    }
    void* p = std::realloc(m_data, n);
    if (!p) throw std::bad_alloc();
    m_data = static_cast<uint8_t*>(p);
    m_capacity = n;
}

// Takes 64 bits so that a caller's sum cannot wrap to a small size before it is checked.
void koStream::ReallocateOrRaise(uint64_t n) {
    if (n > UINT32_MAX) Raise("Out of memory");
    try {
        Reallocate(static_cast<uint32_t>(n));
    } catch (const std::bad_alloc&) {
        Raise("Out of memory");
    }
}

void koStream::SetCapacity(uint32_t n) {
    if (m_borrowed) {
        if (n == 0) {
            // Emptied: the view is let go without a copy.
            ReleaseMapping();
            m_data = nullptr;
            m_size = m_capacity = 0;
            m_position = 1;
            m_bitMask = 0x80;
            m_growthCounter = 0;
            m_ownsMemory = true;
            m_borrowed = false;
            return;
        }
        // The copy makes the memory owned, so the ownership test below passes and the block can be
        // resized. An unchanged capacity keeps the view.
        if (n != m_capacity) CopyBorrowed();
    }
    // Borrowed memory cannot change capacity; refuse before the size or position move, so a
    // failed call leaves the stream as it was.
    if (n != m_capacity && !m_ownsMemory) Raise("Error 1001");
    if (n == 0) m_growthCounter = 0;
    if (n < m_size) {
        m_size = n;
        // One past the end is the last legal position: cutting 10 bytes to 4 moves position 9 to 5
        // and leaves position 3 alone.
        if (m_position > n + 1) {
            m_position = n + 1;
            m_bitMask = 0x80;
        }
    }
    if (n == m_capacity) return;
    ReallocateOrRaise(n);
}

void koStream::PositionOutOfRange() {
    Raise("Error 1003");
}

// Keeps the block and its capacity, so the stream can be filled again without allocating.
void koStream::DropContent() {
    m_size = 0;
    m_position = 1;
    m_bitMask = 0x80;
}

void koStream::EnsureRoom(uint32_t k) {
    if (static_cast<uint64_t>(m_size) + k > m_capacity) Grow(k);
}

void koStream::Grow(uint32_t k) {
    if (k == 0) return;
    Detach();
    const uint32_t step = GrowthStep();
    // Adds the step or k, whichever is larger: capacity 4096 with step 1024 and k = 3000 becomes
    // 7096.
    const uint64_t wanted = static_cast<uint64_t>(m_capacity) + (step > k ? step : k);
    if (!m_ownsMemory) Raise("Error 1002");
    // Every third growth doubles the step. The size wanted was computed before, so the larger step
    // counts from the next growth on.
    if (++m_growthCounter > 2) {
        DoubleGrowthStep();
        m_growthCounter = 0;
    }
    if (wanted <= UINT32_MAX) {
        try {
            Reallocate(static_cast<uint32_t>(wanted));
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    // The generous size failed: ask for less from now on, and for exactly what is needed now.
    HalveGrowthStep();
    m_growthCounter = 0;
    ReallocateOrRaise(static_cast<uint64_t>(m_capacity) + k);
}

// Makes room for k appended bytes in one allocation, yet ends with the capacity, step and counter
// that k single writes would have given. Returns false only when the memory is not owned and too
// small.
bool koStream::ReserveAppend(uint32_t k) {
    Detach();
    if (static_cast<uint64_t>(m_size) + k <= m_capacity) return true;
    if (!m_ownsMemory) return false;
    // Replay the growth rule of k single-byte growths without allocating in between.
    uint64_t capacity = m_capacity;
    uint32_t step = GrowthStep();
    uint8_t shift = m_growthShift, counter = m_growthCounter;
    const uint64_t needed = static_cast<uint64_t>(m_size) + k;
    // For example, with size and capacity 2048, k = 5000, step 1024 and counter 0, the capacity
    // goes to 3072, 4096 and 5120, the step doubles to 2048, and 7168 covers the 7048 needed. The
    // counter is then 1.
    while (capacity < needed) {
        capacity += step > 1 ? step : 1;
        if (++counter > 2) {
            if (shift < kMaxGrowthShift) step = uint32_t{1} << ++shift;
            counter = 0;
        }
    }
    if (capacity <= UINT32_MAX) {
        try {
            Reallocate(static_cast<uint32_t>(capacity));
            // Stored only once the block is there; after a failure the fallback below starts from
            // the old step and counter.
            m_growthShift = shift;
            m_growthCounter = counter;
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    // Not enough memory for the replayed size: fall back to growing exactly.
    while (static_cast<uint64_t>(m_size) + k > m_capacity) Grow(static_cast<uint32_t>(needed - m_capacity));
    // Grow raises when even the smaller request fails, so reaching this line means the room is
    // there.
    return true;
}

void koStream::CheckWritable() const {
    if (!Aligned()) Raise("Error 1007");
    if (m_readOnly) throw Exception("Stream is read-only");
}

// An empty write returns before the checks, so it succeeds even on a read-only stream.
void koStream::StoreBytes(const uint8_t* src, uint32_t n) {
    if (n == 0) return;
    CheckWritable();
    Detach();
    // The position is at most m_size + 1, so this cannot wrap. With size 10, position 9 and n = 5,
    // two bytes are overwritten and three appended, which leaves size 13 and position 14.
    const uint32_t inside = std::min<uint32_t>(n, m_size - m_position + 1);  // overwritten bytes
    uint32_t appended = n - inside;
    bool shortOfRoom = false;
    if (appended > 0 && !ReserveAppend(appended)) {
        appended = m_capacity - m_size;  // a borrowed stream may only fill what it was given
        shortOfRoom = true;
    }
    const uint32_t total = inside + appended;
    // memmove, because src may overlap the target when two streams look at the same memory.
    if (total > 0) std::memmove(m_data + (m_position - 1), src, total);
    m_position += total;
    if (m_position - 1 > m_size) m_size = m_position - 1;
    // Raised only now, so the bytes that did fit are stored and counted in size and position.
    if (shortOfRoom) Raise("Error 1002");
}

// ---------------------------------------------------------------------------------------------
// Bytes

void koStream::WriteByte(uint8_t b) {
    StoreBytes(&b, 1);
}

uint8_t koStream::ReadByte() {
    if (!Aligned()) Raise("Error 1008");
    if (m_position > m_size) Raise("Error 1009");
    return m_data[m_position++ - 1];
}

// Looks at the next byte; position and bit mask are put back whether the read succeeds or raises.
uint8_t koStream::PeekByte() {
    const uint32_t p = m_position;
    const uint8_t mask = m_bitMask;
    try {
        uint8_t b = ReadByte();
        m_position = p;
        m_bitMask = mask;
        return b;
    } catch (...) {
        m_position = p;
        m_bitMask = mask;
        throw;
    }
}

// A short read still delivers what there is: with 3 bytes left and n = 4, three are copied, the
// position ends one past the last byte, and then "Error 1009" is raised.
void koStream::ReadBlock(void* memory, uint32_t n) {
    if (n == 0) return;
    if (!Aligned()) Raise("Error 1008");
    const uint32_t available = std::min(n, Remaining());
    if (available > 0) std::memcpy(memory, m_data + (m_position - 1), available);
    m_position += available;
    if (available < n) Raise("Error 1009");
}

// The number methods build their bytes with shifts, so the result does not depend on the machine's
// byte order: 0x1234 is stored here as 34 12 and by WriteU16BE as 12 34.
void koStream::WriteU16LE(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    StoreBytes(b, 2);
}
uint16_t koStream::ReadU16LE() {
    uint8_t b[2];
    ReadBlock(b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
void koStream::WriteU16BE(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    StoreBytes(b, 2);
}
uint16_t koStream::ReadU16BE() {
    uint8_t b[2];
    ReadBlock(b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
// The top byte of v is dropped without an error: 0x01020304 is stored as 02 03 04.
void koStream::WriteU24BE(uint32_t v) {
    const uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    StoreBytes(b, 3);
}
uint32_t koStream::ReadU24BE() {
    uint8_t b[3];
    ReadBlock(b, 3);
    return static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
}
uint32_t koStream::PeekU24BE() {
    const uint32_t p = m_position;
    const uint8_t mask = m_bitMask;
    try {
        uint32_t v = ReadU24BE();
        m_position = p;
        m_bitMask = mask;
        return v;
    } catch (...) {
        // Needed because a read that runs short has already moved the position to the end.
        m_position = p;
        m_bitMask = mask;
        throw;
    }
}
void koStream::WriteU32LE(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    StoreBytes(b, 4);
}
uint32_t koStream::ReadU32LE() {
    uint8_t b[4];
    ReadBlock(b, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
void koStream::WriteI32LE(int32_t v) {
    WriteU32LE(static_cast<uint32_t>(v));
}
int32_t koStream::ReadI32LE() {
    return static_cast<int32_t>(ReadU32LE());
}
void koStream::WriteU32BE(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    StoreBytes(b, 4);
}
uint32_t koStream::ReadU32BEFromBlock() {
    uint8_t b[4];
    ReadBlock(b, 4);
    // Widened before shifting: a byte of 0x80 or more moved up 24 bits would not fit a signed int.
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}
void koStream::WriteFP32LE(float v) {
    uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer, which the language does
    // not allow.
    std::memcpy(&bits, &v, 4);
    WriteU32LE(bits);
}
float koStream::ReadFP32LE() {
    uint32_t bits = ReadU32LE();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
void koStream::WriteFP64BE(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint8_t b[8];
    // The first pass shifts by 56 and takes the highest byte, the last shifts by 0 and takes the
    // lowest.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    StoreBytes(b, 8);
}
double koStream::ReadFP64BE() {
    uint8_t b[8];
    ReadBlock(b, 8);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | b[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
// Two 32-bit halves, high half first, each half low byte first.
void koStream::WriteFP64Swapped(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // For 1.0, whose bits are 0x3FF0000000000000, the high half gives 00 00 F0 3F and the low half
    // four zero bytes.
    const uint32_t high = static_cast<uint32_t>(bits >> 32), low = static_cast<uint32_t>(bits);
    const uint8_t b[8] = {static_cast<uint8_t>(high),       static_cast<uint8_t>(high >> 8),
                          static_cast<uint8_t>(high >> 16), static_cast<uint8_t>(high >> 24),
                          static_cast<uint8_t>(low),        static_cast<uint8_t>(low >> 8),
                          static_cast<uint8_t>(low >> 16),  static_cast<uint8_t>(low >> 24)};
    StoreBytes(b, 8);
}
double koStream::ReadFP64Swapped() {
    uint8_t b[8];
    ReadBlock(b, 8);
    const uint64_t high = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                          static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24;
    const uint64_t low = static_cast<uint64_t>(b[4]) | static_cast<uint64_t>(b[5]) << 8 |
                         static_cast<uint64_t>(b[6]) << 16 | static_cast<uint64_t>(b[7]) << 24;
    const uint64_t bits = high << 32 | low;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

void koStream::WriteBlock(const void* memory, uint32_t n) {
    StoreBytes(static_cast<const uint8_t*>(memory), n);
}

std::string koStream::ReadChars(uint32_t n) {
    if (n == 0) return std::string();
    if (!Aligned()) Raise("Error 1008");
    // Sized by what is there, never by n alone: n may come from a damaged file.
    std::string s(std::min(n, Remaining()), '\0');
    if (!s.empty()) ReadBlock(s.data(), static_cast<uint32_t>(s.size()));
    // The shortage is reported after the remaining bytes were read, so the position is already at
    // the end.
    if (s.size() < n) Raise("Error 1009");
    return s;
}

void koStream::WriteStringZ(const std::string& s) {
    // Only the bytes before an inner 0 are written: what ReadStringZ gets back is then exactly
    // what was written, and whatever follows in the stream is not misread as string bytes.
    const size_t length = std::min(s.find('\0'), s.size());
    // Without an inner 0, find returns the largest size_t and the minimum above is the whole text.
    // The limit keeps the cast to 32 bits from cutting the length.
    if (length >= UINT32_MAX) Raise("Out of memory");
    StoreBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(length));
    WriteByte(0);
}

// The search stops at the stream's end, so a missing terminator cannot lead outside the memory;
// the position then moves to the end and "Error 1009" is raised. Reading "abc" and its 0 from
// position 1 leaves position 5.
std::string koStream::ReadStringZ() {
    if (!Aligned()) Raise("Error 1008");
    const uint32_t remaining = Remaining();
    const uint8_t* start = m_data ? m_data + (m_position - 1) : nullptr;
    const void* zero = remaining ? std::memchr(start, 0, remaining) : nullptr;
    if (!zero) {
        m_position = m_size + 1;
        Raise("Error 1009");
    }
    const uint32_t length = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - start);
    std::string s(reinterpret_cast<const char*>(start), length);
    m_position += length + 1;
    return s;
}

// Takes bits from the highest down and moves to the next byte after the eighth. The mask is
// therefore never left at 0.
uint32_t koStream::ReadBit() {
    if (m_position > m_size) Raise("Error 1004");
    const uint32_t bit = (m_data[m_position - 1] & m_bitMask) ? 1 : 0;
    m_bitMask >>= 1;
    if (m_bitMask == 0) {
        m_bitMask = 0x80;
        ++m_position;
    }
    return bit;
}

// The first bit read ends up highest: 1, 0, 1 gives 5. If the stream ends on the way, the bits
// already taken stay consumed.
uint32_t koStream::ReadBits(uint32_t n) {
    if (n > 32) Raise("Error 1006");
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 1 | ReadBit();
    return v;
}

uint8_t koStream::ByteAt(uint32_t i) const {
    if (i < 1 || i > m_size) Raise("Error 1022");
    return m_data[i - 1];
}

// ---------------------------------------------------------------------------------------------
// Copying: one block move with the results of the byte-by-byte definition (read a byte from the
// source, write it here, n times).

void koStream::CopyFromStream(koStream& source, uint32_t n) {
    if (n == 0) return;
    if (&source == this) {
        // Reading and writing share one position here, so a block move would give another result:
        // copying 2 from position 1 of "abcd" writes a over b, then c over d, and gives "aacc".
        for (uint32_t i = 0; i < n; ++i) WriteByte(source.ReadByte());
        return;
    }
    if (!source.Aligned()) Raise("Error 1008");
    if (!Aligned() || m_readOnly) {
        // This moves source on by one byte, or raises "Error 1009" if it has none, before the
        // write error is reported.
        source.ReadByte();  // the first byte is read before the write fails
        CheckWritable();
    }
    const uint32_t available = std::min(n, source.Remaining());
    const uint32_t inside = std::min<uint32_t>(available, m_size - m_position + 1);
    uint32_t room = available;
    // Lent memory takes only what fits: with 8 bytes available, 2 of them overwriting and 3 bytes
    // of free capacity, room is 5. The source then ends 6 bytes further on, and "Error 1002"
    // follows.
    if (available > inside && !ReserveAppend(available - inside)) room = inside + (m_capacity - m_size);
    if (room > 0) StoreBytes(source.m_data + (source.m_position - 1), room);
    source.m_position += room;
    if (room < available) {
        ++source.m_position;  // that byte was read; writing it failed
        Raise("Error 1002");
    }
    if (available < n) Raise("Error 1009");
}

void koStream::CopyToStream(koStream& destination, uint32_t n) {
    destination.CopyFromStream(*this, n);
}

// ---------------------------------------------------------------------------------------------
// Files

void koStream::LoadFromFile(const std::string& name, bool readOnly) {
    // The old content goes before the file is opened, so a failed load leaves the stream empty.
    // Clear is kept to owned memory because it raises on lent memory.
    if (m_ownsMemory) Clear();
    ReleaseMapping();
    m_borrowed = false;
    m_data = nullptr;
    m_size = m_capacity = 0;
    m_position = 1;
    m_ownsMemory = false;
    // Held through its count from here on: windows and borrowed payloads may outlive this stream.
    auto mapping = std::make_unique<TMemoryMappedFile>();
    mapping->access = readOnly ? TMemoryMappedFile::ReadOnly : TMemoryMappedFile::ReadWrite;
    mapping->creation = TMemoryMappedFile::OpenExisting;
    mapping->sharing = readOnly ? TMemoryMappedFile::ShareReaders : TMemoryMappedFile::ShareNone;
    try {
        // Whatever std::exception comes out of opening, the size test or mapping reaches the
        // caller as one message with the file name.
        mapping->Open(name);
        // The stream's size is 32-bit: larger files are read through windows (CreateOnMapping).
        if (mapping->sizeHigh != 0) throw EMemoryMappedFile("Files larger than 4gig not supported");
        mapping->Map();
    } catch (const std::exception&) {
        throw Exception("Cannot open file " + name);
    }
    m_data = mapping->view;
    m_size = m_capacity = mapping->size;
    m_growthShift = kFirstGrowthShift;
    m_bitMask = 0x80;
    m_position = 1;
    m_readOnly = readOnly;
    // Released last, so that an exception above still lets the unique_ptr destroy the mapping.
    m_mapping = mapping.release();  // held through its count from now on
}

bool koStream::MappingDamaged() const {
    const TMemoryMappedFile* mapping = Mapping();
    return mapping && mapping->Damaged();
}

void koStream::SaveToFile(const std::string& name, bool overwrite) const {
    // Saves the whole content whatever the position is. The target is replaced only by Commit, so
    // a failed write leaves the old file in place.
    SafeFileWriter writer(name, overwrite);
    if (m_size > 0) writer.Write(m_data, m_size);
    writer.Commit();
}

// ---------------------------------------------------------------------------------------------
// Pointer array

void* koStream::PointerAt(uint32_t i) const {
    if (i < 1 || i > PointerCount()) Raise("Error 1039");
    void* p;
    // memcpy, because the buffer need not be aligned for pointers.
    std::memcpy(&p, m_data + (i - 1) * kPointerWidth, kPointerWidth);
    return p;
}

// Pointer arrays grow by doubling from a few entries: the byte stream's 1,024-byte step would cost
// every small list (one per AMF container) a kilobyte, however few items it holds. The growth
// step and counter belong to byte use and stay untouched.
void koStream::EnsurePointerRoom() {
    const uint64_t needed = static_cast<uint64_t>(m_size) + kPointerWidth;
    if (needed <= m_capacity) return;
    if (!m_ownsMemory) Raise("Error 1002");
    // The largest multiple of the pointer width that fits 32 bits, 4294967288 for 8-byte pointers,
    // so that a capped capacity still ends on a whole entry.
    const uint64_t limit = UINT32_MAX - UINT32_MAX % kPointerWidth;
    const uint64_t doubled = std::min<uint64_t>(
        std::max<uint64_t>(static_cast<uint64_t>(m_capacity) * 2, kFirstPointerRoom * kPointerWidth), limit);
    // Doubling takes a full capacity of 4096 to 8192. At the limit it can fall short of what is
    // needed, and the exact request below then decides.
    if (doubled >= needed) {
        try {
            Reallocate(static_cast<uint32_t>(doubled));
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    ReallocateOrRaise(needed);
}

// count is the total number of entries, not an addition to those present. A capacity that is
// already large enough is never reduced.
void koStream::ReservePointers(uint32_t count) {
    const uint64_t bytes = static_cast<uint64_t>(count) * kPointerWidth;
    if (bytes <= m_capacity) return;
    if (bytes > UINT32_MAX) Raise("Out of memory");
    SetCapacity(static_cast<uint32_t>(bytes));
}

void koStream::AddPointer(void* p) {
    Detach();
    if (m_readOnly) throw Exception("Stream is read-only");
    EnsurePointerRoom();
    // Appends at m_size and leaves the position alone.
    std::memcpy(m_data + m_size, &p, kPointerWidth);
    m_size += kPointerWidth;
}

void koStream::InsertPointer(uint32_t i, void* p) {
    const uint32_t count = PointerCount();
    if (i < 1 || i > count + 1) Raise("Error 1041");
    if (m_readOnly) throw Exception("Stream is read-only");
    Detach();
    EnsurePointerRoom();
    // Computed only now, since making room may have moved the buffer. With 3 entries and i = 2,
    // entries 2 and 3 move up one place; with i = 4 nothing moves and p is appended.
    uint8_t* at = m_data + (i - 1) * kPointerWidth;
    std::memmove(at + kPointerWidth, at, (count - (i - 1)) * kPointerWidth);
    std::memcpy(at, &p, kPointerWidth);
    m_size += kPointerWidth;
}

// Closes the gap but keeps the capacity. Only the pointer is dropped; what it leads to is not
// freed.
void koStream::DeletePointer(uint32_t i) {
    Detach();
    const uint32_t count = PointerCount();
    if (i < 1 || i > count) Raise("Error 1042");
    if (m_readOnly) throw Exception("Stream is read-only");
    uint8_t* at = m_data + (i - 1) * kPointerWidth;
    std::memmove(at, at + kPointerWidth, (count - i) * kPointerWidth);
    m_size -= kPointerWidth;
    // The position may have stood past the new end, and m_size - m_position + 1 in StoreBytes
    // would then wrap.
    if (m_position > m_size + 1) m_position = m_size + 1;
}

void** koStream::PointerSlots() {
    Detach();
    if (m_readOnly) throw Exception("Stream is read-only");
    // The array holds only until the next change of capacity, which may move it, and is null when
    // the stream has no memory.
    return reinterpret_cast<void**>(m_data);
}

void koStream::TruncatePointers(uint32_t count) {
    if (count > PointerCount()) Raise("Error 1042");
    m_size = count * kPointerWidth;
    if (m_position > m_size + 1) m_position = m_size + 1;
}

// Searches from the front, so of equal pointers the first is found. The result is 1-based, which
// leaves 0 free to mean that p is absent.
uint32_t koStream::IndexOfPointer(const void* p) const {
    const uint32_t count = PointerCount();
    for (uint32_t i = 0; i < count; ++i) {
        const void* q;
        std::memcpy(&q, m_data + i * kPointerWidth, kPointerWidth);
        if (q == p) return i + 1;
    }
    return 0;
}

}  // namespace zavrin
