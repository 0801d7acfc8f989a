// Every FLV file under tests/data read as the loader reads inputs: through windows far smaller
// than its tags, and cut short at tag boundaries and inside headers, payloads and size fields.
// Windows must not change what is read; a cut copy is either read as the shorter file it is, or
// refused (in batch mode) and read up to the cut with a warning (outside it), never anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "FlvTestSupport.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"
#include "support/ExpectError.h"
#include "support/FlvWalk.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;
namespace fs = std::filesystem;

namespace {

// The FLV files under tests/data, golden outputs included, as paths relative to it.
std::vector<std::string> DataFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(ZAVRIN_TEST_DATA))
        if (entry.is_regular_file() && entry.path().extension() == ".flv")
            files.push_back(fs::relative(entry.path(), ZAVRIN_TEST_DATA).string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string NameOf(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).replace_extension().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// What one load gave.
struct Loaded {
    std::string error;                  // what LoadFromFile raised; "" for nothing
    bool warned = false;                // it logged the warning that the file did not load whole
    std::vector<std::string> tags;      // each tag as it writes itself ("?" for one that cannot)
    std::vector<uint8_t> file;          // the whole object written, when it loaded without error
};

class DataFileLoadTest : public FlvTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        FlvTest::SetUp();
        input = ReadWholeFile(std::string(ZAVRIN_TEST_DATA) + "/" + GetParam());
        walk = WalkFlv(input);
        ASSERT_TRUE(walk.complete) << "the fixture is not a sound FLV file";
        ASSERT_FALSE(walk.tags.empty());
    }

    static std::string ReadWholeFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Loaded Load(const std::string& path, bool batch, uint64_t window = oFlv::kReadWindow) {
        StatErr::ResetForTests();
        SetBatchMode(batch);
        Loaded out;
        auto flv = New<oFlv>();
        out.error = ErrorOf([&] { flv->LoadFromFile(path, window); });
        const auto messages = Messages();
        out.warned = std::find(messages.begin(), messages.end(), "Error loading FLV File.") != messages.end();
        for (uint32_t i = 1; i <= flv->Tags.Count(); ++i) {
            std::string tag = "?";
            if (oFlvTag* t = flv->TagAt(i)) {
                ErrorOf([&] {
                    const auto bytes = Written(*t);
                    tag.assign(bytes.begin(), bytes.end());
                });
            }
            out.tags.push_back(tag);
        }
        if (out.error.empty()) ErrorOf([&] { out.file = Written(*flv); });
        return out;
    }

    // The input's own bytes of tag i (0-based), header and payload.
    std::string InputTag(size_t i) const { return input.substr(walk.tags[i].offset, walk.tags[i].size); }

    // Tags that lie whole (header and payload) in the first `length` bytes.
    size_t WholeTagsBefore(uint64_t length) const {
        size_t n = 0;
        while (n < walk.tags.size() && walk.tags[n].offset + walk.tags[n].size <= length) ++n;
        return n;
    }

    std::string input;
    WrittenFile walk;
    ScratchDir scratch;
};

TEST_P(DataFileLoadTest, ReadsEveryTagAsItStandsThroughWindowsOfAnySize) {
    const std::string path = std::string(ZAVRIN_TEST_DATA) + "/" + GetParam();
    const Loaded whole = Load(path, true);
    ASSERT_EQ(whole.error, "");
    ASSERT_EQ(whole.tags.size(), walk.tags.size());
    for (size_t i = 0; i < walk.tags.size(); ++i) EXPECT_EQ(whole.tags[i], InputTag(i)) << "tag " << i + 1;
    // Smaller than a header, than a tag header with its size field, than most payloads.
    for (uint64_t window : {1u, 7u, 64u, 4096u}) {
        const Loaded windowed = Load(path, true, window);
        EXPECT_EQ(windowed.error, "") << "window of " << window;
        EXPECT_TRUE(windowed.tags == whole.tags) << "window of " << window;
        EXPECT_TRUE(windowed.file == whole.file) << "window of " << window;
    }
}

TEST_P(DataFileLoadTest, ACutCopyIsReadAsTheShorterFileOrRefusedKeepingTheTagsBeforeTheCut) {
    const Loaded whole = Load(std::string(ZAVRIN_TEST_DATA) + "/" + GetParam(), true);
    ASSERT_EQ(whole.error, "");
    // Inside the file header and at its end; then, for the first two tags, one in the middle and
    // the last two: at the tag, one byte in, after its header, in its payload, after its payload
    // and inside the previous-tag size that follows it.
    std::set<uint64_t> cuts = {0, 5, 9, 12, walk.headerBytes};
    const size_t n = walk.tags.size();
    for (size_t i : {size_t{0}, size_t{1}, n / 2, n - 2, n - 1}) {
        if (i >= n) continue;
        const WrittenTag& tag = walk.tags[i];
        for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{11}, uint64_t{11} + (tag.size - 11) / 2,
                            uint64_t{tag.size}, uint64_t{tag.size} + 2})
            cuts.insert(tag.offset + at);
    }
    std::set<uint64_t> boundaries = {walk.headerBytes};
    for (const auto& tag : walk.tags) boundaries.insert(tag.offset);

    for (uint64_t cut : cuts) {
        if (cut >= input.size()) continue;
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(input.size()) + " bytes");
        const std::string path = scratch.Write("cut.flv", input.substr(0, cut));
        const Loaded batch = Load(path, true);
        const Loaded lenient = Load(path, false);
        // The window decides nothing.
        const Loaded small = Load(path, true, 64);
        EXPECT_EQ(small.error, batch.error);
        EXPECT_TRUE(small.tags == batch.tags);

        const size_t before = WholeTagsBefore(cut);
        const Loaded& kept = batch.error.empty() ? batch : lenient;
        if (batch.error.empty()) {
            // Read as a shorter file: no warning, the same outside batch mode, and at most the cut
            // tag beyond those that lie whole before the cut.
            EXPECT_FALSE(lenient.warned);
            EXPECT_EQ(lenient.error, "");
            EXPECT_TRUE(lenient.tags == batch.tags);
            EXPECT_LE(batch.tags.size(), before + 1);
        } else if (lenient.error.empty()) {
            // Refused in batch mode; outside it, a warning and the tags read up to the cut.
            EXPECT_TRUE(lenient.warned);
        } else {
            // Refused in every mode: the file cannot even be opened as one.
            EXPECT_EQ(lenient.error, batch.error);
            EXPECT_TRUE(lenient.tags.empty());
            continue;
        }
        if (boundaries.count(cut)) {
            EXPECT_EQ(batch.error, "") << "a cut between tags leaves a sound file";
            EXPECT_EQ(batch.tags.size(), before);
        }
        ASSERT_GE(kept.tags.size(), before);
        for (size_t i = 0; i < before; ++i) EXPECT_EQ(kept.tags[i], whole.tags[i]) << "tag " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(TestData, DataFileLoadTest, ::testing::ValuesIn(DataFiles()), NameOf);

}  // namespace
