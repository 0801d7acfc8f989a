// The padded layout that lets a file system share the input's blocks with the output: where the
// body lands, the padding entry, and on an XFS image made here (as root), the shared extents.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "amf/oAmfArray.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfString.h"
#include "cli/Driver.h"
#include "cli/GnuDriver.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/PipelineTestSupport.h"
#include "engine/SharePadding.h"
#include "support/LinuxOnly.h"
#include "support/TagListBuilder.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::ReadWholeFile;
using test::WalkFlv;
using test::WrittenFile;

constexpr uint64_t kBlock = 4096;

// About 2 MiB of video tags of uneven sizes behind an onMetaData tag of another tool (and with
// extra, header bytes): large enough for auto, one run of the kernel's copy.
Bytes LargeInput(uint32_t extraHeaderBytes) {
    test::TagList tags(extraHeaderBytes);
    tags.Script(0, test::Event("onMetaData", test::Mixed(Bytes().AmfName("encoder").AmfString("x"), 1)));
    for (uint32_t i = 0; i < 700; ++i)
        tags.Video(i * 40,
                   (i % 25 == 0 ? test::KeyFrame() : test::InterFrame()).Fill(2500 + i % 97 * 13, 0x5A));
    return tags.bytes;
}

// The written tags after the metadata tag: their bytes, each with its previous-tag size.
std::vector<std::string> BodyTags(const std::string& bytes, uint64_t* firstOffset = nullptr) {
    const WrittenFile walk = WalkFlv(bytes);
    EXPECT_TRUE(walk.complete);
    std::vector<std::string> body;
    for (size_t i = 1; i < walk.tags.size(); ++i) {
        if (i == 1 && firstOffset) *firstOffset = walk.tags[i].offset;
        body.push_back(bytes.substr(walk.tags[i].offset, walk.tags[i].size + 4));
    }
    return body;
}

// How many padding entries the file's metadata holds, and whether one is the last entry, in its
// form: a strict array of strings of zero bytes only (no null: browser players' readers stop at
// one), at most a block and 22 bytes in all.
struct PaddingSeen {
    int count = 0;
    bool lastInForm = false;
};
PaddingSeen PaddingOf(const std::string& path) {
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    PaddingSeen seen;
    ObjList& items = meta->Entries()->Items;
    for (uint32_t i = 1; i <= items.Count(); ++i) {
        auto* entry = dynamic_cast<oAmfData*>(items.Item(i));
        if (entry->Name.Value != kSharePaddingName) continue;
        ++seen.count;
        auto* array = dynamic_cast<oAmfArray*>(entry);
        seen.lastInForm = i == items.Count() && array;
        uint64_t bytes = 2 + std::string(kSharePaddingName).size() + 1 + 4;
        for (uint32_t k = 1; array && k <= array->Items.Count(); ++k) {
            auto* text = dynamic_cast<oAmfString*>(array->Items.Item(k));
            if (!text || text->Value.Value != std::string(text->Value.Value.size(), '\0')) {
                seen.lastInForm = false;
                break;
            }
            bytes += 3 + text->Value.Value.size();
        }
        if (bytes > kBlock + 22 || bytes != SharePaddingBytes(*meta)) seen.lastInForm = false;
    }
    return seen;
}

// The padding's strings make up exactly the bytes asked for: empty ones, the last holding what
// is left; one or two bytes, which strings cannot make, take a block more (4097 = 3 * 1365 + 2).
TEST(SharePaddingStrings, MakeUpTheBytesAskedFor) {
    struct Case {
        uint64_t bytes;
        size_t strings;
        uint32_t last;  // bytes of the last string; all the others are empty
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, 0}, {3, 1, 0}, {4, 1, 1}, {5, 1, 2}, {6, 2, 0}, {8, 2, 2}, {1, 1365, 2}, {2, 1366, 0}}) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint32_t> lengths = SharePaddingStrings(c.bytes, kBlock);
        ASSERT_EQ(lengths.size(), c.strings);
        if (lengths.empty()) continue;
        EXPECT_EQ(lengths.back(), c.last);
        EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 0u),
                  static_cast<std::ptrdiff_t>(c.strings) - (c.last ? 1 : 0));
    }
}

InjectOptions Sharing(ShareBlocks share, bool keyframes = false) {
    InjectOptions options;
    options.shareBlocks = share;
    options.keyframeIndex = keyframes;
    options.sync = false;
    return options;
}

class ShareBlocksTest : public test::PipelineTest {};

