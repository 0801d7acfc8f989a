// The codec header readers on real bytes: configuration records, key frames, AudioSpecificConfigs
// and Opus packets cut from files made with ffmpeg (libx264, libx265, libaom-av1, librav1e,
// libsvtav1, libvpx-vp9, aac, libopus); the expected sizes and durations are the encoder settings
// as ffprobe reported them. Hand-built bytes cover what those encoders never write (scaling lists,
// decoder models, multitrack and ModEx headers) and damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flv/CodecHeaders.h"
#include "support/ByteBuilder.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// Yields the plain byte vector of a hex literal. The tables below group fields with spaces and mix
// upper and lower case, so expectations that matter are compared as bytes and not as text.
std::vector<uint8_t> Hex(const char* hex) {
    return Bytes::Hex(hex).data;
}

// Packs four characters with the first in the top byte: "hvc1" is 68 76 63 31, giving 0x68766331.
// It is computed here and not through MakeFourCc, so the expected codes do not depend on the code
// under test. The inner uint8_t casts keep a negative char from sign-extending over the other
// bytes. The text must hold at least four characters.
uint32_t FourCcOf(const char* text) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint8_t(text[3]);
}

// Writes big-endian bit fields and exp-Golomb codes, for hand-built headers.
class BitWriter {
  public:
    // Writes the low n bits of the value, highest first, so Bits(5, 3) appends 1, 0, 1; value bits
    // above n are dropped. Returning the writer lets a chain of calls follow the field order of a
    // header.
    BitWriter& Bits(uint64_t value, unsigned n) {
        // Fields wider than the value (a run of zero bits) give zeros above its 64 bits.
        for (unsigned i = n; i-- > 0;) Bit(i < 64 ? (value >> i) & 1 : 0);
        return *this;
    }
    // Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has bits. For 4, v
    // is 5 (101) and len ends at 2, so the bits are 00 101; for 0, len stays 0 and a single 1 is
    // written.
    BitWriter& Ue(uint64_t value) {
        const uint64_t v = value + 1;
        unsigned len = 0;
        while ((v >> len) > 1) ++len;
        Bits(0, len);
        return Bits(v, len + 1);
    }
    // Maps signed values onto the unsigned codes in the order 0, 1, -1, 2, -2: Se(3) becomes Ue(5)
    // and Se(-3) becomes Ue(6).
    BitWriter& Se(int64_t value) { return Ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value)); }
    // Pads with a stop bit and zeros, as every parameter set ends.
    std::vector<uint8_t> Finish() {
        // The stop bit is written even when the count already sits on a byte boundary, so the last
        // byte is never zero. Finish changes the writer, so it belongs at the end of a chain.
        Bit(1);
        while (m_count % 8) Bit(0);
        return m_bytes;
    }
    std::vector<uint8_t> Bytes() {
        while (m_count % 8) Bit(0);
        return m_bytes;
    }

  private:
    void Bit(unsigned b) {
        // The new byte must be pushed before the next line touches back(), which is invalid on an
        // empty vector. Zero bits need no further work, since the byte starts as 0.
        if (m_count % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80 >> (m_count % 8));
        ++m_count;
    }
    std::vector<uint8_t> m_bytes;
    // Counts bits, not bytes. The remainder by 8 is the position inside the last byte, counted
    // from its top bit.
    size_t m_count = 0;
};

// Inserts the 03 that keeps two zero bytes from being followed by a byte of 00..03.
std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        // The run restarts at the inserted 03, so a long run of zeros is broken after each pair:
        // 00 00 00 00 becomes 00 00 03 00 00. The current byte is still counted afterwards, which
        // is why the third zero starts a new run of one. A value such as 00 00 02 becomes 00 00 03
        // 02.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// An AVC configuration record holding one SPS NAL unit (and no PPS).
std::vector<uint8_t> AvcRecord(const std::vector<uint8_t>& sps) {
    // The fixed front is version 1, profile 0x64, compatibility 0, level 0x1E, four-byte NAL
    // lengths (FF) and a count of one SPS (E1). The profile byte stays 0x64 even when the SPS
    // inside states another profile, so a size reader has to go by the SPS itself. The SPS length
    // must fit in 16 bits.
    Bytes b = Bytes::Hex("01 64 00 1E FF E1");
    b.U16BE(uint16_t(sps.size()));
    b.data.insert(b.data.end(), sps.begin(), sps.end());
    b.U8(0);  // no PPS
    return b.data;
}

// An HEVC configuration record with one array holding one SPS NAL unit.
std::vector<uint8_t> HevcRecord(const std::vector<uint8_t>& sps) {
    // These are the 22 bytes in front of the array count.
    Bytes b = Bytes::Hex("01 01 60000000 900000000000 3F F000 FC FD F8 F8 0000 0F");
    // One array: the completeness bit with NAL type 33 (SPS), one NAL unit, then its 16-bit
    // length. All of these counts are big-endian and must precede the SPS bytes appended below.
    b.U8(1).U8(0x80 | 33).U16BE(1).U16BE(uint16_t(sps.size()));
    b.data.insert(b.data.end(), sps.begin(), sps.end());
    return b.data;
}

struct SizeCase {
    const char* name;
    const char* hex;
    int32_t width;
    int32_t height;
};

using SizeFn = bool (*)(const uint8_t*, size_t, int32_t&, int32_t&);

// Runs one size reader over a table, first on the whole input and then on each shorter prefix. The
// ASSERT inside returns from this helper only, not from the calling test, so callers should not
// rely on anything after it having been checked.
void ExpectSizes(SizeFn fn, const SizeCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto& c = cases[i];
        const auto bytes = Hex(c.hex);
        // Starting from -1, which no row expects, shows a reader that returns true without setting
        // a size.
        int32_t w = -1, h = -1;
        ASSERT_TRUE(fn(bytes.data(), bytes.size(), w, h)) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
        // Cut anywhere, the bytes give either no size or the same one: a reader that runs out
        // must not report what the missing bits would have said.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            // Returning false is fine for a prefix, and the outputs are then not looked at. Only a
            // prefix that claims success is held to the full answer.
            int32_t cw = -1, ch = -1;
            if (fn(bytes.data(), cut, cw, ch)) {
                EXPECT_EQ(cw, c.width) << c.name << " cut at " << cut;
                EXPECT_EQ(ch, c.height) << c.name << " cut at " << cut;
            }
        }
    }
}

// Real AVC configuration records (avcC of MP4 files from libx264).
const char kAvcHigh638x358[] =
    "0164001effe1001a6764001eacd940a02fea6c0440000003004000000c83c58b658001000668ebe3cb22c0fdf8f800";
const char kHevcMain638x358[] =  // hvcC from libx265, its SEI array left out
    "0101600000009000000000003ff000fcfdf8f800000f03200001001840010c01ffff0160000003009000000300000300"
    "3f959809210001002b42010101600000030090000003000003003fa005020169d565959a4932bc05a020000003002000"
    "0003032122000100074401c172b46240";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Video tag headers

TEST(VideoTagHeader, ClassicAvcAndHevcPacketsOfRealFiles) {
    // The first byte splits into frame type (high four bits) and codec id (low four): 17 is key
    // frame, codec 7, and 2c is inter frame, codec 12. The packet type follows, then a signed
    // 24-bit composition time: 0000c8 is 200, FFFFF6 is -10, and 800000 is the lowest value,
    // -8388608. Packet type 0 marks a sequence header, 1 a picture and 2 the end; type 3 still
    // parses, with none of the flags set.
    const struct {
        const char* name;
        std::string hex;
        uint8_t frameType, codecId, packetType;
        int32_t compositionTime;
        bool picture, sequenceHeader, endOfSequence;
    } cases[] = {
        // The first three video tags ffmpeg wrote when copying the libx264 stream into FLV.
        {"sequence header", std::string("1700000000") + kAvcHigh638x358, 1, 7, 0, 0, false, true, false},
        {"key frame, cts 80", "1701000050000002ae0605ffffaadc45", 1, 7, 1, 80, true, false, false},
        {"inter frame, cts 200", "27010000c8000001c1419a246c42bffe", 2, 7, 1, 200, true, false, false},
        {"end of sequence", "1702000000", 1, 7, 2, 0, false, false, true},
        {"negative cts", "2701FFFFF6", 2, 7, 1, -10, true, false, false},
        {"most negative cts", "2701800000", 2, 7, 1, -8388608, true, false, false},
        {"HEVC sequence header", std::string("1c00000000") + kHevcMain638x358, 1, 12, 0, 0, false, true,
         false},
        {"HEVC inter frame", "2c01000028AABB", 2, 12, 1, 40, true, false, false},
        {"unknown packet type", "2703000000", 2, 7, 3, 0, false, false, false},
    };
    for (const auto& c : cases) {
        const auto bytes = Hex(c.hex.c_str());
        const VideoTagHeader h = ParseVideoTagHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(h.ok) << c.name;
        EXPECT_FALSE(h.enhanced) << c.name;
        EXPECT_EQ(h.frameType, c.frameType) << c.name;
        EXPECT_EQ(h.codecId, c.codecId) << c.name;
        EXPECT_EQ(h.packetType, c.packetType) << c.name;
        EXPECT_EQ(h.compositionTime, c.compositionTime) << c.name;
        EXPECT_EQ(h.carriesPicture, c.picture) << c.name;
        EXPECT_EQ(h.isSequenceHeader, c.sequenceHeader) << c.name;
        EXPECT_EQ(h.isEndOfSequence, c.endOfSequence) << c.name;
        EXPECT_FALSE(h.isCommand) << c.name;
        // One byte of frame type and codec, one of packet type and three of composition time. The
        // end-of-sequence row has nothing after them, so its data size is 0.
        EXPECT_EQ(h.dataOffset, 5u) << c.name;
        EXPECT_EQ(h.dataSize, bytes.size() - 5) << c.name;
    }
}

// Ties the header parser to the size reader: dataOffset and dataSize must delimit exactly the
// configuration record, so that it can be handed on without any adjustment.
TEST(VideoTagHeader, SequenceHeaderDataIsTheRecord) {
    const auto tag = Hex((std::string("1700000000") + kAvcHigh638x358).c_str());
    const VideoTagHeader h = ParseVideoTagHeader(tag.data(), tag.size());
    ASSERT_TRUE(h.ok);
    int32_t w = 0, ht = 0;
    ASSERT_TRUE(AvcPictureSize(tag.data() + h.dataOffset, h.dataSize, w, ht));
    EXPECT_EQ(w, 638);
    EXPECT_EQ(ht, 358);
}

