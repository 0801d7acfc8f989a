#pragma once
// The one byte container of the system: a growable block of bytes with a 1-based position,
// typed readers and writers in both byte orders, a bit reader, windows over borrowed memory,
// whole-file load through a mapping, save to file, and a second use as an array of pointers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Exception.h"

namespace zavrin {

class TMemoryMappedFile;

class koStream {
  public:
    // An empty stream that owns its memory.
    koStream();
    ~koStream();
    koStream(const koStream&) = delete;
    koStream& operator=(const koStream&) = delete;

    // A stream over memory the caller provides. With owns = true the memory must come from
    // malloc and is freed by the stream. Yields nullptr for no memory or a negative size.
    static std::unique_ptr<koStream> CreateOnMemory(uint8_t* data, int32_t size, bool owns);
    // A read-only window over memory the caller keeps alive (for example a mapped file).
    static std::unique_ptr<koStream> CreateOnMemory(const uint8_t* data, int32_t size);

    // Life and size
    void Clear();
    void SetCapacity(uint32_t n);
    // Inline: the loader moves past every tag with it.
    void SetPosition(uint32_t p) {
        if (p < 1 || p > m_size + 1) PositionOutOfRange();
        m_position = p;
        m_bitMask = 0x80;
    }
    // Forgets the content but keeps the memory, for a buffer that is filled and emptied in turn.
    void DropContent();
    uint32_t Remaining() const { return m_size - m_position + 1; }
    uint32_t Position() const { return m_position; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity; }
    uint32_t GrowthStep() const { return uint32_t{1} << m_growthShift; }
    uint32_t GrowthCounter() const { return m_growthCounter; }
    bool OwnsMemory() const { return m_ownsMemory; }
    bool ReadOnly() const { return m_readOnly; }
    uint8_t BitMask() const { return m_bitMask; }
    bool Aligned() const { return m_bitMask == 0x80; }
    // The content, bytes 1..Size() at indices 0..Size()-1.
    const uint8_t* Data() const { return m_data; }

