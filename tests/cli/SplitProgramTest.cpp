// --split through the built program: the names of the parts (beside the output, in -o DIR, beside
// an input rewritten in place), the result and summary lines, the JSON ledger, the check, and the
// usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"
#include "support/ScratchDir.h"
#include "support/SplitRecording.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

size_t Entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SplitProgramTest, PartsAreNamedBesideTheOutputAndReported) {
    ScratchDir dir;
    const SplitStretch first{.start = 0};
    const SplitStretch wide{.start = After(first), .pictures = 8, .width = 1280, .height = 720, .seed = 100};
    const Bytes bytes = FileOf(SplitRecording({first, wide}));
    std::ofstream(dir.Path("in.flv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
    const RunSettings here = InDirectory(dir.Path(""));

    // The check says where it would cut, named as an in-place run would name the parts.
    const ProgramRun check = RunZavrin({"--check", "--repair", "--split", "in.flv"}, here);
    EXPECT_EQ(check.exitCode, 3) << check.err;
    EXPECT_NE(check.out.find("in.flv: part: 2 of 2, in.part2.flv, from 0x"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("a new part begins with it"), std::string::npos) << check.out;
    EXPECT_EQ(Entries(dir.Dir()), 1u);

    fs::create_directory(dir.Path("fixed"));
    const ProgramRun toDir = RunZavrin({"--repair", "--split", "-k", "in.flv", "-o", "fixed"}, here);
    EXPECT_EQ(toDir.exitCode, 0) << toDir.err;
    EXPECT_EQ(toDir.out, "in.flv -> fixed/in.flv, fixed/in.part2.flv\n");
    EXPECT_EQ(toDir.err, "zavrin: in.flv: repaired: 1 configuration change: split into 2 parts\n");
    EXPECT_TRUE(fs::is_regular_file(dir.Path("fixed/in.part2.flv")));
    EXPECT_EQ(Entries(dir.Dir() / "fixed"), 2u);

    const ProgramRun json = RunZavrin({"--json", "--repair", "--split", "-o", "named.flv", "in.flv"}, here);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto parts = nlohmann::json::parse(json.out)["repair"];
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[parts.size() - 2]["name"], "named.flv");
    EXPECT_EQ(parts.back()["name"], "named.part2.flv");
    EXPECT_EQ(parts.back()["kind"], "part");
    EXPECT_TRUE(fs::is_regular_file(dir.Path("named.part2.flv")));

    // In place, the parts go beside the input; a part repaired again is left whole.
    fs::copy_file(dir.Path("in.flv"), dir.Path("rec.flv"));
    const ProgramRun inPlace = RunZavrin({"--repair", "--split", "-q", "rec.flv"}, here);
    EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
    EXPECT_TRUE(fs::is_regular_file(dir.Path("rec.part2.flv")));
    const ProgramRun again = RunZavrin({"--repair", "--split", "rec.part2.flv"}, here);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "rec.part2.flv -> rec.part2.flv\n");
    EXPECT_EQ(again.err, "");
    EXPECT_FALSE(fs::exists(dir.Path("rec.part2.part2.flv")));

    // Usage errors: nothing is read or written.
    const size_t before = Entries(dir.Dir());
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--split", "in.flv"},
                                               {"--check", "--split", "in.flv"},
                                               {"--repair", "--split", "-o", "-", "in.flv"}}) {
        const ProgramRun usage = RunZavrin(args, here);
        EXPECT_EQ(usage.exitCode, 2) << args[0];
        EXPECT_EQ(usage.out, "");
        EXPECT_NE(usage.err.find("Try 'zavrin --help'"), std::string::npos) << usage.err;
    }
    EXPECT_EQ(RunZavrin({"--split", "in.flv"}, here).err,
              "zavrin: --split needs --repair\nTry 'zavrin --help' for more information.\n");
    EXPECT_EQ(Entries(dir.Dir()), before);
}

}  // namespace
}  // namespace zavrin::test