// These codecs have no packet type byte, so each tag that is not a command counts as a picture,
// even the bare header "12" with a data size of 0. Data starts at 1, except for the two VP6 forms:
// codec 4 adds one adjustment byte (offset 2), and codec 5 adds that byte and a 24-bit alpha
// offset (1 + 1 + 3 = 5).
TEST(VideoTagHeader, OtherClassicCodecsCarryAPictureInEveryTag) {
    const struct {
        const char* hex;
        uint8_t frameType, codecId;
        size_t offset;
    } cases[] = {
        {"22 0000 8400", 2, 2, 1},         // H.263 inter frame
        {"13 FF00", 1, 3, 1},              // screen video key frame
        {"14 00 AABB", 1, 4, 2},           // VP6: one adjustment byte before the data
        {"25 00 000002 AABBCC", 2, 5, 5},  // VP6 with alpha: adjustment, offset to alpha
        {"36 01", 3, 6, 1},                // screen video 2, disposable
        {"12", 1, 2, 1},                   // a bare header: no data, still a frame
    };
    for (const auto& c : cases) {
        const auto bytes = Hex(c.hex);
        const VideoTagHeader h = ParseVideoTagHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(h.ok) << c.hex;
        EXPECT_EQ(h.frameType, c.frameType) << c.hex;
        EXPECT_EQ(h.codecId, c.codecId) << c.hex;
        EXPECT_TRUE(h.carriesPicture) << c.hex;
        EXPECT_FALSE(h.isSequenceHeader) << c.hex;
        EXPECT_EQ(h.dataOffset, c.offset) << c.hex;
        EXPECT_EQ(h.dataSize, bytes.size() - c.offset) << c.hex;
    }
}

// Frame type 5 means a command, and the byte after the first one is the command itself. In D0 the
// top bit marks the enhanced form and the next three bits, 101, give the same frame type 5. No
// FourCC is read there, which is why fourcc stays 0 even for that row.
TEST(VideoTagHeader, CommandFramesCarryNoPicture) {
    for (const char* hex : {"57 01", "52 00", "D0 01"}) {
        const auto bytes = Hex(hex);
        const VideoTagHeader h = ParseVideoTagHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(h.ok) << hex;
        EXPECT_EQ(h.frameType, 5) << hex;
        EXPECT_TRUE(h.isCommand) << hex;
        EXPECT_EQ(h.command, bytes[1]) << hex;
        EXPECT_FALSE(h.carriesPicture) << hex;
        EXPECT_FALSE(h.isSequenceHeader) << hex;
        EXPECT_EQ(h.fourcc, 0u) << hex;
    }
    // An enhanced metadata packet is never a command, whatever its frame type.
    const auto meta = Bytes::Hex("D4").Raw("hvc1").Raw("AMF").data;
    // D4 is the enhanced bit, frame type 5 and packet type 4. The packet type decides here, so the
    // FourCC is read as usual and the data starts after 1 + 4 bytes.
    const VideoTagHeader h = ParseVideoTagHeader(meta.data(), meta.size());
    ASSERT_TRUE(h.ok);
    EXPECT_FALSE(h.isCommand);
    EXPECT_TRUE(h.isMetadata);
    EXPECT_EQ(h.dataOffset, 5u);
}

TEST(VideoTagHeader, TruncatedClassicHeadersFail) {
    // Each text stops one or more bytes before its header is complete: "17 01 00 00" lacks the
    // last composition time byte, "14" the VP6 adjustment byte, "25 00 0000" the third byte of the
    // alpha offset and "57" the command byte.
    for (const char* hex : {"", "17", "17 01", "17 01 00 00", "1C 00 00", "14", "25 00 0000", "57"}) {
        const auto bytes = Hex(hex);
        EXPECT_FALSE(ParseVideoTagHeader(bytes.data(), bytes.size()).ok) << "'" << hex << "'";
    }
    // A null pointer with length 0 must be refused by the length check, before anything is read.
    EXPECT_FALSE(ParseVideoTagHeader(nullptr, 0).ok);
}

namespace {

// One enhanced video packet and the header expected from it. For multitrack packets, the FourCC,
// track id, composition time, offset and size are those of the first track.
struct ExVideoCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t frameType, packetType;
    uint32_t fourcc;
    int32_t compositionTime;
    size_t offset, size;  // of the codec data
    bool picture, sequenceHeader, endOfSequence, metadata;
    bool multitrack;
    uint8_t multitrackType, trackId;
    uint32_t nano;
};

// Builds the table at run time, since the packets are put together from pieces. Each expected
// offset is the sum of the header fields in front of the codec data, and the cut test in
// EnhancedHeaders relies on it being the exact length of the header.
std::vector<ExVideoCase> ExVideoCases() {
    const std::string record = kHevcMain638x358;
    const auto rec = Hex(record.c_str());
    std::vector<ExVideoCase> cases;
    // Appends a row and derives the four kind flags from the packet type: 0 is sequence start, 1
    // and 3 are coded frames, 2 is sequence end and 4 is metadata. Type 5 sets none of them.
    // Multitrack fields and the nano offset start at zero and are filled in through the returned
    // pointer.
    auto add = [&](const char* name, Bytes b, uint8_t frameType, uint8_t packetType, const char* fourcc,
                   int32_t cts, size_t offset, size_t size) {
        cases.push_back({name, b.data, frameType, packetType, FourCcOf(fourcc), cts, offset, size,
                         packetType == 1 || packetType == 3, packetType == 0, packetType == 2,
                         packetType == 4, false, 0, 0, 0});
        // The pointer lasts only until the next add, because push_back may move the rows. Each use
        // below therefore comes right after the call that returned it.
        return &cases.back();
    };
    // 90 is the enhanced bit, frame type 1 in the next three bits and packet type 0 in the low
    // four. With the FourCC after it, the data starts at 5.
    Bytes seq = Bytes::Hex("90").Raw("hvc1");
    seq.data.insert(seq.data.end(), rec.begin(), rec.end());
    add("HEVC sequence start", seq, 1, 0, "hvc1", 0, 5, rec.size());
    // For this codec, packet type 1 carries a 24-bit composition time after the FourCC: 000028 is
    // 40, and the data moves to 1 + 4 + 3 = 8.
    add("HEVC coded frames", Bytes::Hex("91").Raw("hvc1").Append(Bytes::Hex("000028 00000004 26010203")), 1,
        1, "hvc1", 40, 8, 8);
    // The composition time is signed here as in the classic header: FFFFD8 is -40.
    add("HEVC coded frames, negative cts", Bytes::Hex("A1").Raw("hvc1").Append(Bytes::Hex("FFFFD8 AA")), 2, 1,
        "hvc1", -40, 8, 1);
    // Packet type 3 has no composition time field. The value is 0 and the data starts right after
    // the FourCC; reading three bytes here would eat into the NAL length.
    add("HEVC coded frames X", Bytes::Hex("A3").Raw("hvc1").Append(Bytes::Hex("00000004 02010203")), 2, 3,
        "hvc1", 0, 5, 8);
    add("AVC coded frames", Bytes::Hex("91").Raw("avc1").Append(Bytes::Hex("000000 AA")), 1, 1, "avc1", 0, 8,
        1);
    // Whether packet type 1 has a composition time depends on the FourCC. For av01 and vp09 the
    // bytes after the code are already frame data, so all four bytes count and the offset stays 5.
    add("AV1 coded frames: no cts", Bytes::Hex("A1").Raw("av01").Append(Bytes::Hex("1200 0A0B")), 2, 1,
        "av01", 0, 5, 4);
    add("VP9 coded frames: no cts", Bytes::Hex("91").Raw("vp09").Append(Bytes::Hex("824983")), 1, 1, "vp09",
        0, 5, 3);
    add("VP9 sequence end", Bytes::Hex("92").Raw("vp09"), 1, 2, "vp09", 0, 5, 0);
    add("metadata", Bytes::Hex("94").Raw("hvc1").Append(Bytes::Hex("0200 09")), 1, 4, "hvc1", 0, 5, 3);
    add("AV1 sequence start in MPEG-2 TS form", Bytes::Hex("95").Raw("av01").Append(Bytes::Hex("80")), 1, 5,
        "av01", 0, 5, 1);

    // ModEx: size-1 = 2, three bytes of nano offset (1000000 = 0F4240), then type 0 | CodedFrames.
    auto* c =
        add("ModEx nano offset", Bytes::Hex("97 02 0F4240 01").Raw("avc1").Append(Bytes::Hex("00000A EE")), 1,
            1, "avc1", 10, 13, 1);
    // The header adds up to 1 + 1 + 3 + 1 + 4 + 3 = 13 bytes: first byte, size, nano offset, next
    // type, FourCC and composition time (00000A, which is 10).
    c->nano = 1000000;
    // ModEx with a 16-bit size: size-1 byte 255, then size-1 = 256 in 16 bits: 257 bytes of data.
    Bytes big = Bytes::Hex("97 FF 0100");
    // The byte after the filler, 13, has entry type 1 in its high half and packet type 3 in its
    // low half. Entry type 1 has no meaning to the reader, so it must be skipped by its size alone
    // and leave the nano offset at 0.
    big.Fill(257, 0x11).U8(0x13).Raw("hvc1").Append(Bytes::Hex("ABCD"));
    add("ModEx 16-bit size, unknown entry", big, 1, 3, "hvc1", 0, 1 + 1 + 2 + 257 + 1 + 4, 2);
    // Two ModEx entries in a row; the last one names the packet type.
    c = add("two ModEx entries", Bytes::Hex("A7 00 55 17 02 000001 03").Raw("hvc1").Append(Bytes::Hex("EE")),
            2, 3, "hvc1", 0, 13, 1);
    // Trace: 00 announces one byte (55); 17 says entry type 1 and packet type 7, so another entry
    // follows; 02 announces three bytes (000001); 03 says entry type 0, the nano offset, and
    // packet type 3. The header is 1 + 3 + 5 + 4 = 13 bytes.
    c->nano = 1;

    // Multitrack, one track: type 0 | CodedFrames, FourCC, track id 2, then the track's cts.
    c = add("one track", Bytes::Hex("96 01").Raw("avc1").Append(Bytes::Hex("02 000014 AABB")), 1, 1, "avc1",
            20, 10, 2);
    // A single track has no size field, so its data runs to the end of the packet. The offset is 1
    // + 1 + 4 + 1 + 3 = 10, and 000014 gives a composition time of 20.
    c->multitrack = true, c->multitrackType = 0, c->trackId = 2;
    // Many tracks of one codec: type 1 | CodedFramesX, FourCC; per track: id, size UI24, data.
    c = add("many tracks",
            Bytes::Hex("96 13").Raw("hvc1").Append(Bytes::Hex("00 000003 A1A2A3 01 000002 B1B2")), 1, 3,
            "hvc1", 0, 10, 3);
    // With several tracks, each has a 24-bit size, and the first one ends the data: 3 bytes,
    // although the packet goes on with track 1. The offset is 1 + 1 + 4 + 1 + 3 = 10.
    c->multitrack = true, c->multitrackType = 1, c->trackId = 0;
    // Many tracks, many codecs: type 2 | SequenceStart; per track: FourCC, id, size, data.
    c = add("many codecs",
            Bytes::Hex("96 20")
                .Raw("av01")
                .Append(Bytes::Hex("05 000004 81000C00"))
                .Raw("hvc1")
                .Append(Bytes::Hex("06 000001 01")),
            1, 0, "av01", 0, 10, 4);
    // The second track's FourCC and id must not replace those of the first.
    c->multitrack = true, c->multitrackType = 2, c->trackId = 5;
    // Many codecs whose first track has coded frames of a NAL codec: the cts is inside the track.
    c = add("many codecs, cts in track",
            Bytes::Hex("96 21")
                .Raw("avc1")
                .Append(Bytes::Hex("07 000005 000028 C1C2"))
                .Raw("vp09")
                .Append(Bytes::Hex("08 000001 D1")),
            1, 1, "avc1", 40, 13, 2);
    // The track size of 5 includes the composition time. Three bytes of it are the time (000028,
    // which is 40), so the data starts at 10 + 3 = 13 and 5 - 3 = 2 bytes remain.
    c->multitrack = true, c->multitrackType = 2, c->trackId = 7;
    // ModEx in front of a multitrack packet.
    c = add("ModEx then multitrack", Bytes::Hex("97 02 000064 06 03").Raw("hvc1").Append(Bytes::Hex("09 FF")),
            1, 3, "hvc1", 0, 12, 1);
    // The low half of 06 ends the ModEx entry by naming the multitrack type, and 03 then gives
    // track layout 0 with packet type 3. The offset is 1 + 1 + 3 + 1 + 1 + 4 + 1 = 12, and 000064
    // is a nano offset of 100.
    c->multitrack = true, c->multitrackType = 0, c->trackId = 9, c->nano = 100;
    return cases;
}

}  // namespace

