// The program on a file over 4 GiB: offsets past 2^32 in the keyframe index and an exact
// filesize. The input is sparse (only headers and size fields are written, the payloads are
// holes), but the output is written in full: the test needs about 4.7 GB free where it works.
// It carries the ctest label "large" and is left out of the usual test command; run it with
//
//   ctest --test-dir build -L large --output-on-failure
//
// It works in $ZAVRIN_LARGE_DIR when that is set, else in the build directory (not in /tmp, which
// may be a file system in memory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "engine/MetaDataObject.h"
#include "flv/oFlv.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// 280 video tags of 16,700,000 bytes, a keyframe every 25th, each followed by a small MP3 tag:
// about 4.68 GB, the last keyframes beyond 4 GiB.
constexpr uint32_t kVideoTags = 280;
constexpr uint32_t kVideoPayload = 16'700'000;
constexpr uint32_t kKeyframeEvery = 25;
const uint8_t kMp3[] = {0x2E, 0xFF, 0xFB, 0x90, 0x44};

struct InputTag {
    uint64_t offset;  // of the tag header
    uint32_t size;    // header and payload
    uint8_t type, flags;
    uint32_t ms;
};

void Put(int fd, uint64_t at, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
}

std::vector<uint8_t> TagHead(uint8_t type, uint32_t size, uint32_t ms) {
    return {type,
            static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size),
            static_cast<uint8_t>(ms >> 16),
            static_cast<uint8_t>(ms >> 8),
            static_cast<uint8_t>(ms),
            static_cast<uint8_t>(ms >> 24),
            0,
            0,
            0};
}

std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

