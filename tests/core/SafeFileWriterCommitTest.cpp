// A commit replaces only the file that was at the target's name when the writer was made, as it
// was then: whatever another process put there or made of it meanwhile stays, and the commit fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "support/ScratchDir.h"

namespace zavrin {
namespace {

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Write(SafeFileWriter& writer, const std::string& text) {
    writer.Write(text.data(), text.size());
}

TEST(SafeFileWriterCommit, ReplacesOnlyTheFileThatWasThere) {
    struct Case {
        const char* what;
        const char* before;  // nullptr: no file at the start
        std::function<void(const std::string& target)> meanwhile;
        const char* after;  // what the target holds after the commit; nullptr: nothing
    };
    const auto put = [](const char* text) {
        return [text](const std::string& target) { std::ofstream(target, std::ios::binary) << text; };
    };
    const std::vector<Case> cases = {
        {"unchanged", "old", [](const std::string&) {}, "new"},
        {"replaced by a rename", "old",
         [](const std::string& target) {
             std::ofstream(target + ".b", std::ios::binary) << "moved";
             std::filesystem::rename(target + ".b", target);
         },
         "moved"},
        {"appended to", "old",
         [](const std::string& target) { std::ofstream(target, std::ios::binary | std::ios::app) << "+"; },
         "old+"},
        {"removed", "old", [](const std::string& target) { std::filesystem::remove(target); }, nullptr},
        {"new, still free", nullptr, [](const std::string&) {}, "new"},
        {"new, made meanwhile", nullptr, put("theirs"), "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const std::string target = dir.Path("target");
        if (c.before) put(c.before)(target);
        SafeFileWriter writer(target, true);
        Write(writer, "new");
        c.meanwhile(target);
        const bool expectOk = c.after && std::string(c.after) == "new";
        if (expectOk) {
            EXPECT_NO_THROW(writer.Commit());
        } else {
            try {
                writer.Commit();
                ADD_FAILURE() << "committed";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "File changed while it was being replaced: " + target);
            }
        }
        if (c.after) {
            EXPECT_EQ(Contents(target), c.after);
            EXPECT_EQ(dir.Names(), std::set<std::string>{"target"});
        } else {
            EXPECT_TRUE(dir.Names().empty());
        }
    }
}

// A check of the caller's is given the file that left the name and decides; a file placed and
// then taken back leaves the target as it was, an old file or none.
TEST(SafeFileWriterCommit, CallersCheckDecidesAndAPlacedFileCanBeTakenBack) {
    test::ScratchDir dir;
    const std::string target = dir.Path("target");
    std::ofstream(target, std::ios::binary) << "old";
    const FileIdentity old = FileIdentity::OfName(target);
    {
        SafeFileWriter writer(target, true);
        Write(writer, "new");
        FileIdentity seen;
        EXPECT_THROW(writer.Commit([&](const FileIdentity& replaced) {
            seen = replaced;
            return std::string("refused by the caller");
        }),
                     std::exception);
        EXPECT_TRUE(seen.SameFileUnchanged(old));
        EXPECT_EQ(Contents(target), "old");
    }
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "replacing" : "new");
        if (!existed) std::filesystem::remove(target);
        SafeFileWriter writer(target, true);
        Write(writer, "new");
        writer.Place();
        EXPECT_EQ(Contents(target), "new");
        writer.TakeBack();
        if (existed) {
            EXPECT_EQ(Contents(target), "old");
            EXPECT_EQ(dir.Names(), std::set<std::string>{"target"});
        } else {
            EXPECT_TRUE(dir.Names().empty());
        }
    }
}

}  // namespace
}  // namespace zavrin