TEST(VideoTagHeader, EnhancedHeaders) {
    for (const auto& c : ExVideoCases()) {
        const VideoTagHeader h = ParseVideoTagHeader(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(h.ok) << c.name;
        EXPECT_TRUE(h.enhanced) << c.name;
        EXPECT_EQ(h.frameType, c.frameType) << c.name;
        // An enhanced header has no classic codec id: the low four bits that used to hold it are
        // now the packet type. Code that chooses by codec must look at fourcc when enhanced is
        // set.
        EXPECT_EQ(h.codecId, 0) << c.name;
        EXPECT_EQ(h.fourcc, c.fourcc) << c.name;
        EXPECT_EQ(h.packetType, c.packetType) << c.name;
        EXPECT_EQ(h.compositionTime, c.compositionTime) << c.name;
        EXPECT_EQ(h.dataOffset, c.offset) << c.name;
        EXPECT_EQ(h.dataSize, c.size) << c.name;
        EXPECT_EQ(h.carriesPicture, c.picture) << c.name;
        EXPECT_EQ(h.isSequenceHeader, c.sequenceHeader) << c.name;
        EXPECT_EQ(h.isEndOfSequence, c.endOfSequence) << c.name;
        EXPECT_EQ(h.isMetadata, c.metadata) << c.name;
        EXPECT_FALSE(h.isCommand) << c.name;
        EXPECT_EQ(h.multitrack, c.multitrack) << c.name;
        EXPECT_EQ(h.multitrackType, c.multitrackType) << c.name;
        EXPECT_EQ(h.trackId, c.trackId) << c.name;
        EXPECT_EQ(h.timestampNanoOffset, c.nano) << c.name;
        // Cut inside the header, the walk stops short; cut inside a track it also fails (the
        // track size no longer fits), and a one-track payload cut in its data just has less data.
        for (size_t cut = 0; cut < c.offset; ++cut)
            EXPECT_FALSE(ParseVideoTagHeader(c.bytes.data(), cut).ok) << c.name << " cut at " << cut;
    }
    // 'hvc1' reads as 1752589105.
    EXPECT_EQ(MakeFourCc("hvc1"), 1752589105u);
}

// Each row breaks one length or one nesting rule. In "cts past the track" the packet still holds a
// third byte, but the track claims only two, so the composition time has to be bounded by the
// track and not by the packet. In "track size past the end" four bytes are claimed and three are
// there.
TEST(VideoTagHeader, DamagedEnhancedHeadersFail) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"FourCC cut", Bytes::Hex("91 6876")},
        {"cts cut", Bytes::Hex("91").Raw("avc1").Append(Bytes::Hex("0000"))},
        {"ModEx data past the end", Bytes::Hex("97 05 0000")},
        {"ModEx 16-bit size cut", Bytes::Hex("97 FF 01")},
        {"ModEx without the next type", Bytes::Hex("97 00 00")},
        {"reserved multitrack type", Bytes::Hex("96 31").Raw("avc1").Append(Bytes::Hex("00 000000"))},
        {"multitrack in multitrack", Bytes::Hex("96 06").Raw("avc1").Append(Bytes::Hex("00"))},
        {"ModEx inside multitrack", Bytes::Hex("96 07").Raw("avc1").Append(Bytes::Hex("00"))},
        {"track size past the end", Bytes::Hex("96 13").Raw("hvc1").Append(Bytes::Hex("00 000004 AABBCC"))},
        {"track id missing", Bytes::Hex("96 03").Raw("hvc1")},
        {"cts past the track", Bytes::Hex("96 11").Raw("avc1").Append(Bytes::Hex("00 000002 0000 11"))},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseVideoTagHeader(c.bytes.data.data(), c.bytes.data.size()).ok) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Audio tag headers

TEST(AudioTagHeader, ClassicHeadersOfRealFiles) {
    // The first byte holds the format in four bits, the rate index in two, then one bit each for
    // sample size and channels: af is 10, 3, 1, 1 and 2e is 2, 3, 1, 0. Only AAC (format 10) has a
    // packet type byte, which moves its data to 2. The other formats report packet type 0 and
    // always carry frames.
    const struct {
        const char* name;
        const char* hex;
        uint8_t format, rate, sampleSize, type, packetType;
        size_t offset;
        bool frames, sequenceHeader;
    } cases[] = {
        // ffmpeg's FLV of aac at 44100 Hz stereo: the AudioSpecificConfig, then a raw frame.
        {"AAC config", "af00121056e500", 10, 3, 1, 1, 0, 2, false, true},
        {"AAC raw", "af01214c6cfe07fe7fe7fe4b5a49", 10, 3, 1, 1, 1, 2, true, false},
        // ... and of libmp3lame at 44100 Hz mono.
        {"MP3", "2efffb50c400000a2c432e", 2, 3, 1, 0, 0, 1, true, false},
        {"PCM 8-bit 5.5 kHz mono", "008080", 0, 0, 0, 0, 0, 1, true, false},
        {"Speex", "b2 AABB", 11, 0, 1, 0, 0, 1, true, false},
        {"AAC unknown packet type", "af02", 10, 3, 1, 1, 2, 2, false, false},
    };
    for (const auto& c : cases) {
        const auto bytes = Hex(c.hex);
        const AudioTagHeader h = ParseAudioTagHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(h.ok) << c.name;
        EXPECT_FALSE(h.enhanced) << c.name;
        EXPECT_EQ(h.soundFormat, c.format) << c.name;
        EXPECT_EQ(h.soundRate, c.rate) << c.name;
        EXPECT_EQ(h.soundSize, c.sampleSize) << c.name;
        EXPECT_EQ(h.soundType, c.type) << c.name;
        EXPECT_EQ(h.packetType, c.packetType) << c.name;
        EXPECT_EQ(h.dataOffset, c.offset) << c.name;
        EXPECT_EQ(h.dataSize, bytes.size() - c.offset) << c.name;
        EXPECT_EQ(h.carriesFrames, c.frames) << c.name;
        EXPECT_EQ(h.isSequenceHeader, c.sequenceHeader) << c.name;
    }
    // The lone af fails because AAC needs its packet type byte; a lone byte of another format
    // would not need one.
    for (const char* hex : {"", "af"}) {
        const auto bytes = Hex(hex);
        EXPECT_FALSE(ParseAudioTagHeader(bytes.data(), bytes.size()).ok) << "'" << hex << "'";
    }
}

// Sound format 9 in the high half of the first byte marks the enhanced form, and the low half is
// the packet type. Audio has no composition time, so coded frames start right after the FourCC or
// the track fields: 5 for a plain packet, 1 + 1 + 4 + 1 = 7 for one track, 10 once a 24-bit track
// size is added.
TEST(AudioTagHeader, EnhancedHeaders) {
    const struct {
        const char* name;
        Bytes bytes;
        uint8_t packetType;
        const char* fourcc;
        size_t offset, size;
        bool frames, sequenceHeader, endOfSequence, multichannel, multitrack;
        uint8_t multitrackType, trackId;
        uint32_t nano;
    } cases[] = {
        {"AAC sequence start", Bytes::Hex("90").Raw("mp4a").Append(Bytes::Hex("1210")), 0, "mp4a", 5, 2,
         false, true, false, false, false, 0, 0, 0},
        // libopus, 20 ms at 48 kHz: the packet's TOC byte and first bytes.
        {"Opus coded frames", Bytes::Hex("91").Raw("Opus").Append(Bytes::Hex("fcb4065a")), 1, "Opus", 5, 4,
         true, false, false, false, false, 0, 0, 0},
        {"FLAC sequence end", Bytes::Hex("92").Raw("fLaC"), 2, "fLaC", 5, 0, false, false, true, false, false,
         0, 0, 0},
        {"AC-3 multichannel config", Bytes::Hex("94").Raw("ac-3").Append(Bytes::Hex("01 02 00000003")), 4,
         "ac-3", 5, 6, false, false, false, true, false, 0, 0, 0},
        {"E-AC-3 frames", Bytes::Hex("91").Raw("ec-3").Append(Bytes::Hex("0B77")), 1, "ec-3", 5, 2, true,
         false, false, false, false, 0, 0, 0},
        {"MP3 frames", Bytes::Hex("91").Raw(".mp3").Append(Bytes::Hex("FFFB")), 1, ".mp3", 5, 2, true, false,
         false, false, false, 0, 0, 0},
        {"ModEx nano offset", Bytes::Hex("97 02 0003E8 01").Raw("Opus").Append(Bytes::Hex("fc")), 1, "Opus",
         10, 1, true, false, false, false, false, 0, 0, 1000},
        {"one track", Bytes::Hex("95 01").Raw("Opus").Append(Bytes::Hex("03 fc")), 1, "Opus", 7, 1, true,
         false, false, false, true, 0, 3, 0},
        {"many tracks", Bytes::Hex("95 10").Raw("mp4a").Append(Bytes::Hex("00 000002 1210 01 000002 1190")),
         0, "mp4a", 10, 2, false, true, false, false, true, 1, 0, 0},
        {"many codecs",
         Bytes::Hex("95 21")
             .Raw("Opus")
             .Append(Bytes::Hex("04 000001 fc"))
             .Raw("mp4a")
             .Append(Bytes::Hex("05 000001 21")),
         1, "Opus", 10, 1, true, false, false, false, true, 2, 4, 0},
    };
    for (const auto& c : cases) {
        const auto& bytes = c.bytes.data;
        const AudioTagHeader h = ParseAudioTagHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(h.ok) << c.name;
        EXPECT_TRUE(h.enhanced) << c.name;
        EXPECT_EQ(h.soundFormat, 9) << c.name;
        EXPECT_EQ(h.packetType, c.packetType) << c.name;
        EXPECT_EQ(h.fourcc, FourCcOf(c.fourcc)) << c.name;
        EXPECT_EQ(h.dataOffset, c.offset) << c.name;
        EXPECT_EQ(h.dataSize, c.size) << c.name;
        EXPECT_EQ(h.carriesFrames, c.frames) << c.name;
        EXPECT_EQ(h.isSequenceHeader, c.sequenceHeader) << c.name;
        EXPECT_EQ(h.isEndOfSequence, c.endOfSequence) << c.name;
        EXPECT_EQ(h.isMultichannelConfig, c.multichannel) << c.name;
        EXPECT_EQ(h.multitrack, c.multitrack) << c.name;
        EXPECT_EQ(h.multitrackType, c.multitrackType) << c.name;
        EXPECT_EQ(h.trackId, c.trackId) << c.name;
        EXPECT_EQ(h.timestampNanoOffset, c.nano) << c.name;
        // Each offset is the full header length, so a packet cut anywhere before it has to be
        // refused and not reported with empty data.
        for (size_t cut = 0; cut < c.offset; ++cut)
            EXPECT_FALSE(ParseAudioTagHeader(bytes.data(), cut).ok) << c.name << " cut at " << cut;
    }
    // Audio multitrack is packet type 5; 6 is reserved and read as a plain packet type.
    const auto six = Bytes::Hex("96").Raw("Opus").data;
    const AudioTagHeader h = ParseAudioTagHeader(six.data(), six.size());
    ASSERT_TRUE(h.ok);
    EXPECT_FALSE(h.multitrack);
    EXPECT_EQ(h.packetType, 6);
    EXPECT_FALSE(h.carriesFrames);
    // 95 05 names multitrack again inside multitrack, which must be refused like the nested video
    // packets.
    const auto nested = Bytes::Hex("95 05").Raw("Opus").Append(Bytes::Hex("00")).data;
    EXPECT_FALSE(ParseAudioTagHeader(nested.data(), nested.size()).ok);
}

