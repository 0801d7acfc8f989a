// Damaged tag structure: a load either fails, or reads every tag of the file as it stands, so that
// what is written is never a worse file than the input. Sound files, however odd, read as before.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "FlvTestSupport.h"
#include "flv/oFlv.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;
namespace fs = std::filesystem;

namespace {

struct TagSpec {
    uint8_t type;
    uint32_t time;
    Bytes payload;
};

// Payload bytes that hold no zero and no tag type byte, so that only what a case plants there
// can look like a tag header.
Bytes Filler(uint8_t lead, size_t n) {
    Bytes b;
    b.U8(lead);
    for (size_t i = 1; i < n; ++i) b.U8(static_cast<uint8_t>(0x30 + i % 64));
    return b;
}

// Script data, then audio and video tags of varied sizes; the audio tag at index 3 has a
// payload of 20 bytes.
std::vector<TagSpec> SoundTags() {
    return {
        {18, 0, Bytes::Hex("02 00 0A 6F 6E 4D 65 74 61 44 61 74 61")},  // "onMetaData"
        {9, 0, Filler(0x12, 40)},
        {8, 0, Filler(0x2E, 30)},
        {8, 26, Filler(0x2E, 20)},
        {9, 40, Filler(0x22, 60)},
        {8, 52, Filler(0x2E, 25)},
    };
}

// The file: header (flags as a written file has them), sizes as given (11 + the payload size
// of the tag before when sizeOf is null).
Bytes FileOf(const std::vector<TagSpec>& tags, uint32_t (*sizeOf)(uint32_t payload) = nullptr) {
    Bytes b = FlvStart(0x05);
    for (const auto& t : tags) {
        const auto n = static_cast<uint32_t>(t.payload.size());
        b.FlvTag(t.type, t.time, t.payload).U32BE(sizeOf ? sizeOf(n) : 11 + n);
    }
    return b;
}

// Offset of the type byte of each tag.
std::vector<size_t> TypeOffsets(const std::vector<TagSpec>& tags) {
    std::vector<size_t> at;
    size_t offset = 13;
    for (const auto& t : tags) {
        at.push_back(offset);
        offset += 11 + t.payload.size() + 4;
    }
    return at;
}

void SetU24(Bytes& b, size_t at, uint32_t v) {
    b.data[at] = static_cast<uint8_t>(v >> 16);
    b.data[at + 1] = static_cast<uint8_t>(v >> 8);
    b.data[at + 2] = static_cast<uint8_t>(v);
}

std::string OffsetText(size_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%.8zX", offset);
    return text;
}

class FlvDamageTest : public FlvTest {
  protected:
    std::string WriteFile(const Bytes& bytes) const {
        const std::string path = (dir / "in.flv").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Loads the bytes in batch mode as the program does, from memory and from a file through
    // windows of several sizes; every way must end alike. Returns the error ("" for none) and,
    // when there is none, what is written.
    std::pair<std::string, std::vector<uint8_t>> Load(const Bytes& bytes) {
        StatErr::ResetForTests();
        SetBatchMode(true);
        auto flv = New<oFlv>();
        const std::string error = ReadInto(*flv, bytes);
        const std::vector<uint8_t> written = error.empty() ? Written(*flv) : std::vector<uint8_t>{};
        const std::string path = WriteFile(bytes);
        for (uint64_t bound : {uint64_t{1}, uint64_t{16}, uint64_t{40}, uint64_t{100}, oFlv::kReadWindow}) {
            StatErr::ResetForTests();
            SetBatchMode(true);
            auto windowed = New<oFlv>();
            std::string got;
            try {
                windowed->LoadFromFile(path, bound);
            } catch (const Exception& e) {
                got = e.Message();
            }
            EXPECT_EQ(got, error) << "window of " << bound;
            if (got.empty() && error.empty()) {
                EXPECT_TRUE(Written(*windowed) == written) << "window of " << bound;
            }
        }
        return {error, written};
    }

    ScratchDir scratch;
    const fs::path dir = scratch.Dir();
};

const std::string kFailed = std::string("An error occured.") + "\r";

// One field of one tag damaged. Each file either fails to load with the place where the stream
// went out of step, or is written with every tag of the file as it stands: none is lost or
// merged into another.
TEST_F(FlvDamageTest, DamagedTagStructureIsRefusedOrReadWithEveryTag) {
    const auto tags = SoundTags();
    const Bytes sound = FileOf(tags);
    const auto at = TypeOffsets(tags);
    const size_t last = tags.size() - 1;
    const auto size = [&](size_t i) { return static_cast<uint32_t>(tags[i].payload.size()); };
    enum Outcome { OutOfStep, RunsPast, HeaderCut, AsDamaged, AsSound, LastGrows };
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        Outcome outcome;
        size_t offset;  // of the reported type byte, or how many bytes the last payload gains
    } cases[] = {
        {"middle size + 1", [&](Bytes& b) { SetU24(b, at[3] + 1, size(3) + 1); }, OutOfStep, at[4] + 1},
        {"middle size - 1", [&](Bytes& b) { SetU24(b, at[3] + 1, size(3) - 1); }, OutOfStep, at[4] - 1},
        {"middle size + 7", [&](Bytes& b) { SetU24(b, at[3] + 1, size(3) + 7); }, OutOfStep, at[4] + 7},
        {"middle size - 7", [&](Bytes& b) { SetU24(b, at[3] + 1, size(3) - 7); }, OutOfStep, at[4] - 7},
        {"middle size 0", [&](Bytes& b) { SetU24(b, at[3] + 1, 0); }, OutOfStep, at[4] - size(3)},
        {"middle size past the end", [&](Bytes& b) { b.data[at[3] + 1] = 1; }, RunsPast, at[3]},
        {"middle size up to the end",
         [&](Bytes& b) { SetU24(b, at[2] + 1, uint32_t(b.size() - at[2] - 11)); }, RunsPast, at[2]},
        {"first size + 1", [&](Bytes& b) { SetU24(b, at[0] + 1, size(0) + 1); }, OutOfStep, at[1] + 1},
        {"first size - 7", [&](Bytes& b) { SetU24(b, at[0] + 1, size(0) - 7); }, OutOfStep, at[1] - 7},
        {"last size - 20", [&](Bytes& b) { SetU24(b, at[last] + 1, size(last) - 20); }, OutOfStep,
         at[last] + 11 + size(last) - 20 + 4},
        // Fewer bytes than a tag header are left where the reading lands: that fails as it did.
        {"last size - 1", [&](Bytes& b) { SetU24(b, at[last] + 1, size(last) - 1); }, HeaderCut, 0},
        {"last size - 7", [&](Bytes& b) { SetU24(b, at[last] + 1, size(last) - 7); }, HeaderCut, 0},
        // The last tag takes in what follows it: its sound is all there.
        {"last size + 2", [&](Bytes& b) { SetU24(b, at[last] + 1, size(last) + 2); }, LastGrows, 2},
        {"last size + 7", [&](Bytes& b) { SetU24(b, at[last] + 1, size(last) + 7); }, LastGrows, 4},
        // In step: the tag of the unknown type is kept as it is.
        {"middle type unknown", [&](Bytes& b) { b.data[at[3]] = 0x18; }, AsDamaged, 0},
        {"middle type video", [&](Bytes& b) { b.data[at[3]] = 9; }, AsDamaged, 0},
        {"last type unknown", [&](Bytes& b) { b.data[at[last]] = 0xFF; }, AsDamaged, 0},
        {"extended timestamp", [&](Bytes& b) { b.data[at[3] + 7] = 1; }, AsDamaged, 0},
        {"stream id", [&](Bytes& b) { b.data[at[3] + 10] = 1; }, AsDamaged, 0},
        // The sizes are written anew.
        {"previous size + 1", [&](Bytes& b) { b.data[at[3] - 1] += 1; }, AsSound, 0},
        {"previous size high byte", [&](Bytes& b) { b.data[at[3] - 4] = 0xFF; }, AsSound, 0},
        {"previous size before the last tag", [&](Bytes& b) { b.data[at[last] - 2] ^= 0x40; }, AsSound, 0},
        {"previous size before the second tag", [&](Bytes& b) { b.data[at[1] - 1] = 0; }, AsSound, 0},
        {"first previous size", [&](Bytes& b) { b.data[at[0] - 1] = 7; }, AsSound, 0},
        {"last previous size", [&](Bytes& b) { b.data[b.size() - 1] ^= 1; }, AsSound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = sound;
        c.damage(damaged);
        ASSERT_NE(damaged.data, sound.data);
        const auto [error, written] = Load(damaged);
        switch (c.outcome) {
            case OutOfStep:
                EXPECT_EQ(error,
                          kFailed + "Tag stream out of step at file offset " + OffsetText(c.offset) + ".");
                break;
            case RunsPast:
                EXPECT_EQ(error, kFailed + "Tag size runs past the next tag at file offset " +
                                     OffsetText(c.offset) + ".");
                break;
            case HeaderCut:
                EXPECT_EQ(error, kFailed + "Cannot import Tag Header. End of data encountered.");
                break;
            case AsDamaged:
                EXPECT_EQ(error, "");
                EXPECT_EQ(HexOf(written), HexOf(damaged.data));
                break;
            case AsSound:
                EXPECT_EQ(error, "");
                EXPECT_EQ(HexOf(written), HexOf(sound.data));
                break;
            case LastGrows: {
                EXPECT_EQ(error, "");
                auto grown = tags;
                for (size_t i = 0; i < c.offset; ++i)
                    grown[last].payload.U8(damaged.data[at[last] + 11 + size(last) + i]);
                EXPECT_EQ(HexOf(written), HexOf(FileOf(grown).data));
                break;
            }
        }
    }
}

// A damaged size that lands on bytes inside a payload that look like two records in a row (known
// types, zero stream ids) is still told apart: in a file whose sizes were right up to there, the
// tag read there would have to be followed by its own size.
TEST_F(FlvDamageTest, LandingOnWhatLooksLikeATagInsideAPayloadIsRefused) {
    auto tags = SoundTags();
    // Video payload: flags byte, 9 filler bytes, then a record: size 7, type 9, payload length 5,
    // time 0, stream id 0, five payload bytes; the head of another with a wrong size, and filler.
    tags[4].payload = Filler(0x22, 10)
                          .Append(Bytes::Hex("00 00 00 07 09 000005 00000000 000000 2233445566"))
                          .Append(Bytes::Hex("00 00 00 99 08 000003 00000000 000000"))
                          .Append(Filler(0x41, 30));
    const Bytes sound = FileOf(tags);
    EXPECT_EQ(Load(sound).first, "");
    const auto at = TypeOffsets(tags);
    Bytes damaged = sound;
    SetU24(damaged, at[4] + 1, 10);  // ends where the record inside starts
    EXPECT_EQ(Load(damaged).first,
              kFailed + "Tag stream out of step at file offset " + OffsetText(at[4] + 11 + 10 + 4) + ".");
}

// What files written by odd muxers or cut short hold: each loads and is written as it was before
// this check existed.
TEST_F(FlvDamageTest, SoundButOddFilesReadAsBefore) {
    const auto tags = SoundTags();
    const Bytes sound = FileOf(tags);
    const auto at = TypeOffsets(tags);
    const size_t last = tags.size() - 1;
    auto unknown = tags;
    unknown[2].type = 7;
    unknown[4].type = 0x1F;
    struct Case {
        const char* what;
        Bytes input;
        std::vector<uint8_t> written;
        std::string warning;
    };
    std::vector<Case> cases = {
        {"sizes all 0", FileOf(tags, [](uint32_t) { return 0u; }), sound.data, ""},
        {"sizes without the header", FileOf(tags, [](uint32_t n) { return n; }), sound.data, ""},
        {"sizes all wrong", FileOf(tags, [](uint32_t) { return 0xDEADBEEFu; }), sound.data, ""},
        {"tags of unknown types", FileOf(unknown), FileOf(unknown).data, ""},
    };
    // A last tag cut off by the end of the file; its size 0 before it as well.
    for (size_t keep : {size_t{1}, size_t{12}, size_t{20}}) {
        Bytes cut;
        cut.data.assign(sound.data.begin(),
                        sound.data.begin() + static_cast<ptrdiff_t>(at[last] + 11 + keep));
        auto shorter = tags;
        shorter[last].payload.data.resize(keep);
        cases.push_back(
            {"last tag cut", cut, FileOf(shorter).data, "Tag data truncated. End of data encountered."});
        const Bytes zeros = FileOf(tags, [](uint32_t) { return 0u; });
        Bytes zerosCut;
        zerosCut.data.assign(zeros.data.begin(),
                             zeros.data.begin() + static_cast<ptrdiff_t>(at[last] + 11 + keep));
        cases.push_back({"last tag cut, sizes all 0", zerosCut, FileOf(shorter).data,
                         "Tag data truncated. End of data encountered."});
    }
    // A last tag whose payload holds what looks like a tag record (a size counting back to the
    // tag's header, then a video header with stream id 0), ended by its own size: sound, as
    // every file this program writes is. (Found by the round-trip fuzzer.)
    {
        auto lookAlike = tags;
        Bytes payload = Filler(0x22, 5);
        payload.U32BE(11 + 5).Append(Bytes::Hex("09 000001 000000 00 000000")).Fill(6, 0x3A);
        lookAlike[last] = {9, 80, payload};
        cases.push_back({"look-alike record inside the last tag", FileOf(lookAlike), FileOf(lookAlike).data, ""});
    }
    // One to four bytes after the last tag.
    for (size_t n = 0; n <= 4; ++n) {
        Bytes b;
        b.data.assign(sound.data.begin(), sound.data.end() - 4);
        b.Fill(n, 0xAB);
        cases.push_back({"bytes after the last tag", b, sound.data, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [error, written] = Load(c.input);
        EXPECT_EQ(error, "");
        EXPECT_EQ(HexOf(written), HexOf(c.written));
        StatErr::ResetForTests();
        auto flv = New<oFlv>();
        ReadInto(*flv, c.input);
        EXPECT_EQ(Messages(),
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

}  // namespace