uint32_t U24At(const uint8_t* p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// Writes the sparse input and returns where its tags stand.
std::vector<InputTag> WriteSparseInput(const std::string& path) {
    std::vector<InputTag> tags;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (fd < 0) return tags;
    Put(fd, 0, {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0});
    uint64_t at = 13;
    for (uint32_t i = 0; i < kVideoTags; ++i) {
        const uint32_t ms = i * 40;
        const uint8_t flags = i % kKeyframeEvery == 0 ? 0x12 : 0x22;  // H.263 keyframe / inter frame
        std::vector<uint8_t> head = TagHead(9, kVideoPayload, ms);
        head.push_back(flags);
        Put(fd, at, head);  // the rest of the payload stays a hole
        Put(fd, at + 11 + kVideoPayload, U32(11 + kVideoPayload));
        tags.push_back({at, 11 + kVideoPayload, 9, flags, ms});
        at += 11 + kVideoPayload + 4;

        std::vector<uint8_t> audio = TagHead(8, sizeof kMp3, ms + 20);
        audio.insert(audio.end(), std::begin(kMp3), std::end(kMp3));
        const std::vector<uint8_t> size = U32(11 + sizeof kMp3);
        audio.insert(audio.end(), size.begin(), size.end());
        Put(fd, at, audio);
        tags.push_back({at, 11 + sizeof kMp3, 8, kMp3[0], ms + 20});
        at += audio.size();
    }
    EXPECT_EQ(close(fd), 0);
    return tags;
}

std::vector<double> Numbers(const oAmfArray& array) {
    std::vector<double> out;
    for (uint32_t i = 1; i <= array.Items.Count(); ++i)
        out.push_back(dynamic_cast<oAmfNumber&>(*array.Items.Item(i)).Value.Value);
    return out;
}

std::string WorkDirectory() {
    if (const char* dir = std::getenv("ZAVRIN_LARGE_DIR"); dir && *dir) return dir;
    return ZAVRIN_LARGE_DIR_DEFAULT;
}

TEST(LargeFile, OverFourGiBIndexesKeyframesPastTwoToThe32AndStatesItsExactSize) {
    const std::string where = WorkDirectory();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(where.c_str(), &fs), 0) << where;
    const uint64_t needed = uint64_t{kVideoTags} * (kVideoPayload + 15) + (256u << 20);
    if (uint64_t{fs.f_bavail} * fs.f_frsize < needed)
        GTEST_SKIP() << where << " has less than " << needed / 1000000 << " MB free for the output";

    ScratchDir dir(where);
    const std::string in = dir.Path("in.flv"), out = dir.Path("out.flv");
    const std::vector<InputTag> tags = WriteSparseInput(in);
    ASSERT_EQ(tags.size(), 2u * kVideoTags);
    struct stat inStat {};
    ASSERT_EQ(stat(in.c_str(), &inStat), 0);
    ASSERT_GT(static_cast<uint64_t>(inStat.st_size), 1ull << 32);

    const std::string command = std::string("'") + ZAVRIN_BINARY + "' '" + in + "' '" + out + "' /k /s >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // Walk the written file by its own sizes: the new metadata tag, then every input tag in
    // order, shifted by that tag, with the same header and first payload byte.
    const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat outStat {};
    ASSERT_EQ(fstat(fd, &outStat), 0);
    const uint64_t outSize = static_cast<uint64_t>(outStat.st_size);
    uint8_t head[13];
    ASSERT_EQ(pread(fd, head, 13, 0), 13);
    ASSERT_EQ(head[8], 9);  // no extra header bytes
    uint8_t meta[11];
    ASSERT_EQ(pread(fd, meta, 11, 13), 11);
    ASSERT_EQ(meta[0], 18);
    const uint32_t metaSize = 11 + U24At(meta + 1);
    const uint64_t shift = metaSize + 4;
    std::vector<double> keyframeOffsets, keyframeTimes;
    uint64_t at = 13 + shift;
    for (const InputTag& tag : tags) {
        SCOPED_TRACE("input tag at " + std::to_string(tag.offset));
        ASSERT_EQ(at, tag.offset + shift);
        uint8_t written[12], original[12];
        ASSERT_EQ(pread(fd, written, 12, static_cast<off_t>(at)), 12);
        const int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(inFd, 0);
        ASSERT_EQ(pread(inFd, original, 12, static_cast<off_t>(tag.offset)), 12);
        close(inFd);
        ASSERT_EQ(std::vector<uint8_t>(written, written + 12), std::vector<uint8_t>(original, original + 12));
        uint8_t trailer[4];
        ASSERT_EQ(pread(fd, trailer, 4, static_cast<off_t>(at + tag.size)), 4);
        EXPECT_EQ(std::vector<uint8_t>(trailer, trailer + 4), U32(tag.size));
        if (tag.type == 9 && tag.flags >> 4 == 1) {
            keyframeOffsets.push_back(static_cast<double>(at));
            keyframeTimes.push_back(tag.ms / 1000.0);
        }
        at += tag.size + 4;
    }
    EXPECT_EQ(at, outSize);
    ASSERT_GT(keyframeOffsets.back(), 4294967296.0);

    // The metadata, read by the library from a copy of the file's first tag.
    std::vector<uint8_t> first(13 + shift);
    ASSERT_EQ(pread(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    close(fd);
    const std::string headPath = dir.Write("head.flv", first);
    auto flv = New<oFlv>();
    flv->LoadFromFile(headPath);
    auto entries = New<MetaDataObject>();
    entries->ImportMetaData(*flv);
    auto* filesize = dynamic_cast<oAmfNumber*>(entries->FindValue("filesize"));
    ASSERT_NE(filesize, nullptr);
    EXPECT_EQ(filesize->Value.Value, static_cast<double>(outSize));
    auto* keyframes = dynamic_cast<oAmfObject*>(entries->FindValue("keyframes"));
    ASSERT_NE(keyframes, nullptr);
    ASSERT_EQ(keyframes->Items.Count(), 2u);
    EXPECT_EQ(Numbers(dynamic_cast<oAmfArray&>(*keyframes->Items.Item(1))), keyframeOffsets);
    EXPECT_EQ(Numbers(dynamic_cast<oAmfArray&>(*keyframes->Items.Item(2))), keyframeTimes);
    auto* videosize = dynamic_cast<oAmfNumber*>(entries->FindValue("videosize"));
    ASSERT_NE(videosize, nullptr);
    EXPECT_EQ(videosize->Value.Value, static_cast<double>(uint64_t{kVideoTags} * (11 + kVideoPayload + 4)));
}

}  // namespace
