/*
 * Pins down how koStream behaves as a byte buffer, a bit reader and an array of pointers,
 * including the exact error text of refused calls. Positions count from 1, and the cursor may
 * stand anywhere from 1 to size + 1, the last being the append position. ErrorOf gives the text of
 * the raised error, or an empty string when nothing was raised. The first tests check fixed
 * values. The bulk tests build two identical streams with Make, run the bulk call on one and a
 * plain ReadByte/WriteByte loop on the other, then compare errors and StateOf, so the loop serves
 * as the specification.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/koStream.h"
#include "support/ByteBuilder.h"
#include "support/ExpectError.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::BytesOf;
using test::ErrorOf;
using test::HexOf;
using test::StreamOf;

TEST(koStream, NewStreamIsEmptyAtPositionOne) {
    koStream s;
    EXPECT_EQ(s.Remaining(), 0u);
    EXPECT_EQ(s.Capacity(), 0u);
    EXPECT_EQ(s.GrowthStep(), 1024u);
    EXPECT_TRUE(s.OwnsMemory());
    EXPECT_TRUE(s.Aligned());
    EXPECT_EQ(ErrorOf([&] { s.ReadByte(); }), "Error 1009");
    // An empty stream still has one valid position, 1 (size + 1). Position 2 lies beyond it, and 0
    // is refused because counting starts at 1.
    EXPECT_EQ(ErrorOf([&] { s.SetPosition(1); }), "");
    EXPECT_EQ(ErrorOf([&] { s.SetPosition(2); }), "Error 1003");
    EXPECT_EQ(ErrorOf([&] { s.SetPosition(0); }), "Error 1003");
    EXPECT_EQ(ErrorOf([&] { s.ByteAt(1); }), "Error 1022");
}

TEST(koStream, WritingInsideTheContentOverwritesWithoutGrowing) {
    auto s = StreamOf(Bytes::Hex("01 02 03"));
    s->SetPosition(2);
    s->WriteByte(0xFF);
    EXPECT_EQ(HexOf(BytesOf(*s)), "01 FF 03");
    EXPECT_EQ(s->Position(), 3u);
    EXPECT_EQ(s->ByteAt(2), 0xFF);
    // ByteAt accepts 1 to size only. Position 4 is a valid cursor in this three-byte stream, but
    // no byte is stored there.
    EXPECT_EQ(ErrorOf([&] { s->ByteAt(4); }), "Error 1022");
}

// Each writer's bytes, and the matching reader giving the value back.
struct CodecCase {
    const char* name;
    std::function<void(koStream&)> write;
    const char* hex;
    // Returns double so that one signature serves all the readers: a double holds every 32-bit
    // integer and every float exactly, so comparing with == loses nothing.
    std::function<double(koStream&)> read;
    double value;
};

// The byte strings are the contract. FP64Swapped stores the high 32-bit half first, with each half
// little-endian: 0.1 is 3F B9 99 99 | 99 99 99 9A in big-endian order, so it is written as 99 99
// B9 3F, then 9A 99 99 99. The entry for 0.1 is needed because 1.0 has an all-zero low half and
// would not show the byte order inside it. Each entry needs at least two bytes, or the short-read
// test would have nothing left to consume.
const CodecCase kCodecs[] = {
    {"U16LE", [](koStream& s) { s.WriteU16LE(0x1234); }, "34 12", [](koStream& s) { return s.ReadU16LE(); },
     0x1234},
    {"U16BE", [](koStream& s) { s.WriteU16BE(0x1234); }, "12 34", [](koStream& s) { return s.ReadU16BE(); },
     0x1234},
    {"U24BE", [](koStream& s) { s.WriteU24BE(0x102); }, "00 01 02", [](koStream& s) { return s.ReadU24BE(); },
     0x102},
    {"U24BE max", [](koStream& s) { s.WriteU24BE(0xFFFFFF); }, "FF FF FF",
     [](koStream& s) { return s.ReadU24BE(); }, 0xFFFFFF},
    {"I32LE", [](koStream& s) { s.WriteI32LE(-2); }, "FE FF FF FF", [](koStream& s) { return s.ReadI32LE(); },
     -2},
    {"U32LE", [](koStream& s) { s.WriteU32LE(0x12345678); }, "78 56 34 12",
     [](koStream& s) { return s.ReadU32LE(); }, 0x12345678},
    {"U32LE max", [](koStream& s) { s.WriteU32LE(0xFFFFFFFF); }, "FF FF FF FF",
     [](koStream& s) { return s.ReadU32LE(); }, 4294967295.0},
    {"U32BE", [](koStream& s) { s.WriteU32BE(256); }, "00 00 01 00",
     [](koStream& s) { return s.ReadU32BE(); }, 256},
    {"FP32LE", [](koStream& s) { s.WriteFP32LE(1.0f); }, "00 00 80 3F",
     [](koStream& s) { return s.ReadFP32LE(); }, 1},
    {"FP64BE", [](koStream& s) { s.WriteFP64BE(1.0); }, "3F F0 00 00 00 00 00 00",
     [](koStream& s) { return s.ReadFP64BE(); }, 1},
    {"FP64BE 0.1", [](koStream& s) { s.WriteFP64BE(0.1); }, "3F B9 99 99 99 99 99 9A",
     [](koStream& s) { return s.ReadFP64BE(); }, 0.1},
    {"FP64Swapped", [](koStream& s) { s.WriteFP64Swapped(1.0); }, "00 00 F0 3F 00 00 00 00",
     [](koStream& s) { return s.ReadFP64Swapped(); }, 1},
    {"FP64Swapped 0.1", [](koStream& s) { s.WriteFP64Swapped(0.1); }, "99 99 B9 3F 9A 99 99 99",
     [](koStream& s) { return s.ReadFP64Swapped(); }, 0.1},
};

TEST(koStream, WritersAndReadersUseTheirByteOrder) {
    for (const auto& c : kCodecs) {
        SCOPED_TRACE(c.name);
        koStream s;
        c.write(s);
        EXPECT_EQ(HexOf(BytesOf(s)), c.hex);
        // The writes began on an empty stream, so the cursor must end just past the last byte; it
        // has to go back to 1 before the value can be read.
        EXPECT_EQ(s.Position(), s.Size() + 1);
        s.SetPosition(1);
        EXPECT_EQ(c.read(s), c.value);
        EXPECT_EQ(s.Remaining(), 0u);
    }
}

TEST(koStream, ShortReadRaisesAndKeepsTheBytesItConsumed) {
    for (const auto& c : kCodecs) {
        SCOPED_TRACE(c.name);
        auto full = Bytes::Hex(c.hex);
        // Drops the last byte so that the reader fails on its final one. For U16BE, "12 34"
        // becomes "12": the reader takes 12, raises at position 2 and stays there instead of going
        // back to 1.
        full.data.pop_back();
        auto s = StreamOf(full);
        EXPECT_EQ(ErrorOf([&] { c.read(*s); }), "Error 1009");
        EXPECT_EQ(s->Position(), full.size() + 1);
    }
}

TEST(koStream, PeeksRestoreThePositionEvenWhenTheyFail) {
    auto s = StreamOf(Bytes::Hex("0A 0B 0C"));
    EXPECT_EQ(s->PeekU24BE(), 0x0A0B0Cu);
    EXPECT_EQ(s->PeekByte(), 0x0A);
    EXPECT_EQ(s->Position(), 1u);
    // From position 2 only 0B and 0C are left, so a three-byte peek fails partway. Unlike the
    // plain readers above, it must put the cursor back to 2.
    s->SetPosition(2);
    EXPECT_EQ(ErrorOf([&] { s->PeekU24BE(); }), "Error 1009");
    EXPECT_EQ(s->Position(), 2u);
    s->SetPosition(4);
    EXPECT_EQ(ErrorOf([&] { s->PeekByte(); }), "Error 1009");
    EXPECT_EQ(s->Position(), 4u);
}

TEST(koStream, BitReader) {
    auto s = StreamOf(Bytes::Hex("A5 F0 33"));
    // Reading zero bits yields 0 and leaves the stream aligned.
    EXPECT_EQ(s->ReadBits(0), 0u);
    EXPECT_EQ(s->Position(), 1u);
    EXPECT_EQ(s->ReadBits(4), 0xAu);
    EXPECT_FALSE(s->Aligned());
    // Byte operations are refused while a byte is partly read.
    EXPECT_EQ(ErrorOf([&] { s->ReadByte(); }), "Error 1008");
    EXPECT_EQ(ErrorOf([&] { s->ReadU16BE(); }), "Error 1008");
    EXPECT_EQ(ErrorOf([&] { s->ReadStringZ(); }), "Error 1008");
    EXPECT_EQ(ErrorOf([&] { s->WriteByte(1); }), "Error 1007");
    EXPECT_EQ(ErrorOf([&] { s->WriteBlock("ab", 2); }), "Error 1007");
    // The position still names the partly read byte; it moves on only when the eighth bit is
    // taken. The refused calls in between must not disturb the pending bits, which is why the next
    // four bits are still 5, the low half of A5.
    EXPECT_EQ(s->Position(), 1u);
    EXPECT_EQ(s->ReadBits(4), 5u);
    EXPECT_TRUE(s->Aligned());
    EXPECT_EQ(s->Position(), 2u);
    EXPECT_EQ(s->ReadBits(12), 0xF03u);  // across a byte boundary, first bit most significant
    // At most 32 bits fit in one call. The 12-bit read before this took F0 and the high half of
    // 33, so the stream is mid-byte here.
    EXPECT_EQ(ErrorOf([&] { s->ReadBits(33); }), "Error 1006");
    s->SetPosition(1);  // also ends a partly read byte
    s->ReadBit();
    s->SetPosition(3);
    EXPECT_TRUE(s->Aligned());
    EXPECT_EQ(s->ReadBits(8), 0x33u);
    // A bit read at the end raises its own error, 1004, not the 1009 that byte reads give.
    EXPECT_EQ(ErrorOf([&] { s->ReadBit(); }), "Error 1004");
}

TEST(koStream, ZeroTerminatedStrings) {
    auto s = StreamOf(Bytes::Hex("41 42 00 43"));
    EXPECT_EQ(s->ReadStringZ(), "AB");
    EXPECT_EQ(s->Position(), 4u);
    // Without a 0 before the end every byte is consumed, as a byte loop would.
    EXPECT_EQ(ErrorOf([&] { s->ReadStringZ(); }), "Error 1009");
    EXPECT_EQ(s->Position(), 5u);

    koStream w;
    w.WriteStringZ("");
    w.WriteStringZ("hi");
    // A string with an inner 0 is written only up to it, so it reads back as written.
    w.WriteStringZ(std::string("x\0y", 3));
    w.WriteByte(0x7F);
    EXPECT_EQ(HexOf(BytesOf(w)), "00 68 69 00 78 00 7F");
    w.SetPosition(1);
    EXPECT_EQ(w.ReadStringZ(), "");
    EXPECT_EQ(w.ReadStringZ(), "hi");
    EXPECT_EQ(w.ReadStringZ(), "x");
    EXPECT_EQ(w.ReadByte(), 0x7F);
}

TEST(koStream, GrowthCapacitiesOfByteWrites) {
    koStream s;
    std::vector<uint32_t> capacities;
    // 13000 bytes is just enough to see the step double twice; the last capacity in the list is
    // reached at byte 9217.
    for (int i = 0; i < 13000; ++i) {
        s.WriteByte(static_cast<uint8_t>(i));
        if (capacities.empty() || capacities.back() != s.Capacity()) capacities.push_back(s.Capacity());
    }
    // Capacity grows by the step, which doubles after three growths: three times 1024 gives 3072,
    // three times 2048 gives 9216, then one growth of 4096 gives 13312.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{1024, 2048, 3072, 5120, 7168, 9216, 13312}));
    EXPECT_EQ(s.GrowthStep(), 4096u);
}

TEST(koStream, SetCapacity) {
    auto s = StreamOf(Bytes::Hex("01 02 03 04 05"));
    s->SetPosition(6);
    // Shrinking below the size cuts the content, and the cursor is pulled back from 6 to the new
    // append position, 3.
    s->SetCapacity(2);
    EXPECT_EQ(s->Size(), 2u);
    EXPECT_EQ(s->Position(), 3u);
    EXPECT_EQ(s->Capacity(), 2u);
    EXPECT_EQ(HexOf(BytesOf(*s)), "01 02");
    s->SetCapacity(100);  // growing keeps the content and the size
    EXPECT_EQ(s->Size(), 2u);
    EXPECT_EQ(HexOf(BytesOf(*s)), "01 02");

    // Clear frees the memory and restarts the growth counter; the step stays.
    koStream g;
    // 3073 is one byte more than three growths of 1024 can hold, so the fourth growth has just
    // happened: the step is 2048 and the counter shows one growth at that step.
    for (int i = 0; i < 3073; ++i) g.WriteByte(0);
    ASSERT_EQ(g.GrowthStep(), 2048u);
    ASSERT_EQ(g.GrowthCounter(), 1u);
    g.Clear();
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_EQ(g.Capacity(), 0u);
    EXPECT_EQ(g.Position(), 1u);
    EXPECT_EQ(g.GrowthCounter(), 0u);
    EXPECT_EQ(g.GrowthStep(), 2048u);
}

TEST(koStream, BorrowedMemoryCannotChangeCapacityAndFailsWithoutChanges) {
    uint8_t memory[5] = {1, 2, 3, 4, 5};
    auto s = koStream::CreateOnMemory(memory, 5, false);
    ASSERT_TRUE(s);
    // Puts the cursor at the end, where a shrink that cut the content before noticing the borrowed
    // memory would show up in both size and position.
    s->SetPosition(6);
    EXPECT_EQ(ErrorOf([&] { s->SetCapacity(2); }), "Error 1001");
    EXPECT_EQ(ErrorOf([&] { s->SetCapacity(9); }), "Error 1001");
    EXPECT_EQ(ErrorOf([&] { s->Clear(); }), "Error 1001");
    EXPECT_EQ(s->Size(), 5u);
    EXPECT_EQ(s->Position(), 6u);
    EXPECT_EQ(ErrorOf([&] { s->SetCapacity(5); }), "");  // no change asked, nothing refused
}

TEST(koStream, CreateOnMemoryRefusesNoMemoryOrNegativeSize) {
    uint8_t memory[1] = {0};
    EXPECT_FALSE(koStream::CreateOnMemory(nullptr, 1, false));
    EXPECT_FALSE(koStream::CreateOnMemory(memory, -1, false));
    // Passing true hands the malloc block over to the stream, so the test does not free it.
    auto owned = koStream::CreateOnMemory(static_cast<uint8_t*>(std::malloc(3)), 3, true);
    ASSERT_TRUE(owned);
    owned->SetPosition(4);
    owned->WriteByte(9);  // owned memory may grow
    EXPECT_EQ(owned->Size(), 4u);
    // Read-only memory is readable and refuses writes.
    const uint8_t constant[2] = {7, 8};
    auto ro = koStream::CreateOnMemory(constant, 2);
    EXPECT_EQ(ro->ReadByte(), 7);
    // Back to position 1, so the write aims at an existing byte and cannot be refused merely for
    // lack of room. The check asks for some error without fixing which one.
    ro->SetPosition(1);
    EXPECT_NE(ErrorOf([&] { ro->WriteByte(1); }), "");
    EXPECT_EQ(constant[0], 7);
}

TEST(koStream, WindowBorrowsTheNextBytesWithoutMovingTheStream) {
    auto s = StreamOf(Bytes::Hex("00 11 22 33 44 55 66"));
    s->SetPosition(2);
    auto w = s->Window(4);
    EXPECT_EQ(s->Position(), 2u);
    EXPECT_FALSE(w->OwnsMemory());
    EXPECT_EQ(HexOf(BytesOf(*w)), "11 22 33 44");
    for (uint8_t b = 1; b <= 4; ++b) w->WriteByte(b);
    // The window's capacity is the four bytes it was given. Writing a fifth is refused even though
    // the owner has more bytes behind it.
    EXPECT_EQ(ErrorOf([&] { w->WriteByte(5); }), "Error 1002");
    EXPECT_EQ(w->Size(), 4u);
    EXPECT_EQ(HexOf(BytesOf(*s)), "00 01 02 03 04 55 66");  // written through to the owner
    // Six bytes remain from position 2, so a window of seven is refused with the same error as a
    // short read. A window of zero is allowed and empty.
    EXPECT_EQ(ErrorOf([&] { s->Window(7); }), "Error 1009");
    EXPECT_EQ(s->Window(0)->Size(), 0u);

    // SetWindow makes a stream that exists already the same window, letting go of what it held.
    koStream same;
    same.WriteBlock("held", 4);
    s->SetPosition(3);
    same.SetWindow(*s, 2);
    EXPECT_EQ(s->Position(), 3u);
    EXPECT_FALSE(same.OwnsMemory());
    EXPECT_EQ(same.Position(), 1u);
    EXPECT_EQ(HexOf(BytesOf(same)), "02 03");
    EXPECT_EQ(ErrorOf([&] { same.SetWindow(*s, 6); }), "Error 1009");
    // A stream cannot become a window on itself; this is refused with the same error as a source
    // that is too short.
    EXPECT_EQ(ErrorOf([&] { same.SetWindow(same, 1); }), "Error 1009");
}

// --- Bulk operations against the byte loops that define them --------------------------------

// A stream in a chosen state: owning or borrowing exactly its content, a position, and
// optionally a bit read in progress.
struct StreamSetup {
    std::string hex;
    // The default of 1 makes writes begin by overwriting. A case that should only append needs
    // size + 1 here.
    uint32_t position = 1;
    bool borrowed = false;
    // Needs at least one byte at the position, since Make gets into this state by reading one bit.
    bool midBit = false;
};

// The order of the members matters: they are destroyed in reverse, so the stream goes before the
// memory it may point into. Returning a Made by move is fine because moving a vector keeps its
// buffer in place; a copied vector would not be the one the stream uses.
struct Made {
    std::vector<uint8_t> memory;  // backs a borrowed stream
    std::unique_ptr<koStream> stream;
};

Made Make(const StreamSetup& setup) {
    Made m;
    m.memory = Bytes::Hex(setup.hex).data;
    if (setup.borrowed) {
        // Give a borrowed setup at least one byte, because data() of an empty vector may be null.
        m.stream = koStream::CreateOnMemory(m.memory.data(), static_cast<int32_t>(m.memory.size()), false);
    } else {
        m.stream = StreamOf(Bytes::Hex(setup.hex));
    }
    m.stream->SetPosition(setup.position);
    if (setup.midBit) m.stream->ReadBit();
    return m;
}

// Includes capacity, step and counter besides the content, so a bulk call that ends with the right
// bytes but grew differently from byte writes still fails the comparison.
std::string StateOf(const koStream& s) {
    return "pos " + std::to_string(s.Position()) + " size " + std::to_string(s.Size()) + " cap " +
           std::to_string(s.Capacity()) + " step " + std::to_string(s.GrowthStep()) + " counter " +
           std::to_string(s.GrowthCounter()) + " aligned " + std::to_string(s.Aligned()) + " [" +
           HexOf(BytesOf(s)) + "]";
}

// Makes n bytes of test data as hex. Values go up by 7 modulo 256 (00, 07, 0E, ...), and since 7
// is odd they repeat only after 256 bytes, so a chunk copied to a shifted place is noticed.
std::string Many(size_t n) {
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += HexOf({static_cast<uint8_t>(i * 7)}) + " ";
    return hex;
}

struct CopyCase {
    const char* name;
    StreamSetup source;
    StreamSetup destination;
    uint32_t n;
};

// The loop reads before it writes, which settles the mixed failures. When the borrowed destination
// of four bytes starts at 2, three bytes fit, yet the source has given up a fourth and stands at
// 5. When both sides end after three bytes, the read fails first: 1009, not 1002. A mid-bit
// destination costs the source one byte before 1007, unless the source is empty, which gives 1009.
// In the growth case, 5000 bytes from position 500 overwrite 501 and append 4499.
const CopyCase kCopyCases[] = {
    {"all", {"01 02 03 04"}, {""}, 4},
    {"nothing", {"01"}, {"09"}, 0},
    {"source runs short", {"01 02 03", 2}, {"AA"}, 5},
    {"overwrite then append", {"01 02 03 04 05"}, {"AA BB CC", 2}, 5},
    {"borrowed destination runs out of room", {"01 02 03 04 05 06"}, {"AA BB CC DD", 2, true}, 6},
    {"borrowed destination and source end together", {"01 02 03"}, {"AA BB CC", 1, true}, 5},
    {"borrowed destination fills exactly", {"01 02"}, {"AA BB CC", 2, true}, 2},
    {"source mid-bit", {"01 02", 1, false, true}, {""}, 2},
    {"destination mid-bit", {"01 02"}, {"AA", 1, false, true}, 2},
    {"destination mid-bit, source empty", {""}, {"AA", 1, false, true}, 2},
    {"grows like byte writes", {Many(5000).c_str()}, {Many(1000).c_str(), 500}, 5000},
    {"long append", {Many(70000).c_str()}, {""}, 70000},
};

TEST(koStream, CopyFromStreamAndCopyToStreamMatchTheByteLoop) {
    using Copy = std::function<void(koStream & source, koStream & destination, uint32_t n)>;
    // Both entries copy in the same direction, so one reference loop serves the two calls, which
    // must agree in every case.
    const std::pair<const char*, Copy> operations[] = {
        {"CopyFromStream", [](koStream& from, koStream& to, uint32_t n) { to.CopyFromStream(from, n); }},
        {"CopyToStream", [](koStream& from, koStream& to, uint32_t n) { from.CopyToStream(to, n); }},
    };
    for (const auto& [operation, copy] : operations) {
        for (const auto& c : kCopyCases) {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            // The runs change their streams, so each gets a fresh pair built from the same setups.
            Made bulkSource = Make(c.source), bulkDestination = Make(c.destination);
            Made loopSource = Make(c.source), loopDestination = Make(c.destination);
            const std::string bulkError =
                ErrorOf([&] { copy(*bulkSource.stream, *bulkDestination.stream, c.n); });
            const std::string loopError = ErrorOf([&] {
                for (uint32_t i = 0; i < c.n; ++i)
                    loopDestination.stream->WriteByte(loopSource.stream->ReadByte());
            });
            EXPECT_EQ(bulkError, loopError);
            // States are compared after failures too: the bytes moved before an error must stay
            // moved, exactly as in the loop.
            EXPECT_EQ(StateOf(*bulkSource.stream), StateOf(*loopSource.stream));
            EXPECT_EQ(StateOf(*bulkDestination.stream), StateOf(*loopDestination.stream));
        }
    }
}

TEST(koStream, WriteBlockMatchesTheByteLoop) {
    const struct {
        const char* name;
        StreamSetup destination;
        std::string data;
    } cases[] = {
        {"empty block", {"01"}, ""},
        {"append", {"01 02"}, "04 05 06"},
        {"overwrite and append", {"01 02 03", 3}, "04 05 06"},
        {"borrowed runs out of room", {"01 02 03 04", 3, true}, "0A 0B 0C 0D"},
        {"mid-bit", {"01", 1, false, true}, "0A"},
        {"grows like byte writes", {""}, Many(20000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty block data() may be null with a length of 0. The loop does nothing then,
        // so WriteBlock must not raise either.
        const auto data = Bytes::Hex(c.data).data;
        Made bulk = Make(c.destination), loop = Make(c.destination);
        const std::string bulkError =
            ErrorOf([&] { bulk.stream->WriteBlock(data.data(), static_cast<uint32_t>(data.size())); });
        const std::string loopError = ErrorOf([&] {
            for (uint8_t b : data) loop.stream->WriteByte(b);
        });
        // A block that does not fit is written in part: with four borrowed bytes and the cursor at
        // 3, 0A and 0B are stored before error 1002.
        EXPECT_EQ(bulkError, loopError);
        EXPECT_EQ(StateOf(*bulk.stream), StateOf(*loop.stream));
    }
}

TEST(koStream, ReadCharsAndReadBlockMatchTheByteLoop) {
    const struct {
        const char* name;
        StreamSetup source;
        uint32_t n;
    } cases[] = {
        {"nothing", {"41"}, 0},
        {"some", {"41 42 43", 2}, 2},
        {"short", {"41 42 43", 2}, 5},
        {"huge count from a damaged file", {"41"}, 0xFFFFFFF0u},
        {"mid-bit", {"41 42", 1, false, true}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Made loop = Make(c.source);
        std::string looped;
        const std::string loopError = ErrorOf([&] {
            // With the huge count this stops after one byte, when the second ReadByte raises, so
            // the loop stays cheap.
            for (uint32_t i = 0; i < c.n; ++i) looped.push_back(static_cast<char>(loop.stream->ReadByte()));
        });

        Made chars = Make(c.source);
        std::string read;
        EXPECT_EQ(ErrorOf([&] { read = chars.stream->ReadChars(c.n); }), loopError);
        // When ReadChars raises, the assignment never happens and read stays empty, so there is a
        // result to compare only on success.
        if (loopError.empty()) {
            EXPECT_EQ(read, looped);
        }
        EXPECT_EQ(StateOf(*chars.stream), StateOf(*loop.stream));

        // ReadBlock needs a buffer of n bytes from the caller; for the huge count that would be
        // almost 4 GiB.
        if (c.n > 16) continue;
        Made block = Make(c.source);
        // The filler occurs in none of the sources, so a byte that was not delivered cannot pass
        // for a delivered one. In the short case the first two bytes must be 42 43 although the
        // call raises.
        std::string buffer(c.n, '\xEE');
        EXPECT_EQ(ErrorOf([&] { block.stream->ReadBlock(buffer.data(), c.n); }), loopError);
        EXPECT_EQ(buffer.substr(0, looped.size()), looped);  // what was there is delivered
        EXPECT_EQ(StateOf(*block.stream), StateOf(*loop.stream));
    }
}

// --- Pointer array ----------------------------------------------------------------------------

TEST(koStream, PointerArray) {
    int a = 0, b = 0, c = 0;
    koStream s;
    EXPECT_EQ(s.PointerCount(), 0u);
    EXPECT_EQ(ErrorOf([&] { s.PointerAt(1); }), "Error 1039");
    // Inserting accepts 1 to count + 1, so an empty array takes only index 1. Reading and deleting
    // accept 1 to count, and each of the three calls has its own error number.
    EXPECT_EQ(ErrorOf([&] { s.InsertPointer(2, &a); }), "Error 1041");
    s.InsertPointer(1, &b);  // into an empty array
    s.AddPointer(&c);
    s.InsertPointer(1, &a);
    s.InsertPointer(4, &a);  // count + 1 appends
    ASSERT_EQ(s.PointerCount(), 4u);
    // The entries are stored as raw pointers in the stream's own content, so its size is the count
    // times the pointer width.
    EXPECT_EQ(s.Size(), 4 * sizeof(void*));
    EXPECT_EQ(s.PointerAt(1), &a);
    EXPECT_EQ(s.PointerAt(2), &b);
    EXPECT_EQ(s.PointerAt(3), &c);
    EXPECT_EQ(s.PointerAt(4), &a);
    EXPECT_EQ(s.IndexOfPointer(&a), 1u);  // the first entry
    EXPECT_EQ(s.IndexOfPointer(&c), 3u);
    int absent = 0;
    // Indexes start at 1, which leaves 0 free to mean "not found".
    EXPECT_EQ(s.IndexOfPointer(&absent), 0u);
    EXPECT_EQ(ErrorOf([&] { s.PointerAt(0); }), "Error 1039");
    EXPECT_EQ(ErrorOf([&] { s.PointerAt(5); }), "Error 1039");
    EXPECT_EQ(ErrorOf([&] { s.InsertPointer(0, &a); }), "Error 1041");
    EXPECT_EQ(ErrorOf([&] { s.InsertPointer(6, &a); }), "Error 1041");
    EXPECT_EQ(ErrorOf([&] { s.DeletePointer(0); }), "Error 1042");
    EXPECT_EQ(ErrorOf([&] { s.DeletePointer(5); }), "Error 1042");
    EXPECT_EQ(s.PointerCount(), 4u);
    s.DeletePointer(1);
    // The first deletion moved the others down, giving b, c, a, so index 3 is now the second a.
    s.DeletePointer(3);
    ASSERT_EQ(s.PointerCount(), 2u);
    EXPECT_EQ(s.PointerAt(1), &b);
    EXPECT_EQ(s.PointerAt(2), &c);
}

// Pointer arrays start at a few entries and double, however they are filled; the growth step of
// byte use stays as it was. A known count is reserved exactly; a window cannot grow.
TEST(koStream, PointerArraysGrowGeometricallyFromAFewEntries) {
    constexpr uint32_t w = koStream::kPointerWidth;
    int x = 0;
    for (bool insert : {false, true}) {
        koStream s;
        std::vector<uint32_t> capacities;
        // Seventeen entries cross each limit once: growth comes with the 1st, 5th, 9th and 17th
        // pointer.
        for (int i = 0; i < 17; ++i) {
            insert ? s.InsertPointer(1, &x) : s.AddPointer(&x);
            if (capacities.empty() || capacities.back() != s.Capacity()) capacities.push_back(s.Capacity());
        }
        EXPECT_EQ(capacities, (std::vector<uint32_t>{4 * w, 8 * w, 16 * w, 32 * w}));
        EXPECT_EQ(s.GrowthStep(), 1024u);
        EXPECT_EQ(s.GrowthCounter(), 0u);
    }
    koStream exact;
    exact.ReservePointers(1000);
    EXPECT_EQ(exact.Capacity(), 1000 * w);
    for (int i = 0; i < 1000; ++i) exact.AddPointer(&x);
    EXPECT_EQ(exact.Capacity(), 1000 * w);  // no growth on the way
    uint8_t memory[16] = {};
    // The size given is 0, so the capacity is 0 too. The stream knows nothing of the 16 bytes
    // behind the pointer and refuses the first entry.
    auto window = koStream::CreateOnMemory(memory, 0, false);
    EXPECT_EQ(ErrorOf([&] { window->AddPointer(&x); }), "Error 1002");
}

}  // namespace
}  // namespace zavrin