    // Bytes
    void WriteByte(uint8_t b);
    uint8_t ReadByte();
    uint8_t PeekByte();
    void WriteU16LE(uint16_t v);
    uint16_t ReadU16LE();
    void WriteU16BE(uint16_t v);
    uint16_t ReadU16BE();
    void WriteU24BE(uint32_t v);
    uint32_t ReadU24BE();
    uint32_t PeekU24BE();
    void WriteI32LE(int32_t v);
    int32_t ReadI32LE();
    void WriteU32LE(uint32_t v);
    uint32_t ReadU32LE();
    void WriteU32BE(uint32_t v);
    // Inline where the four bytes are there: the loader reads one before every tag.
    uint32_t ReadU32BE() {
        if (!Aligned() || Remaining() < 4) return ReadU32BEFromBlock();
        const uint8_t* p = m_data + (m_position - 1);
        m_position += 4;
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    void WriteFP32LE(float v);
    float ReadFP32LE();
    void WriteFP64BE(double v);
    double ReadFP64BE();
    void WriteFP64Swapped(double v);
    double ReadFP64Swapped();
    void WriteBlock(const void* memory, uint32_t n);
    // Reads n bytes into memory (the bulk counterpart of WriteBlock).
    void ReadBlock(void* memory, uint32_t n);
    std::string ReadChars(uint32_t n);
    // The bytes of s up to its first 0 byte (all of them when it has none), then one 0 byte.
    void WriteStringZ(const std::string& s);
    std::string ReadStringZ();
    uint32_t ReadBit();
    uint32_t ReadBits(uint32_t n);
    uint8_t ByteAt(uint32_t i) const;

    // Copying between streams
    void CopyFromStream(koStream& source, uint32_t n);
    void CopyToStream(koStream& destination, uint32_t n);

    // A read-only or borrowing window over the next n bytes (n <= Remaining()); the position of
    // this stream does not move. The memory must outlive the window, unless it is a mapped file,
    // which the window keeps mapped.
    std::unique_ptr<koStream> Window(uint32_t n) const;

    // Borrowing from a mapped file: when source reads a mapped file (loaded by LoadFromFile, or a
    // window of such a stream), this stream becomes a view of source's
    // next n bytes, which keeps the mapping alive, and source moves past them. The view is copied into memory
    // of its own the first time it is changed. Returns false, and changes nothing, when source reads other
    // memory or holds fewer than n bytes.
    bool Borrow(koStream& source, uint32_t n);
    // A view of a mapped file's bytes that has not been changed since.
    bool Borrowed() const { return m_borrowed; }
    // The mapped file whose bytes this stream reads or borrows; nullptr for other memory.
    const TMemoryMappedFile* Lender() const;

    // Makes this stream what Window(n) of source would be (what it held is let go), without
    // allocating a new stream object: for windows made once per tag.
    void SetWindow(const koStream& source, uint32_t n);
    // A read-only window over n bytes of a mapped file from a 64-bit offset on, which keeps the
    // mapping alive and lends its bytes as a loaded file does (Borrow). A file of any size is read
    // through a sequence of such windows. Raises "Error 1009" when the bytes lie outside the view.
    static std::unique_ptr<koStream> CreateOnMapping(TMemoryMappedFile& file, uint64_t offset, uint32_t n);

    // Files
    void LoadFromFile(const std::string& name, bool readOnly);
    void SaveToFile(const std::string& name, bool overwrite) const;
    // True when the file loaded by LoadFromFile was cut shorter while mapped: the vanished bytes
    // read as zeros, and nothing read from this stream since can be trusted.
    bool MappingDamaged() const;

    // Pointer array (entries of sizeof(void*), 1-based)
    uint32_t PointerCount() const { return m_size / kPointerWidth; }
    void* PointerAt(uint32_t i) const;
    void AddPointer(void* p);
    void InsertPointer(uint32_t i, void* p);
    void DeletePointer(uint32_t i);
    uint32_t IndexOfPointer(const void* p) const;
    // The entries in place, for passes that rearrange many at once (refused when read-only).
    void** PointerSlots();
    // Keeps the first count entries (count <= PointerCount()).
    void TruncatePointers(uint32_t count);
    // Room for count entries in one allocation, for callers that know the final count.
    void ReservePointers(uint32_t count);

    static constexpr uint32_t kPointerWidth = sizeof(void*);
    static constexpr uint32_t kMaxGrowthStep = 0x4000000;
    // Entries a pointer array makes room for on its first growth; it doubles after that.
    static constexpr uint32_t kFirstPointerRoom = 4;

  private:
    void EnsureRoom(uint32_t k);
    void Grow(uint32_t k);
    void EnsurePointerRoom();
    void Reallocate(uint32_t n);
    // Reallocate to exactly n bytes, failing with "Out of memory" (the stream unchanged) when
    // that cannot be had.
    void ReallocateOrRaise(uint64_t n);
    [[noreturn]] static void PositionOutOfRange();
    uint32_t ReadU32BEFromBlock();
    void CheckWritable() const;
    // Makes room for k more bytes at the end the way k single-byte growths would, with one
    // allocation. Returns false when the memory is not ours.
    bool ReserveAppend(uint32_t k);
    // Bulk write with the byte loop's results: when a borrowed stream runs out of room, the
    // bytes that fit are stored and position and size updated before "Error 1002" is raised.
    void StoreBytes(const uint8_t* src, uint32_t n);
    // Gives a borrowed view memory of its own before it changes.
    void Detach() {
        if (m_borrowed) CopyBorrowed();
    }
    void CopyBorrowed();
    // The mapped file m_data lies in, when this stream holds a count on one.
    TMemoryMappedFile* Mapping() const noexcept;
    void ReleaseMapping() noexcept;

    // Every payload of a file holds one stream, so the small fields share one word: the growth
    // step is always a power of two from 16 to kMaxGrowthStep (it starts at 1024 and only ever
    // doubles up to the maximum or halves down to 16), kept as its exponent; the counter runs
    // 0..2.
    static constexpr uint8_t kFirstGrowthShift = 10;
    static constexpr uint8_t kMinGrowthShift = 4;
    static constexpr uint8_t kMaxGrowthShift = 26;
    static_assert(uint32_t{1} << kMaxGrowthShift == kMaxGrowthStep);
    void DoubleGrowthStep() {
        if (m_growthShift < kMaxGrowthShift) ++m_growthShift;
    }
    void HalveGrowthStep() {
        if (m_growthShift > kMinGrowthShift) --m_growthShift;
    }

    uint8_t* m_data = nullptr;
    uint32_t m_position = 1;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
    uint8_t m_growthShift = kFirstGrowthShift;
    uint8_t m_growthCounter = 0;
    uint8_t m_bitMask = 0x80;
    bool m_ownsMemory : 1 = true;
    bool m_readOnly : 1 = false;
    bool m_borrowed : 1 = false;
    // The mapped file whose view this stream reads (loaded, a window of it, or borrowed), on which
    // it holds one count; nullptr for other memory.
    TMemoryMappedFile* m_mapping = nullptr;
};

}  // namespace zavrin