// Padded, the body keeps its input offset modulo the block and reads back tag for tag as the
// unpadded output does; the check agrees with it, and a second run resizes the one padding entry.
TEST_F(ShareBlocksTest, AlwaysKeepsTheBodyAtItsInputOffsetModuloTheBlock) {
    for (const uint32_t extra : {0u, 7u}) {
        for (const bool keyframes : {false, true}) {
            SCOPED_TRACE("extra header bytes " + std::to_string(extra) + (keyframes ? ", -k" : ""));
            const std::string in = dir.Write("in.flv", LargeInput(extra).data);
            const std::string padded = dir.Path("padded.flv"), plain = dir.Path("plain.flv");
            ASSERT_TRUE(InjectMetaData(in, padded, Sharing(ShareBlocks::Always, keyframes)));
            ASSERT_TRUE(InjectMetaData(in, plain, Sharing(ShareBlocks::Never, keyframes)));

            uint64_t inAt = 0, outAt = 0;
            const std::vector<std::string> inBody = BodyTags(ReadWholeFile(in), &inAt);
            const std::string paddedBytes = ReadWholeFile(padded);
            const std::vector<std::string> body = BodyTags(paddedBytes, &outAt);
            EXPECT_EQ((outAt - inAt) % kBlock, 0u);
            EXPECT_EQ(body, BodyTags(ReadWholeFile(plain)));
            ASSERT_EQ(body.size(), inBody.size());
            // The first body tag follows a metadata tag of another size: its previous-tag size differs.
            EXPECT_EQ(std::vector(body.begin() + 1, body.end()),
                      std::vector(inBody.begin() + 1, inBody.end()));

            const PaddingSeen seen = PaddingOf(padded);
            EXPECT_EQ(seen.count, 1);
            EXPECT_TRUE(seen.lastInForm);
            EXPECT_EQ(test::CheckLines(padded), std::vector<std::string>{});
            // The totals are those of the unpadded file; only the layout's numbers differ.
            const std::regex layout(std::string(R"( ?(filesize|keyframes|)") + kSharePaddingName +
                                    R"()=\S+)");
            EXPECT_EQ(std::regex_replace(test::EntriesOf(padded), layout, ""),
                      std::regex_replace(test::EntriesOf(plain), layout, ""));

            // Again over the padded file, in place: one entry, resized to the same layout.
            ASSERT_TRUE(InjectMetaData(padded, padded, Sharing(ShareBlocks::Always, keyframes)));
            EXPECT_EQ(ReadWholeFile(padded).size(), paddedBytes.size());
            EXPECT_EQ(PaddingOf(padded).count, 1);
            EXPECT_EQ(BodyTags(ReadWholeFile(padded)), body);
        }
    }
}

// Where nothing can be shared (this directory, and memory), auto writes today's bytes: those of
// never, which are those of a caller that does not know the option.
TEST_F(ShareBlocksTest, AutoWhereNothingIsSharedWritesTodaysBytes) {
    std::vector<std::string> places = {dir.Dir().string()};
    std::optional<test::ScratchDir> shm;
#ifndef _WIN32
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
        places.push_back(shm.emplace("/dev/shm").Dir());
#endif
    const std::string in = dir.Write("in.flv", LargeInput(0).data);
    const std::string today = dir.Path("today.flv");
    ASSERT_TRUE(InjectMetaData(in, today, InjectOptions{}));
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        const std::string copy = place + "/copy.flv", out = place + "/auto.flv";
        std::filesystem::copy_file(in, copy, std::filesystem::copy_options::overwrite_existing);
        for (const ShareBlocks share : {ShareBlocks::Auto, ShareBlocks::Never}) {
            ASSERT_TRUE(InjectMetaData(copy, out, Sharing(share)));
            EXPECT_EQ(ReadWholeFile(out), ReadWholeFile(today));
        }
    }
}

TEST(ShareBlocksOption, ParsedFromTheGnuCommandLine) {
    const struct {
        std::vector<std::string> args;
        std::optional<ShareBlocks> share;  // nullopt: refused
    } cases[] = {
        {{"in.flv"}, ShareBlocks::Auto},
        {{"--share-blocks=never", "in.flv"}, ShareBlocks::Never},
        {{"--share-blocks", "always", "in.flv"}, ShareBlocks::Always},
        {{"--share-blocks=always", "--share-blocks=auto", "in.flv"}, ShareBlocks::Auto},
        {{"--share-blocks=sometimes", "in.flv"}, std::nullopt},
    };
    for (const auto& c : cases) {
        GnuOptions options;
        std::string error;
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ParseGnuArguments(args, options, error), c.share.has_value()) << args[1];
        if (c.share) {
            EXPECT_EQ(options.shareBlocks, *c.share) << args[1];
        } else {
            EXPECT_EQ(error, "--share-blocks: WHEN is auto, always or never, not 'sometimes'");
        }
    }
}

// ---- On a file system that shares blocks ---------------------------------------------------------

#ifndef _WIN32