// ---------------------------------------------------------------------------------------------
// AVC

TEST(AvcPictureSize, RecordsFromX264) {
    // The sizes follow from macroblocks less cropping. The first record codes 40 x 23 macroblocks,
    // 640x368, with right 1 and bottom 5; in 4:2:0 each crop unit is two samples, which gives
    // 638x358.
    const SizeCase cases[] = {
        {"High 4:2:0, cropped right and bottom", kAvcHigh638x358, 638, 358},
        {"High 4:2:2 10-bit",
         "017a000dffe1001a677a000db6cd94161bea7c0440000003004000000c83c50a658001000668ebe3cb22c0fefafa00",
         350, 202},
        {"High 4:4:4 Predictive: crop counted in luma samples",
         "01f4001effe1001b67f4001e919b281405fdc5e022000003000200000300641e2c5b2c01000668ebe3c44844fff8f800",
         638, 358},
        {"Constrained Baseline",
         "0142c00bffe100166742c00bd902c4ec0440000003004000000c83c50a9201000568cb83cb20", 176, 144},
        {"interlaced: field pairs, crop in 4-row units",
         "0164001effe1001a6764001eacd940a063dc460220000003002000000643e28532c001000668fba3cb22c0fdf8f800",
         636, 356},
        {"no cropping", "0164000dffe100196764000dacd94141fb011000000300100000030320f14299600100", 320, 240},
    };
    // The interlaced record shows both field effects: 12 height units of 32 rows make 384, and a
    // bottom crop of 7 units of 4 rows takes off 28, leaving 356. Its right crop of 2 units of 2
    // columns turns 640 into 636.
    ExpectSizes(AvcPictureSize, cases, std::size(cases));
}

namespace {

// An SPS of a High-profile stream up to the cropping fields, built field by field.
struct AvcSps {
    // Written to the SPS alone; AvcRecord keeps its own fixed profile byte. Nal writes the chroma
    // and scaling fields only for profiles 100, 110, 122 and 244, so for any other value the next
    // three members have no effect.
    uint32_t profile = 100;
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    bool scalingLists = false;
    uint32_t pocType = 0;
    // The defaults give 40 x 16 = 640 columns and 23 x 16 = 368 rows. They are 64-bit so that a
    // test can ask for values near the top of the 32-bit range.
    uint64_t widthMbsMinus1 = 39, heightUnitsMinus1 = 22;
    // When false, a height unit covers two macroblock rows, 32 luma rows instead of 16, and
    // vertical crop units double as well.
    bool frameMbsOnly = true;
    bool crop = false;
    // In crop units, not samples. How many samples a unit stands for depends on the chroma format,
    // the separate planes flag and frameMbsOnly. They are written only when crop is set.
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    // VUI: the fields in front of the timing (an explicit aspect ratio, a colour description and
    // the chroma location when describedVui), then the timing when unitsInTick or timeScale.
    bool vui = false, describedVui = false;
    // One nonzero value is enough to have both written, so a tick of 0 with a real time scale can
    // be tested. Neither has any effect unless vui is set.
    uint32_t unitsInTick = 0, timeScale = 0;

    // Writes the fields in the order of the H.264 syntax. Nothing in the bit stream marks a field,
    // so one missing or extra bit shifts all that follow, and a reader that misjudges one optional
    // part gets the size wrong.
    std::vector<uint8_t> Nal() const {
        BitWriter w;
        // 0x67 is the NAL header of an SPS. The profile, the constraint flags (0) and the level
        // (30) follow, then parameter set id 0.
        w.Bits(0x67, 8).Bits(profile, 8).Bits(0, 8).Bits(30, 8).Ue(0);
        if (profile == 100 || profile == 244 || profile == 110 || profile == 122) {
            w.Ue(chromaFormat);
            if (chromaFormat == 3) w.Bits(separatePlanes, 1);
            // Bit depth 8 for luma and for chroma, no transform bypass, then the flag for scaling
            // lists.
            w.Ue(0).Ue(0).Bits(0, 1).Bits(scalingLists, 1);
            if (scalingLists) {
                // List 0: 8 + 127 = 135, + 127 wraps to 6, - 6 makes the next scale 0, which
                // ends the deltas (the rest repeats 6). Lists 1-5 absent. List 6 (8x8): all 64
                // deltas 0. The others absent.
                w.Bits(1, 1).Se(127).Se(127).Se(-6);
                w.Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1);
                w.Bits(1, 1);
                // The running scale starts at 8 and a delta of 0 keeps it there. It never reaches
                // 0, so the list does not end early and all 64 deltas have to be read.
                for (int j = 0; j < 64; ++j) w.Se(0);
                // 4:4:4 has six 8x8 lists where the other formats have two, so 6 + 6 = 12 presence
                // flags instead of 8. List 6 is written above, and the loop marks the remaining 1
                // or 5 as absent.
                const int lists = chromaFormat == 3 ? 12 : 8;
                for (int i = 7; i < lists; ++i) w.Bits(0, 1);
            }
        }
        w.Ue(0).Ue(pocType);
        if (pocType == 0) w.Ue(2);
        // Type 1 carries a flag, two signed offsets, a count (3) and then as many signed offsets
        // as the count says. Type 2 adds nothing, so neither line applies to it.
        if (pocType == 1) w.Bits(0, 1).Se(-3).Se(5).Ue(3).Se(1).Se(-1).Se(2);
        w.Ue(4).Bits(0, 1).Ue(widthMbsMinus1).Ue(heightUnitsMinus1).Bits(frameMbsOnly, 1);
        // The flag for adaptive frame and field macroblocks exists only when the stream may hold
        // fields.
        if (!frameMbsOnly) w.Bits(1, 1);
        w.Bits(1, 1).Bits(crop, 1);
        if (crop) w.Ue(left).Ue(right).Ue(top).Ue(bottom);
        w.Bits(vui, 1);
        if (vui) {
            if (describedVui) {
                // Aspect ratio code 255 means that the ratio follows as two 16-bit numbers; any
                // other code would have no such numbers after it.
                w.Bits(1, 1).Bits(255, 8).Bits(4, 16).Bits(3, 16);  // aspect ratio 4:3
                w.Bits(1, 1).Bits(1, 1);                            // overscan
                w.Bits(1, 1).Bits(5, 3).Bits(0, 1).Bits(1, 1).Bits(0x010101, 24);
                w.Bits(1, 1).Ue(1).Ue(1);  // chroma location
            } else {
                // Four absent flags: aspect ratio, overscan, video signal and chroma location. The
                // branch above sets the same four, each followed by its own fields.
                w.Bits(0, 4);
            }
            const bool timing = unitsInTick || timeScale;
            w.Bits(timing, 1);
            // The two 32-bit numbers usually begin with zero bytes, so Escape often has to put 03
            // bytes inside them. The last bit is the fixed rate flag.
            if (timing) w.Bits(unitsInTick, 32).Bits(timeScale, 32).Bits(1, 1);
            w.Bits(0, 5);  // no HRD, no picture structure, no bitstream restriction
        }
        return Escape(w.Finish());
    }
};

}  // namespace