// An XFS image with sharing on, loop-mounted for the test and removed after it.
class XfsImage {
  public:
    explicit XfsImage(const test::ScratchDir& dir) : m_image(dir.Path("xfs.img")), m_mount(dir.Path("mnt")) {
        if (geteuid() != 0) {
            m_why = "not root";
            return;
        }
        std::filesystem::create_directory(m_mount);
        // The smallest image mkfs.xfs makes; sparse, it takes little of the scratch directory.
        const std::string make = "truncate -s 320M " + m_image + " && mkfs.xfs -q -m reflink=1 " + m_image +
                                 " >/dev/null 2>&1 && mount -o loop " + m_image + " " + m_mount +
                                 " 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            m_why = "no XFS image could be made and mounted";
            return;
        }
        m_mounted = true;
    }
    ~XfsImage() {
        if (m_mounted) umount2(m_mount.c_str(), MNT_DETACH);
    }
    XfsImage(const XfsImage&) = delete;
    XfsImage& operator=(const XfsImage&) = delete;

    const std::string& WhyNot() const { return m_why; }
    std::string Path(const std::string& name) const { return m_mount + "/" + name; }

  private:
    std::string m_image, m_mount, m_why;
    bool m_mounted = false;
};

// The bytes of a file in extents the file system marks shared.
uint64_t SharedBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    constexpr unsigned kExtents = 256;
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    uint64_t shared = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, map) == 0)
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) shared += map->fm_extents[i].fe_length;
    close(fd);
    return shared;
}

// What a reader says of a file, when the reader is installed: its messages, numbers left out (the
// padded file's sizes and positions differ), and whether it shows the padding.
std::optional<std::string> ReaderSays(const std::string& command, const std::string& path) {
    if (std::system(("command -v " + command.substr(0, command.find(' ')) + " >/dev/null").c_str()) != 0)
        return std::nullopt;
    const std::string said = path + ".said";
    [[maybe_unused]] const int status = std::system((command + " " + path + " >" + said + " 2>&1").c_str());
    const std::string text = ReadWholeFile(said);
    std::filesystem::remove(said);
    return std::regex_replace(text, std::regex(R"([0-9.]+|padded|plain)"), "#");
}

TEST_F(ShareBlocksTest, OnXfsTheBodySharesTheInputsBlocks) {
    const XfsImage xfs(dir);
    if (!xfs.WhyNot().empty()) GTEST_SKIP() << xfs.WhyNot();
    const std::string in = xfs.Path("in.flv"), padded = xfs.Path("padded.flv"), plain = xfs.Path("plain.flv");
    const Bytes input = LargeInput(0);
    dir.Write("in.flv", input.data);
    std::filesystem::copy_file(dir.Path("in.flv"), in);  // its own blocks, shared with nothing

    ASSERT_TRUE(InjectMetaData(in, padded, Sharing(ShareBlocks::Auto)));
    ASSERT_TRUE(InjectMetaData(in, plain, Sharing(ShareBlocks::Never)));
    // All but the blocks holding the metadata tag and the file's last part block are shared.
    EXPECT_GE(SharedBytes(padded), input.size() - 3 * kBlock);
    EXPECT_EQ(SharedBytes(plain), 0u);
    EXPECT_EQ(BodyTags(ReadWholeFile(padded)), BodyTags(ReadWholeFile(plain)));
    EXPECT_EQ(PaddingOf(padded).count, 1);
    // Never gives the bytes it gives where nothing is shared, and so does the legacy interface.
    ASSERT_TRUE(InjectMetaData(dir.Path("in.flv"), dir.Path("plain.flv"), Sharing(ShareBlocks::Never)));
    EXPECT_EQ(ReadWholeFile(plain), ReadWholeFile(dir.Path("plain.flv")));
    std::ostringstream out;
    const EngineCalls engine{InjectMetaData, DumpMetaData};
    ASSERT_EQ(RunDriver({in, xfs.Path("legacy.flv"), "/s"}, out, engine), 0);
    EXPECT_EQ(ReadWholeFile(xfs.Path("legacy.flv")), ReadWholeFile(plain));

    // Readers say of the padded file what they say of the plain one, and never show the padding.
    for (const char* reader : {"ffprobe -hide_banner -show_format", "flvmeta --check"}) {
        SCOPED_TRACE(reader);
        const std::optional<std::string> saysPadded = ReaderSays(reader, padded);
        if (!saysPadded) continue;
        EXPECT_EQ(*saysPadded, ReaderSays(reader, plain));
        EXPECT_EQ(saysPadded->find(kSharePaddingName), std::string::npos);
    }

    // In place again: the one entry resized, the body still shared.
    std::filesystem::copy_file(padded, xfs.Path("again.flv"));
    // A second name keeps the replaced file, so that its blocks are still shared once the rename
    // has taken the first one: freed in the background, they would otherwise be shared or not by
    // the time FIEMAP looks.
    std::filesystem::create_hard_link(xfs.Path("again.flv"), xfs.Path("again-before.flv"));
    ASSERT_TRUE(
        InjectMetaData(xfs.Path("again.flv"), xfs.Path("again.flv"), Sharing(ShareBlocks::Auto, true)));
    EXPECT_EQ(PaddingOf(xfs.Path("again.flv")).count, 1);
    EXPECT_GE(SharedBytes(xfs.Path("again.flv")), input.size() - 3 * kBlock);
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(ShareBlocksTest, OnXfsTheBodySharesTheInputsBlocks,
                         "a loop-mounted XFS image, as root, and FIEMAP")
#endif

}  // namespace
}  // namespace zavrin