TEST(AvcPictureSize, HandBuiltParameterSets) {
    // Worked from the default 640x368: bottom 4 in 4:2:0 removes 8 rows (360); 4:4:4 crops single
    // samples, 640 - 1 - 2 = 637 and 368 - 3 - 4 = 361; monochrome fields have 12 x 32 = 384 rows
    // less 2 x 2, which is 380. In the Main profile row chromaFormat 3 is not written, so 4:2:0
    // applies and right 1 removes two columns.
    const struct {
        const char* name;
        AvcSps sps;
        int32_t width, height;
    } cases[] = {
        {"plain 640x368", {}, 640, 368},
        {"scaling lists walked", {.scalingLists = true, .crop = true, .bottom = 4}, 640, 360},
        {"4:4:4 scaling lists: 12 of them",
         {.profile = 244,
          .chromaFormat = 3,
          .scalingLists = true,
          .crop = true,
          .left = 1,
          .right = 2,
          .top = 3,
          .bottom = 4},
         637,
         361},
        {"picture order type 1 with a cycle", {.pocType = 1}, 640, 368},
        {"picture order type 2", {.pocType = 2}, 640, 368},
        {"monochrome: crop in luma rows and columns",
         {.chromaFormat = 0, .crop = true, .right = 3, .bottom = 5},
         637,
         363},
        {"4:2:2: crop columns in pairs, rows single",
         {.chromaFormat = 2, .crop = true, .right = 1, .bottom = 1},
         638,
         367},
        {"separate planes: crop in luma samples",
         {.profile = 244, .chromaFormat = 3, .separatePlanes = true, .crop = true, .right = 1, .bottom = 1},
         639,
         367},
        {"monochrome fields: crop rows in pairs",
         {.chromaFormat = 0, .heightUnitsMinus1 = 11, .frameMbsOnly = false, .crop = true, .bottom = 2},
         640,
         380},
        {"Main profile carries no chroma fields",
         {.profile = 77, .chromaFormat = 3, .crop = true, .right = 1},
         638,
         368},
        // The width's value bits and the height's leading zeros make 00 00 02: an escape.
        {"escaped zeros in the sizes", {.widthMbsMinus1 = 2047, .heightUnitsMinus1 = 5000}, 32768, 80016},
    };
    for (const auto& c : cases) {
        const auto record = AvcRecord(c.sps.Nal());
        int32_t w = -1, h = -1;
        ASSERT_TRUE(AvcPictureSize(record.data(), record.size(), w, h)) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
    // The last case only tests the unescaping if its NAL unit holds an escape.
    const auto escaped = AvcSps{.widthMbsMinus1 = 2047, .heightUnitsMinus1 = 5000}.Nal();
    bool hasEscape = false;
    for (size_t i = 2; i < escaped.size(); ++i)
        hasEscape |= escaped[i - 2] == 0 && escaped[i - 1] == 0 && escaped[i] == 3;
    EXPECT_TRUE(hasEscape);
}

// The limits lie close to valid input. Cropping 160 + 160 units of two columns removes exactly
// 640, and an empty picture must fail like a negative one. A width of 0xFFFFFFFF macroblocks is
// 68719476720 samples, so the product has to be formed in 64 bits before it is compared with the
// int32 range. In the last row the length says 27 bytes where 26 are left.
TEST(AvcPictureSize, DamagedParameterSetsFail) {
    const struct {
        const char* name;
        std::vector<uint8_t> record;
    } cases[] = {
        {"crop wider than the picture", AvcRecord(AvcSps{.crop = true, .left = 200, .right = 200}.Nal())},
        {"crop exactly the picture", AvcRecord(AvcSps{.crop = true, .left = 160, .right = 160}.Nal())},
        {"chroma format 4", AvcRecord(AvcSps{.chromaFormat = 4}.Nal())},
        {"picture order type 3", AvcRecord(AvcSps{.pocType = 3}.Nal())},
        {"width too large for int32", AvcRecord(AvcSps{.widthMbsMinus1 = 0xFFFFFFFEu}.Nal())},
        // 32 leading zeros: no 32-bit exp-Golomb value starts that way.
        {"exp-Golomb of 32 zeros", AvcRecord(Hex("67 64 001E 80 00000000 01 FF"))},
        {"only zeros", AvcRecord(Hex("67 42 001E 00000000000000000000"))},
        {"a PPS where the SPS belongs", AvcRecord(Hex("68 EBE3CB22C0"))},
        {"forbidden bit", AvcRecord(Hex("E7 64001EACD940A02FEA6C04"))},
        {"empty SPS", AvcRecord({})},
        {"version 0", Hex("0064001effe1001a6764001eacd940a02fea6c0440000003004000000c83c58b658001")},
        {"no SPS", Hex("0164001effe00100")},
        {"SPS longer than the record",
         Hex("0164001effe1001b6764001eacd940a02fea6c0440000003004000000c83c58b6580")},
    };
    for (const auto& c : cases) {
        int32_t w = -1, h = -1;
        EXPECT_FALSE(AvcPictureSize(c.record.data(), c.record.size(), w, h)) << c.name;
    }
}

// A tick is one field, so the rate is timeScale / (2 x unitsInTick): 50 / 2 = 25 and 60000 / 2002
// = 29.97. The rows with an fps of 0 expect the function to return false.
TEST(AvcFrameRate, TheVuiTimingOfTheSps) {
    const struct {
        const char* name;
        AvcSps sps;
        double fps;  // 0: none stated
    } cases[] = {
        {"no VUI", {}, 0},
        {"VUI without timing", {.vui = true}, 0},
        {"25 a second: two ticks a frame", {.vui = true, .unitsInTick = 1, .timeScale = 50}, 25},
        {"29.97 as x264 states it", {.vui = true, .unitsInTick = 1001, .timeScale = 60000}, 30000.0 / 1001},
        {"after an aspect ratio, a colour description and the chroma location",
         {.scalingLists = true,
          .crop = true,
          .bottom = 4,
          .vui = true,
          .describedVui = true,
          .unitsInTick = 1,
          .timeScale = 120},
         60},
        {"a tick of 0 states nothing", {.vui = true, .unitsInTick = 0, .timeScale = 50}, 0},
    };
    for (const auto& c : cases) {
        const auto record = AvcRecord(c.sps.Nal());
        double fps = -1;
        EXPECT_EQ(AvcFrameRate(record.data(), record.size(), fps), c.fps > 0) << c.name;
        // When nothing is stated the output is not checked, only the return value above.
        if (c.fps > 0) {
            EXPECT_DOUBLE_EQ(fps, c.fps) << c.name;
        }
        // A record cut short never states another rate.
        for (size_t cut = 0; cut < record.size(); ++cut) {
            double cutFps = -1;
            if (AvcFrameRate(record.data(), cut, cutFps)) {
                EXPECT_DOUBLE_EQ(cutFps, c.fps) << c.name << " cut " << cut;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// HEVC

TEST(HevcPictureSize, RecordsFromX265) {
    // Each hvcC with its SEI array left out (the array count lowered to 3).
    const SizeCase cases[] = {
        {"Main 4:2:0, window right 1 and bottom 1 in chroma units", kHevcMain638x358, 638, 358},
        {"Rext 4:4:4: window in luma samples",
         "0104080000009e08000000003ff000fcfff8f800000f03200001001740010c01ffff0408000003009e0800000300003f959"
         "809"
         "210001002b4201010408000003009e0800000300003f9000a0402d3bbcb2b349265780b4040000030004000003006420220"
         "00100"
         "084401c172860c4624",
         638, 358},
        {"Rext 4:2:2 10-bit: window columns in pairs, rows single",
         "0104080000009d08000000003cf000fcfefafa00000f03200001001740010c01ffff0408000003009d0800000300003c959"
         "809"
         "210001002b4201010408000003009d0800000300003cb00b080d1d4ed96566924caf016808000003000800000300c840220"
         "001"
         "00074401c172b46240",
         350, 202},
        {"two temporal sub-layers",
         "0101600000009000000000003cf000fcfdf8f800001303200001001c40010c02ffff01600000030090000003000003003c0"
         "000"
         "9598acc048210001002d42010201600000030090000003000003003c0000a0192079659598acd24995e02d0100000300010"
         "000"
         "0300190822000100074401c172b46240",
         200, 120},
    };
    // In the 4:2:2 record the coded size is 352x208 with right 1 and bottom 6. Columns count in
    // pairs and rows singly, so it gives 352 - 2 = 350 and 208 - 6 = 202.
    ExpectSizes(HevcPictureSize, cases, std::size(cases));
}

namespace {

// Builds an HEVC SPS as far as the bit depths, which lie behind the size and window fields. The
// right and bottom window offsets are in chroma units, while left and top are always written as 0.
std::vector<uint8_t> HevcSps(unsigned subLayersMinus1, bool subProfiles, uint32_t chromaFormat, bool separate,
                             uint32_t width, uint32_t height, bool window, uint32_t right, uint32_t bottom) {
    BitWriter w;
    // 0x4201 is the two-byte NAL header of type 33. After it come the VPS id, the number of
    // sub-layers less one in three bits, and the nesting flag.
    w.Bits(0x4201, 16).Bits(0, 4).Bits(subLayersMinus1, 3).Bits(1, 1);
    w.Bits(0x01, 8).Bits(0x60000000, 32).Bits(0x900000000000, 48).Bits(93, 8);  // general profile, level
    // Two flags for each sub-layer below the highest: profile present and level present. Here both
    // have the same value.
    for (unsigned i = 0; i < subLayersMinus1; ++i) w.Bits(subProfiles, 1).Bits(subProfiles, 1);
    // As soon as there is one such sub-layer, the flag pairs are filled up to eight, 16 bits in
    // all. With a single layer neither the flags nor the filling exist.
    if (subLayersMinus1 > 0)
        for (unsigned i = subLayersMinus1; i < 8; ++i) w.Bits(0, 2);
    // A described sub-layer takes 44 + 44 bits of profile and 8 of level, 96 in all. With seven
    // sub-layers six of them are described, so 576 bits lie between the general level and the
    // picture size.
    for (unsigned i = 0; i < subLayersMinus1; ++i)
        if (subProfiles) w.Bits(0x7FFFFFFFFFFull, 44).Bits(0xFFFFFFFFFFFull, 44).Bits(0xFF, 8);
    w.Ue(0).Ue(chromaFormat);
    if (chromaFormat == 3) w.Bits(separate, 1);
    w.Ue(width).Ue(height).Bits(window, 1);
    if (window) w.Ue(0).Ue(right).Ue(0).Ue(bottom);
    w.Ue(0).Ue(0);  // bit depths
    return Escape(w.Finish());
}

}  // namespace

TEST(HevcPictureSize, HandBuiltParameterSets) {
    // With 4:2:0, bottom 4 means 8 rows: 1088 - 8 = 1080. Monochrome and separate planes count
    // single luma samples, so 64x64 less 3 and 5 gives 61x59 in both rows.
    const struct {
        const char* name;
        std::vector<uint8_t> sps;
        int32_t width, height;
    } cases[] = {
        {"seven sub-layers, each with profile and level", HevcSps(6, true, 1, false, 1920, 1088, true, 0, 4),
         1920, 1080},
        {"seven sub-layers, none described", HevcSps(6, false, 1, false, 1280, 720, false, 0, 0), 1280, 720},
        {"monochrome: window in luma samples", HevcSps(0, false, 0, false, 64, 64, true, 3, 5), 61, 59},
        {"separate planes: window in luma samples", HevcSps(1, true, 3, true, 64, 64, true, 3, 5), 61, 59},
    };
    for (const auto& c : cases) {
        const auto record = HevcRecord(c.sps);
        int32_t w = -1, h = -1;
        ASSERT_TRUE(HevcPictureSize(record.data(), record.size(), w, h)) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
    // A right offset of 32 in 4:2:0 removes all 64 columns and leaves no picture. The value 7 for
    // sub-layers less one would mean eight, one more than the format allows. The last rows damage
    // the record around the SPS: counts and lengths that reach past the end, a wrong version and a
    // header that stops before the array count.
    const struct {
        const char* name;
        std::vector<uint8_t> record;
    } bad[] = {
        {"window wider than the picture", HevcRecord(HevcSps(0, false, 1, false, 64, 64, true, 32, 0))},
        {"eight sub-layers", HevcRecord(HevcSps(7, false, 1, false, 64, 64, false, 0, 0))},
        {"chroma format 5", HevcRecord(HevcSps(0, false, 5, false, 64, 64, false, 0, 0))},
        {"zero width", HevcRecord(HevcSps(0, false, 1, false, 0, 64, false, 0, 0))},
        {"exp-Golomb of 32 zeros", HevcRecord(Hex("4201 01 01 60000000 900000000000 5D 80 00000000 01"))},
        {"no SPS in the arrays",
         Hex("0101600000009000000000003ff000fcfdf8f800000f01200001001840010c01ffff0160000003"
             "0090000003000003003f95980921")},
        {"array count past the end", Hex("0101600000009000000000003ff000fcfdf8f800000f02200001000440010c01")},
        {"NAL length past the end", Hex("0101600000009000000000003ff000fcfdf8f800000f01210001002b420101")},
        {"version 0", Hex("0001600000009000000000003ff000fcfdf8f800000f00")},
        {"header cut", Hex("0101600000009000000000003ff000fcfdf8f8000000")},
    };
    for (const auto& c : bad) {
        int32_t w = -1, h = -1;
        EXPECT_FALSE(HevcPictureSize(c.record.data(), c.record.size(), w, h)) << c.name;
    }
}

// An HEVC configuration record with one array holding one VPS NAL unit that states its timing.
std::vector<uint8_t> HevcVpsRecord(uint32_t unitsInTick, uint32_t timeScale) {
    // The steps follow the order of the VPS syntax up to the timing fields. Both numbers are
    // written as given, zero included, so that the caller can build a VPS that states no usable
    // rate.
    BitWriter w;
    // 0x4001 is the NAL header of type 32 (VPS). The fixed 16 ones close the front part, after the
    // layer and sub-layer counts and the nesting flag.
    w.Bits(0x4001, 16).Bits(0, 4).Bits(3, 2).Bits(0, 6).Bits(0, 3).Bits(1, 1).Bits(0xFFFF, 16);
    // Wider than the 64-bit value, which Bits allows by writing zeros above it.
    w.Bits(0, 96);                   // profile_tier_level of one layer
    w.Bits(1, 1).Ue(4).Ue(2).Ue(0);  // sub-layer ordering
    w.Bits(0, 6).Ue(0).Bits(1, 1);   // max layer id, layer sets, timing present
    w.Bits(unitsInTick, 32).Bits(timeScale, 32).Bits(0, 1).Ue(0);
    const std::vector<uint8_t> vps = Escape(w.Finish());
    Bytes b = Bytes::Hex("01 01 60000000 900000000000 3F F000 FC FD F8 F8 0000 0F");
    b.U8(1).U8(0x80 | 32).U16BE(1).U16BE(uint16_t(vps.size()));
    b.data.insert(b.data.end(), vps.begin(), vps.end());
    return b.data;
}

TEST(HevcFrameRate, TheVpsOrSpsTiming) {
    // The SPS libx265 writes for 64x36 at 30000/1001: its VUI states the timing (after a
    // short-term reference set, sample adaptive offset and a default display window flag).
    const auto x265 =
        HevcRecord(Hex("4201010408000003009e0800000300001e90041053e5cb2b35c995e02dc080800100000303e9"
                       "0000753008"));
    double fps = -1;
    // The timing bytes end in 000003 03e9 00007530. Once the escaping 03 is dropped they read 1001
    // and 30000. Unlike AVC, a tick is a whole picture here, so the rate is 30000 / 1001 without
    // halving.
    ASSERT_TRUE(HevcFrameRate(x265.data(), x265.size(), fps));
    EXPECT_DOUBLE_EQ(fps, 30000.0 / 1001);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(HevcPictureSize(x265.data(), x265.size(), w, h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 36);
    // The timing stands at the very end of this SPS, so a reader that fills missing bits with
    // zeros would report a wrong rate for the last cuts.
    for (size_t cut = 0; cut < x265.size(); ++cut) {
        double cutFps = -1;
        if (HevcFrameRate(x265.data(), cut, cutFps)) {
            EXPECT_DOUBLE_EQ(cutFps, 30000.0 / 1001) << cut;
        }
    }
    // A VPS that states it: a tick is a picture.
    const auto vps = HevcVpsRecord(1, 50);
    ASSERT_TRUE(HevcFrameRate(vps.data(), vps.size(), fps));
    EXPECT_DOUBLE_EQ(fps, 50);
    const auto zero = HevcVpsRecord(0, 50);
    // A tick of 0 cannot be divided by, so the result is false even though the timing flag is set.
    // The value left in fps is not looked at.
    EXPECT_FALSE(HevcFrameRate(zero.data(), zero.size(), fps));
    // A hand-built SPS without VUI states nothing.
    const auto plain = HevcRecord(HevcSps(0, false, 1, false, 640, 360, false, 0, 0));
    EXPECT_FALSE(HevcFrameRate(plain.data(), plain.size(), fps));
}

// ---------------------------------------------------------------------------------------------
// AV1

TEST(Av1PictureSize, RecordsAndTemporalUnitsFromThreeEncoders) {
    const SizeCase cases[] = {
        {"libaom av1C record", "81010c000a0b0000000cc4fb6536be4010", 638, 358},
        // First temporal units: a temporal delimiter, then the sequence header, then a frame.
        {"libaom temporal unit", "12000a0b0000000cc4fb6536be401032a71614", 638, 358},
        {"libaom with timing info and display delays", "12000a14040000000400000067400001bcc4fb6536be4010",
         638, 358},
        {"rav1e: level 31 carries a tier bit", "12000a0e000000fa627db28842b20404042832", 638, 358},
        {"libaom High profile 4:4:4", "12000a0a200000043d7724daf902", 350, 202},
        {"SVT-AV1", "12000a0b0000000cc4fb653efe4010", 638, 358},
    };
    // The function takes both a configuration record and a bare run of OBUs. 81 opens a record
    // (marker bit and version 1), with its OBUs after four bytes; an OBU header has its top bit
    // clear, so the two forms do not overlap. 12 00 is an empty temporal delimiter and 0a a
    // sequence header with a size field.
    ExpectSizes(Av1PictureSize, cases, std::size(cases));
}

TEST(Av1PictureSize, HandBuiltSequenceHeaders) {
    // Wraps a payload as a sequence header OBU with a size. One size byte is enough only below 128
    // bytes, since a set top bit would say that the size continues in the next byte.
    auto obu = [](const std::vector<uint8_t>& payload) {
        Bytes b = Bytes::Hex("0A").U8(uint8_t(payload.size()));
        b.data.insert(b.data.end(), payload.begin(), payload.end());
        return b.data;
    };
    // Reduced still-picture header: profile, still, reduced, level; 16-bit width, 12-bit height.
    const auto still = BitWriter()
                           .Bits(0, 3)
                           .Bits(1, 1)
                           .Bits(1, 1)
                           .Bits(8, 5)
                           .Bits(15, 4)
                           .Bits(11, 4)
                           .Bits(4095, 16)
                           .Bits(2159, 12)
                           .Finish();
    // Decoder model info with two operating points, one of which describes its buffers.
    BitWriter dm;
    // Timing info is present: two 32-bit numbers, the equal interval flag and the picture interval
    // in a variable-length code, here 00 101 for the value 4. Reading that code wrongly would
    // shift everything after it.
    dm.Bits(0, 3).Bits(0, 1).Bits(0, 1).Bits(1, 1).Bits(1, 32).Bits(30, 32).Bits(1, 1).Bits(0, 2).Bits(5, 3);
    // The 9 is a length less one. It sets the width of the two buffer delay fields that each
    // described operating point carries further on.
    dm.Bits(1, 1).Bits(9, 5).Bits(1, 32).Bits(4, 5).Bits(4, 5);  // buffer delays of 10 bits
    dm.Bits(1, 1).Bits(1, 5);                                    // display delays, 2 points
    // First operating point: level 9 is above 7, so a tier bit follows. Then come the buffer flag,
    // two delays of 9 + 1 = 10 bits and the low delay flag, and last the display delay flag with
    // its four bits.
    dm.Bits(0x101, 12)
        .Bits(9, 5)
        .Bits(1, 1)
        .Bits(1, 1)
        .Bits(0x3FF, 10)
        .Bits(0, 10)
        .Bits(1, 1)
        .Bits(1, 1)
        .Bits(3, 4);
    // Second operating point: level 4 has no tier bit, and both flags are 0, so neither delays nor
    // a display delay follow. A reader that assumes the same layout for both points loses its
    // place here.
    dm.Bits(0x103, 12).Bits(4, 5).Bits(0, 1).Bits(0, 1);
    // Both size fields are 10 + 1 = 11 bits wide and hold the size less one: 1919 and 1079 for
    // 1920x1080.
    dm.Bits(10, 4).Bits(10, 4).Bits(1919, 11).Bits(1079, 11);
    const auto model = dm.Finish();
    // 32 zeros in the picture-interval code stand for 2^32 - 1 and carry no value bits.
    BitWriter uv;
    // The 1 after the 32 zeros ends the code. A reader that went on to take 32 value bits would
    // swallow the operating point and size fields below.
    uv.Bits(0, 3).Bits(0, 1).Bits(0, 1).Bits(1, 1).Bits(1, 32).Bits(30, 32).Bits(1, 1).Bits(0, 32).Bits(1, 1);
    // No decoder model, no display delays and a single operating point at level 0. The size fields
    // are 7 + 1 = 8 bits wide and hold 99 and 49.
    uv.Bits(0, 1).Bits(0, 1).Bits(0, 5).Bits(0, 12).Bits(0, 5).Bits(7, 4).Bits(7, 4).Bits(99, 8).Bits(49, 8);
    const auto uvlc = uv.Finish();

    // The still picture shows the limits of the size fields: 15 + 1 = 16 bits holding 4095 for a
    // width of 4096, and 11 + 1 = 12 bits holding 2159 for a height of 2160.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t width, height;
    } cases[] = {
        {"reduced still picture", obu(still), 4096, 2160},
        {"decoder model", obu(model), 1920, 1080},
        {"long picture interval code", obu(uvlc), 100, 50},
    };
    for (const auto& c : cases) {
        int32_t w = -1, h = -1;
        ASSERT_TRUE(Av1PictureSize(c.bytes.data(), c.bytes.size(), w, h)) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
    // Metadata OBU with an extension byte (type 5, extension, size) before the sequence header.
    auto withExtension = Bytes::Hex("2E 40 02 AABB").data;
    // The metadata OBU has to be stepped over by its header, extension and size, 3 + 2 bytes, for
    // the reader to land on this sequence header.
    const auto seq = obu(still);
    withExtension.insert(withExtension.end(), seq.begin(), seq.end());
    int32_t w = -1, h = -1;
    ASSERT_TRUE(Av1PictureSize(withExtension.data(), withExtension.size(), w, h));
    EXPECT_EQ(w, 4096);
    // A sequence header without a size field runs to the end.
    auto unsized = Bytes::Hex("08").data;
    unsized.insert(unsized.end(), still.begin(), still.end());
    ASSERT_TRUE(Av1PictureSize(unsized.data(), unsized.size(), w, h));
    EXPECT_EQ(h, 2160);
}

// Every row must give false, whether the fault lies in the record, in an OBU header, in its size
// or in the sequence header. A stream that simply holds no sequence header, as with the lone
// temporal delimiter, counts as a failure too.
TEST(Av1PictureSize, DamagedInputFails) {
    for (const char* hex : {
             "",
             "82010c000a0b0000000cc4fb6536be4010",  // record version 2
             "810100",                              // record cut
             "81010c00",                            // record without OBUs
             "1200",                                // only a temporal delimiter
             "92000a0b0000000cc4fb6536be4010",      // forbidden bit
             "0a0c0000000cc4fb6536be4010",          // size one past the end
             "0a8080808080808080800100",            // size of more than 8 bytes
             "0a80",                                // size cut
             "0e",                                  // extension byte missing
             "0a0bE0000000cc4fb6536be4010",         // profile 7
         }) {
        const auto bytes = Hex(hex);
        int32_t w = -1, h = -1;
        EXPECT_FALSE(Av1PictureSize(bytes.data(), bytes.size(), w, h)) << "'" << hex << "'";
    }
}

// ---------------------------------------------------------------------------------------------
// VP9

TEST(Vp9PictureSize, KeyFramesFromLibvpx) {
    // First bytes of the first frame of each IVF file.
    const SizeCase cases[] = {
        {"profile 0", "824983420027d016560838241c184a10", 638, 358},
        {"profile 1, 4:4:4", "a24983420004fa02cac1070483830942", 638, 358},
        {"profile 2, 10-bit", "92498342000ae8064b071c120e0c2c00", 350, 202},
    };
    // In the first row the sync code 498342 is followed by four bits of colour information, then
    // two 16-bit fields holding the size less one: 027d is 637 and 0165 is 357, which gives
    // 638x358.
    ExpectSizes(Vp9PictureSize, cases, std::size(cases));
}

TEST(Vp9PictureSize, OtherFramesAndDamageFail) {
    // The profile is written low bit first, so Bits(1, 1).Bits(0, 1) is profile 1 and B8 is
    // profile 3 with the reserved bit set. RGB (colour space 7) needs 4:4:4, which profile 0 does
    // not have.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // The second frames of the same files: inter frames.
        {"inter frame, profile 0", Hex("86004092f1014004001a60f9db9a28db")},
        {"inter frame, profile 1", Hex("a6004092f1014004001c60fa2dc9fbf3")},
        {"show existing frame", Hex("88")},
        {"bad frame marker", Hex("424983420027d016560838241c184a10")},
        {"bad sync code", Hex("824983430027d016560838241c184a10")},
        {"RGB in profile 0",
         BitWriter().Bits(2, 2).Bits(0, 2).Bits(0, 4).Bits(0x498342, 24).Bits(7, 3).Bits(0, 32).Finish()},
        {"profile 3 reserved bit set", Hex("B8")},
        {"profile 1 reserved bit set", BitWriter()
                                           .Bits(2, 2)
                                           .Bits(1, 1)
                                           .Bits(0, 1)
                                           .Bits(0, 4)
                                           .Bits(0x498342, 24)
                                           .Bits(1, 3)
                                           .Bits(0, 1)
                                           .Bits(0, 2)
                                           .Bits(1, 1)
                                           .Bits(0, 32)
                                           .Finish()},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        int32_t w = -1, h = -1;
        EXPECT_FALSE(Vp9PictureSize(c.bytes.data(), c.bytes.size(), w, h)) << c.name;
    }
    // Profile 3 (reserved zero, then the usual fields) and RGB in profile 1 are accepted.
    const auto p3 = BitWriter()
                        .Bits(2, 2)
                        .Bits(1, 1)
                        .Bits(1, 1)
                        .Bits(0, 1)
                        .Bits(0, 4)
                        .Bits(0x498342, 24)
                        .Bits(1, 1)
                        .Bits(2, 3)
                        .Bits(0, 1)
                        .Bits(1, 1)
                        .Bits(0, 1)
                        .Bits(0, 1)
                        .Bits(1279, 16)
                        .Bits(719, 16)
                        .Finish();
    // For RGB no range or subsampling bits are stored. In profile 1 a single reserved zero follows
    // the colour space, and then the sizes less one, 15 and 7.
    const auto rgb = BitWriter()
                         .Bits(2, 2)
                         .Bits(1, 1)
                         .Bits(0, 1)
                         .Bits(0, 4)
                         .Bits(0x498342, 24)
                         .Bits(7, 3)
                         .Bits(0, 1)
                         .Bits(15, 16)
                         .Bits(7, 16)
                         .Finish();
    int32_t w = -1, h = -1;
    ASSERT_TRUE(Vp9PictureSize(p3.data(), p3.size(), w, h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    ASSERT_TRUE(Vp9PictureSize(rgb.data(), rgb.size(), w, h));
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
}

// ---------------------------------------------------------------------------------------------
// AAC

TEST(AacFrameInfo, FrameLengthAndRate) {
    // 1210 reads as object type 2 in five bits, rate index 4 in four, two channels in four, then
    // the frame flag. Setting that flag makes it 1214 and the frame 960 samples long. In f8e650
    // the five ones are followed by six bits holding 7, which gives object type 32 + 7 = 39.
    const struct {
        const char* name;
        const char* hex;
        uint32_t rate, samples;
        double ms;  // the play length of one frame
    } cases[] = {
        // ffmpeg's aac encoder (LC) at four rates, as put into FLV; each ends with the sync
        // extension that says no SBR.
        {"LC 44100 stereo", "121056e500", 44100, 1024, 1024 * 1000.0 / 44100},
        {"LC 48000 mono", "118856e500", 48000, 1024, 1024 * 1000.0 / 48000},
        {"LC 8000 mono", "158856e500", 8000, 1024, 128.0},
        {"LC 96000 stereo", "101056e500", 96000, 1024, 1024 * 1000.0 / 96000},
        // HE-AAC, 48 kHz output signalled first: object 5, core index 6 (24000), stereo,
        // output index 3 (48000), core object 2. 2048 samples at 48 kHz: 42.67 ms.
        {"HE-AAC explicit", "2b118800", 24000, 1024, 2048 * 1000.0 / 48000},
        // HE-AAC v2: object 29, core 24000, mono, output 48000, core object 2.
        {"HE-AAC v2 explicit", "eb098800", 24000, 1024, 2048 * 1000.0 / 48000},
        // LC 44100 stereo with the 960-sample frame flag.
        {"LC 960", "1214", 44100, 960, 960 * 1000.0 / 44100},
        // Low delay: object 23, 48000, mono; the flag picks 480.
        {"LD 512", "b988", 48000, 512, 512 * 1000.0 / 48000},
        {"LD 480", "b98c", 48000, 480, 10.0},
        // Enhanced low delay: escape 31 + 7, 48000, stereo, then the frame flag.
        {"ELD 480", "f8e650", 48000, 480, 10.0},
        {"ELD 512", "f8e640", 48000, 512, 512 * 1000.0 / 48000},
        // Index 15: the rate in 24 bits (22050 = 0x005622), mono.
        {"explicit rate", "17802B1108", 22050, 1024, 1024 * 1000.0 / 22050},
    };
    for (const auto& c : cases) {
        const auto bytes = Hex(c.hex);
        uint32_t rate = 0, samples = 0;
        ASSERT_TRUE(AacFrameInfo(bytes.data(), bytes.size(), rate, samples)) << c.name;
        EXPECT_EQ(rate, c.rate) << c.name;
        EXPECT_EQ(samples, c.samples) << c.name;
        // For the HE-AAC rows rate and samples both describe the core: 1024 / 24000 is the same
        // time as 2048 / 48000. The two outputs must therefore be used as a pair; mixing the
        // core's sample count with the output rate would halve the duration.
        EXPECT_NEAR(samples * 1000.0 / rate, c.ms, 1e-9) << c.name;
    }
}

TEST(AacFrameInfo, UnknownOrDamagedConfigsFail) {
    for (const char* hex : {
             "",
             "12",          // cut before the frame flag
             "0210",        // object type 0
             "16900000",    // rate index 13
             "17100000",    // rate index 14
             "1780000000",  // explicit rate of 0
             "1780",        // explicit rate cut
             "f8",          // escaped object type cut
             "6210",        // object 12: no AAC frame layout
             "2b11",        // SBR cut before the core
             "2B119400",    // SBR whose core is SBR again (object 5)
         }) {
        const auto bytes = Hex(hex);
        // The preset 7s show that a failing call leaves both outputs as they were, even when the
        // rate was already read before the input ran out.
        uint32_t rate = 7, samples = 7;
        EXPECT_FALSE(AacFrameInfo(bytes.data(), bytes.size(), rate, samples)) << "'" << hex << "'";
        EXPECT_EQ(rate, 7u) << hex;
        EXPECT_EQ(samples, 7u) << hex;
    }
}

// Gives the rate and channels of the decoded sound, where AacFrameInfo gives the core's: 2b118800
// is 48000 here and 24000 there. The channel field is a layout number, so 7 in "1238" stands for
// eight channels.
TEST(AacAudioFormat, RateHeardAndChannels) {
    const struct {
        const char* name;
        const char* hex;
        uint32_t rate, channels;
    } cases[] = {
        {"LC 44100 stereo", "121056e500", 44100, 2},
        {"LC 48000 mono", "118856e500", 48000, 1},
        {"LC 44100, 7.1: eight channels", "1238", 44100, 8},
        // SBR: the output rate signalled after the core's (24000 doubled to 48000).
        {"HE-AAC explicit", "2b118800", 48000, 2},
        // PS makes the one coded channel two.
        {"HE-AAC v2 explicit", "eb098800", 48000, 2},
        {"explicit rate", "17802B1108", 22050, 1},
    };
    for (const auto& c : cases) {
        const auto asc = Hex(c.hex);
        uint32_t rate = 0, channels = 0;
        ASSERT_TRUE(AacAudioFormat(asc.data(), asc.size(), rate, channels)) << c.name;
        EXPECT_EQ(rate, c.rate) << c.name;
        EXPECT_EQ(channels, c.channels) << c.name;
    }
    // A layout left to a program config, rate index 13 (unassigned), a cut and an empty config.
    for (const char* bad : {"1200", "1688", "12", ""}) {
        const auto asc = Hex(bad);
        uint32_t rate = 0, channels = 0;
        EXPECT_FALSE(AacAudioFormat(asc.data(), asc.size(), rate, channels)) << bad;
    }
}

TEST(MpegAudioFormat, FrameHeaders) {
    // The second byte holds the version: FB is MPEG-1, F3 is MPEG-2 and E3 is MPEG-2.5. The same
    // rate index means another rate in each, so index 0 is 44100, 22050 or 11025. The top two bits
    // of the fourth byte are the channel mode; only 11 is mono, while joint stereo and dual
    // channel count as two.
    const struct {
        const char* name;
        const char* hex;
        uint32_t rate, channels;
    } cases[] = {
        {"MPEG-1 layer III 44100 joint stereo", "FFFB9064", 44100, 2},
        {"MPEG-1 48000 stereo", "FFFB9404", 48000, 2},
        {"MPEG-2 22050 mono", "FFF390C4", 22050, 1},
        {"MPEG-2.5 11025 mono", "FFE310C4", 11025, 1},
        {"MPEG-2.5 8000 dual channel", "FFE31880", 8000, 2},
    };
    for (const auto& c : cases) {
        const auto frame = Hex(c.hex);
        uint32_t rate = 0, channels = 0;
        ASSERT_TRUE(MpegAudioFormat(frame.data(), frame.size(), rate, channels)) << c.name;
        EXPECT_EQ(rate, c.rate) << c.name;
        EXPECT_EQ(channels, c.channels) << c.name;
    }
    // In order: the reserved version, the reserved layer, the reserved rate index 3, a broken sync
    // pattern and a header of three bytes.
    for (const char* bad : {"FFEB9064", "FFF99064", "FFFB9C64", "FEFB9064", "FFFB90"}) {
        const auto frame = Hex(bad);
        uint32_t rate = 0, channels = 0;
        EXPECT_FALSE(MpegAudioFormat(frame.data(), frame.size(), rate, channels)) << bad;
    }
}

TEST(OpusHeadChannels, IdentificationHeader) {
    // The header is 8 bytes of name, version, channel count, 2 bytes of pre-skip, 4 of rate, 2 of
    // gain and the mapping family: 19 bytes. One byte less must fail, although the channel count
    // at index 9 would still be readable.
    const auto stereo = Bytes().Raw("OpusHead").Append(Bytes::Hex("01 02 3801 80BB0000 0000 00")).data;
    uint32_t channels = 0;
    ASSERT_TRUE(OpusHeadChannels(stereo.data(), stereo.size(), channels));
    EXPECT_EQ(channels, 2u);
    EXPECT_FALSE(OpusHeadChannels(stereo.data(), stereo.size() - 1, channels));
    auto none = stereo;
    none[9] = 0;
    EXPECT_FALSE(OpusHeadChannels(none.data(), none.size(), channels));
    auto other = stereo;
    other[0] = 'X';
    EXPECT_FALSE(OpusHeadChannels(other.data(), other.size(), channels));
}

// ---------------------------------------------------------------------------------------------
// Opus

TEST(OpusPacketSamples, PacketsFromLibopus) {
    // Second packets of libopus streams at each frame duration; ffprobe's packet durations at
    // 48 kHz are the expected counts. Code 2 and 3 packets are given their real size, since the
    // frame length bytes are checked against it.
    const struct {
        const char* name;
        const char* head;
        size_t size;
        uint32_t samples;
    } cases[] = {
        {"2.5 ms CELT", "e47000184f5b", 24, 120},
        {"5 ms CELT", "ecb52944194f", 38, 240},
        {"10 ms CELT", "f4b5297e6048", 67, 480},
        {"20 ms CELT", "fcb4065aa7b5", 192, 960},
        {"40 ms: two 20 ms frames, code 2", "feff0eb4065a", 396, 1920},
        {"60 ms: three frames, code 3", "ff83fe0fcab4", 579, 2880},
        {"120 ms: six frames, code 3", "ff86fe0fcfc9", 1121, 5760},
        {"20 ms SILK", "48822eb76c56", 40, 960},
    };
    for (const auto& c : cases) {
        auto bytes = Hex(c.head);
        // The rest of each packet is zeros, since only the first byte, the frame count and the
        // frame lengths are read. In the code 2 row the first length is 255 + 4 x 14 = 311, which
        // fits in 396 bytes but would not fit in the six given.
        bytes.resize(c.size, 0);
        uint32_t samples = 0;
        ASSERT_TRUE(OpusPacketSamples(bytes.data(), bytes.size(), samples)) << c.name;
        EXPECT_EQ(samples, c.samples) << c.name;
    }
}

// Compares the function with the whole table of 32 configurations. All counts are at 48 kHz, so
// 480 is 10 ms and 120 is 2.5 ms.
TEST(OpusPacketSamples, EveryConfigurationAndFrameCount) {
    const uint32_t silk[4] = {480, 960, 1920, 2880}, celt[4] = {120, 240, 480, 960};
    for (uint32_t config = 0; config < 32; ++config) {
        // Configurations 0 to 11 are SILK with four durations each, 12 to 15 are hybrid with 10 or
        // 20 ms, and 16 to 31 are CELT. For example, 13 is odd and gives 960.
        const uint32_t frame = config < 12   ? silk[config % 4]
                               : config < 16 ? (config % 2 ? 960 : 480)
                                             : celt[config % 4];
        const uint8_t toc = uint8_t(config << 3);
        uint32_t samples = 0;
        const uint8_t one[] = {toc, 1, 2};
        ASSERT_TRUE(OpusPacketSamples(one, 3, samples)) << config;
        EXPECT_EQ(samples, frame) << config;
        // Code 1 holds two frames of equal size, so the bytes after the first one must be even in
        // number; here each frame gets one byte.
        const uint8_t two[] = {uint8_t(toc | 1), 1, 2};
        ASSERT_TRUE(OpusPacketSamples(two, 3, samples)) << config;
        EXPECT_EQ(samples, 2 * frame) << config;
        // 48 is the highest count that can fit: 48 x 120 = 5760.
        for (uint8_t count = 1; count <= 48; ++count) {
            const uint8_t three[] = {uint8_t(toc | 3), count};
            // A packet may last 120 ms at most, which is 5760 samples. For 60 ms frames two still
            // fit and three do not. The count byte sets no flags and no data follows, so the
            // frames are empty, which is allowed.
            const bool fits = count * frame <= 5760;
            EXPECT_EQ(OpusPacketSamples(three, 2, samples), fits) << config << " x" << int(count);
            if (fits) {
                EXPECT_EQ(samples, count * frame);
            }
        }
    }
}

// What two sequence headers are compared by: the configuration proper, not what a sender wrote
// after it.
TEST(DecoderConfiguration, WhatASenderAppendsAfterTheConfigurationIsNoPartOfIt) {
    const std::string avcHigh = kAvcHigh638x358;  // ends in the high-profile extension fdf8f800
    // The SPS inside still says profile 0x64. Only the record's own profile byte differs, so this
    // record shows which of the two decides whether an extension is expected.
    const std::string avcMain =  // the same record said to be of the main profile, without the extension
        "014d001effe1001a6764001eacd940a02fea6c0440000003004000000c83c58b6580010006"
        "68ebe3cb22c0";
    // Data and expected result are hex texts. Cutting eight characters removes the four extension
    // bytes. The extension begins with fd, whose top six bits are all set, while in the stray ba
    // they are not, so those bytes are not taken for one. Input that cannot be walked to its end,
    // such as the cut record or the program config element, comes back whole.
    const struct {
        const char* name;
        uint32_t codec;
        std::string data, expected;
    } cases[] = {
        {"AVC record with its extension", kVideoCodecAvc, avcHigh, avcHigh},
        {"... and bytes after it", kVideoCodecAvc, avcHigh + "babababababa", avcHigh},
        {"... enhanced", MakeFourCc("avc1"), avcHigh + "babababababa", avcHigh},
        {"high profile without the extension: stray bytes are none", kVideoCodecAvc,
         avcHigh.substr(0, avcHigh.size() - 8) + "babababababa", avcHigh.substr(0, avcHigh.size() - 8)},
        {"main profile has no extension", kVideoCodecAvc, avcMain + "fdf8f800", avcMain},
        {"HEVC record and bytes after it", kVideoCodecHevc, std::string(kHevcMain638x358) + "00000000",
         kHevcMain638x358},
        {"AAC with the SBR sync extension after it", kSoundFormatAac, "121056e500", "121056e500"},
        {"... the bits after its last field cleared", kSoundFormatAac, "121056e57f", "121056e500"},
        {"... and bytes after it", kSoundFormatAac, "119056e500ffffffffffffffff", "119056e500"},
        {"AAC and bytes after it", MakeFourCc("mp4a"), "1210ffffffff", "1210"},
        {"an AVC record cut short counts whole", kVideoCodecAvc, "0164001effe100ff67", "0164001effe100ff67"},
        {"a program config element: whole", kSoundFormatAac, "1200aabbcc", "1200aabbcc"},
        {"another codec: whole", kVideoCodecVp6, "0a0b0c", "0a0b0c"},
    };
    for (const auto& c : cases) {
        const auto data = Hex(c.data.c_str());
        EXPECT_EQ(DecoderConfiguration(c.codec, data.data(), data.size()), Hex(c.expected.c_str())) << c.name;
    }
}

TEST(OpusPacketSamples, DamagedPacketsFail) {
    // Lengths from 252 up take a second byte, so "fe fc" is cut and "fe ff 0e 00" claims 255 + 4 x
    // 14 = 311 bytes with one left. The last two rows are well formed but too long: 7 x 960 = 6720
    // and 3 x 2880 = 8640 samples against the limit of 5760.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"code 1 with an odd split", Hex("fd 010203")},
        {"code 2 without a length", Hex("fe")},
        {"code 2, two-byte length cut", Hex("fe fc")},
        {"code 2, first frame longer than the packet", Hex("fe 06 01020304")},
        {"code 2, two-byte length past the end", Hex("fe ff 0e 00")},
        {"code 3 without a count", Hex("ff")},
        {"code 3, zero frames", Hex("ff 00")},
        {"code 3, zero frames with flags", Hex("ff c0")},
        {"code 3, 7 x 20 ms", Hex("ff 07")},
        {"code 3, 3 x 60 ms SILK", Hex("1b 03")},
    };
    for (const auto& c : cases) {
        // The preset 99 shows that a refused packet leaves the output untouched.
        uint32_t samples = 99;
        EXPECT_FALSE(OpusPacketSamples(c.bytes.data(), c.bytes.size(), samples)) << c.name;
        EXPECT_EQ(samples, 99u) << c.name;
    }
}
