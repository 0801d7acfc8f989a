#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cli/CliTestSupport.h"
#include "cli/Driver.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

// Records every call and fails the call numbered failOnCall (1-based, counting both kinds).
struct FakeEngine {
    // One recorded call. The defaulted comparison covers each field, so a test can compare a call
    // or a whole vector of calls at once.
    struct Inject {
        std::string in, out;
        bool xml, last, key;
        std::string extra;
        // Needed beside the text, because absent extra data and empty extra data are both recorded
        // as "".
        bool given;
        bool derived = false;
        bool operator==(const Inject&) const = default;
    };
    std::vector<Inject> injects;
    std::vector<std::pair<std::string, std::string>> dumps;
    // The default 0 fails nothing, since the counter is already 1 when it is first compared.
    int failOnCall = 0;
    int calls = 0;

    // Only the one chosen call fails. With failOnCall 3, calls 1 and 2 succeed, 3 fails and a
    // fourth would succeed again, so a driver that carried on after a failure would show up in the
    // call counts.
    RunResult Next() { return ++calls != failOnCall ? RunResult::Success() : RunResult::Failure("failed"); }

    // The returned functions hold a pointer to this engine, so it must outlive them. Both record
    // the call before asking for its result, which means that failed calls appear in the lists
    // too.
    EngineCalls Calls() {
        return EngineCalls{[this](const std::string& in, const std::string& out, const InjectOptions& o) {
                               injects.push_back({in, out, o.report, o.lastSecond, o.keyframeIndex,
                                                  o.extraData.value_or(""), o.extraData.has_value(), o.outputDerived});
                               return Next();
                           },
                           [this](const std::string& in, const std::string& xml, IProgressDisplay*) {
                               dumps.emplace_back(in, xml);
                               return Next();
                           }};
    }
};

struct DriverRun {
    int code;
    std::string out;
};

// Takes the engine by reference so that the caller can look at the recorded calls afterwards.
DriverRun Drive(const std::vector<std::string>& args, FakeEngine& engine) {
    std::ostringstream out;
    const int code = RunDriver(args, out, engine.Calls());
    return {code, out.str()};
}

TEST(ClassifyArgumentsTest, OptionsAndNames) {
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        std::vector<std::string> names;
    };
    auto flags = [](bool s, bool x, bool k, bool v, bool l) {
        RunOptions o;
        o.silent = s, o.xmlReport = x, o.keyframeIndex = k, o.dumpOnly = v, o.lastSecond = l;
        return o;
    };
    auto extra = [](const std::string& text) {
        RunOptions o;
        o.extraDataGiven = true;
        o.extraDataText = text;
        return o;
    };
    const std::vector<Case> cases = {
        {{"/s", "/x", "/k", "/v", "/l"}, flags(true, true, true, true, true), {}},
        {{"/S", "/X", "/K", "/V", "/L", "/s"}, flags(true, true, true, true, true), {}},
        {{"/xk", "/S1", "/?", "/sx", "-s", "/"}, {}, {"/xk", "/S1", "/?", "/sx", "-s", "/"}},
        {{"b.flv", "/x", "a.flv"}, flags(false, true, false, false, false), {"b.flv", "a.flv"}},
        {{"/e"}, extra(""), {}},
        {{"/eHello"}, extra("Hello"), {}},
        {{"/EHello"}, extra("Hello"), {}},
        {{"/eFirst", "/Esecond", "/e3"}, extra("3"), {}},
#ifdef _WIN32
        // On Windows "/e" never begins a path: both are the option, and the last one counts.
        {{"/etc", "/etc/zavrin-no-such-file.flv"}, extra("tc/zavrin-no-such-file.flv"), {}},
#else
        // Absolute paths that begin like the option: one that exists, one in an existing directory.
        {{"/etc", "/etc/zavrin-no-such-file.flv"}, {}, {"/etc", "/etc/zavrin-no-such-file.flv"}},
#endif
        // A "/" inside the text does not make a name when no such directory exists.
        {{"/e/zavrin-no-such-dir/x"}, extra("/zavrin-no-such-dir/x"), {}},
        {{"/s", "--", "/x", "--", "/eHi"}, flags(true, false, false, false, false), {"/x", "--", "/eHi"}},
    };
    for (const Case& c : cases) {
        const CommandLine cl = ClassifyArguments(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(cl.names, c.names);
        EXPECT_EQ(cl.options.silent, c.options.silent);
        EXPECT_EQ(cl.options.xmlReport, c.options.xmlReport);
        EXPECT_EQ(cl.options.keyframeIndex, c.options.keyframeIndex);
        EXPECT_EQ(cl.options.dumpOnly, c.options.dumpOnly);
        EXPECT_EQ(cl.options.lastSecond, c.options.lastSecond);
        EXPECT_EQ(cl.options.extraDataGiven, c.options.extraDataGiven);
        EXPECT_EQ(cl.options.extraDataText, c.options.extraDataText);
    }
}

TEST(AbsoluteDirectoryTest, LexicallyNormalWithTrailingSlash) {
    const std::string cwd = std::filesystem::current_path().string();
#ifdef _WIN32
    // With "\\", on the drive named or else the current one; "/" is taken for "\\".
    const std::string drive = cwd.substr(0, 2);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {drive + "\\a\\b", drive + "\\a\\b\\"},   {drive + "/a/b/", drive + "\\a\\b\\"},
        {"/a/./b/../c", drive + "\\a\\c\\"},     {drive + "\\", drive + "\\"},
        {drive + "\\..", drive + "\\"},          {"x\\..\\y", cwd + "\\y\\"},
        {".", cwd + "\\"},
    };
#else
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"},      {"/a/./b/../c", "/a/c/"}, {"/", "/"},
        {"/..", "/"},      {"x/../y", cwd + "/y/"}, {".", cwd + "/"},
    };
#endif
    for (const auto& [name, expected] : cases) EXPECT_EQ(AbsoluteDirectory(name), expected) << name;
}

// One or two names are accepted. Options do not count as names, so "/x" alone still has none. With
// /s the banner and usage are replaced by the bare code 2, and in either form the engine must not
// be called.
TEST(DriverTest, WrongNumberOfNames) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, kBanner + kUsage},
        {{"/s"}, "2\n"},
        {{"/s", "/x"}, "2\n"},
        {{"/x"}, kBanner + kUsage},
        {{"a.flv", "b.flv", "c.flv"}, kBanner + kUsage},
        {{"/s", "a.flv", "b.flv", "c.flv"}, "2\n"},
    };
    for (const auto& [args, expected] : cases) {
        FakeEngine engine;
        const DriverRun run = Drive(args, engine);
        EXPECT_EQ(run.code, 2) << testing::PrintToString(args);
        EXPECT_EQ(run.out, expected) << testing::PrintToString(args);
        EXPECT_EQ(engine.calls, 0);
    }
}

// Options may stand before, between and after the names. Unlike directory mode, a single file's
// name goes to the engine exactly as typed, so "sub/../in.flv" is not shortened.
TEST(DriverTest, SingleFilePassesNamesAndOptionsUnchanged) {
    FakeEngine engine;
    const DriverRun run = Drive({"/k", "sub/../in.flv", "/EHello", "/l", "out.flv", "/X"}, engine);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kBanner + "Completed.\n");
    ASSERT_EQ(engine.injects.size(), 1u);
    EXPECT_EQ(engine.injects[0],
              (FakeEngine::Inject{"sub/../in.flv", "out.flv", true, true, true, "Hello", true}));

    // With one name the output is the input itself. The driver passes the same name twice and does
    // not mark it as derived.
    FakeEngine inPlace;
    EXPECT_EQ(Drive({"/s", "movie.flv"}, inPlace).out, "0\n");
    ASSERT_EQ(inPlace.injects.size(), 1u);
    EXPECT_EQ(inPlace.injects[0],
              (FakeEngine::Inject{"movie.flv", "movie.flv", false, false, false, "", false}));
}

// The code is 1 in both forms; /s changes only the text, to the code as a line of its own.
TEST(DriverTest, SingleFileFailure) {
    for (const bool silent : {false, true}) {
        FakeEngine engine;
        engine.failOnCall = 1;
        std::vector<std::string> args = {"missing.flv", "out.flv"};
        if (silent) args.push_back("/s");
        const DriverRun run = Drive(args, engine);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, silent ? "1\n" : kBanner + "An error occured.\n");
    }
}

// In dump mode the second name and /x have no effect: the engine's dump function is called and the
// injecting one is not. The XML name replaces only the extension of the last part, so the dot in
// "clips.v2" stays.
TEST(DriverTest, SingleFileDumpWritesXmlBesideTheInput) {
    FakeEngine engine;
    const DriverRun run = Drive({"clips.v2/movie.flv", "ignored.flv", "/v", "/x"}, engine);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kBanner + "Completed.\n");
    EXPECT_TRUE(engine.injects.empty());
    ASSERT_EQ(engine.dumps.size(), 1u);
    EXPECT_EQ(engine.dumps[0],
              std::make_pair(std::string("clips.v2/movie.flv"), std::string("clips.v2/movie.xml")));

    FakeEngine failing;
    failing.failOnCall = 1;
    EXPECT_EQ(Drive({"movie.flv", "/v"}, failing).out, kBanner + "An error occured.\n");
}

// A directory with FLV files under several spellings and things that only look like FLV files.
class DirectoryModeTest : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(out);
        for (const char* name : {"b.flv", "a.flv", "C.FLV", ".hidden.flv", "x.flv.bak", "notes.txt", "flv"})
            dir.Write("in/" + std::string(name), "FLV");
        std::filesystem::create_directory(in + "/clips.flv");
#ifndef _WIN32
        ASSERT_EQ(mkfifo((in + "/pipe.flv").c_str(), 0600), 0);
#endif
    }

    // Must stay declared before the two paths, which are initialised from it.
    ScratchDir dir;
    const std::string in = dir.Path("in");
    const std::string out = dir.Path("out");
};

TEST_F(DirectoryModeTest, ProcessesRegularFlvFilesInByteOrder) {
    FakeEngine engine;
    // The names are given in a roundabout way: both become absolute, normal and end in "/".
    const DriverRun run = Drive({in + "/../in", out + "/.", "/eX"}, engine);
    EXPECT_EQ(run.code, 0);
    std::string expected = kBanner;
    std::vector<FakeEngine::Inject> calls;
    for (const char* name : {".hidden.flv", "C.FLV", "a.flv", "b.flv"}) {
        expected += "Completed. " + out + kDirectorySeparator + name + "\n";
        calls.push_back({in + kDirectorySeparator + name, out + kDirectorySeparator + name, false, false,
                         false, "X", true, true});
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(engine.injects, calls);
}

TEST_F(DirectoryModeTest, OneNameRewritesInPlace) {
    FakeEngine engine;
    EXPECT_EQ(Drive({"/s", in}, engine).out, "0\n0\n0\n0\n");
    ASSERT_EQ(engine.injects.size(), 4u);
    // With one directory each file is its own output, as with a single file.
    for (const auto& call : engine.injects) EXPECT_EQ(call.in, call.out);
}

TEST_F(DirectoryModeTest, StopsAtTheFirstFailure) {
    for (const bool silent : {false, true}) {
        FakeEngine engine;
        engine.failOnCall = 3;
        std::vector<std::string> args = {in, out};
        if (silent) args.push_back("/s");
        const DriverRun run = Drive(args, engine);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, silent ? "0\n0\n1\n"
                                  : kBanner + "Completed. " + out + kDirectorySeparator +
                                        ".hidden.flv\nCompleted. " + out + kDirectorySeparator +
                                        "C.FLV\nAn error occured. " + in + kDirectorySeparator + "a.flv\n");
        // b.flv is never reached.
        EXPECT_EQ(engine.injects.size(), 3u);
    }
}

TEST_F(DirectoryModeTest, DumpWritesXmlBesideTheInputs) {
    FakeEngine engine;
    const DriverRun run = Drive({in, out, "/v"}, engine);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kBanner + "Completed.\nCompleted.\nCompleted.\nCompleted.\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {in + kDirectorySeparator + ".hidden.flv", in + kDirectorySeparator + ".hidden.xml"},
        {in + kDirectorySeparator + "C.FLV", in + kDirectorySeparator + "C.xml"},
        {in + kDirectorySeparator + "a.flv", in + kDirectorySeparator + "a.xml"},
        {in + kDirectorySeparator + "b.flv", in + kDirectorySeparator + "b.xml"},
    };
    EXPECT_EQ(engine.dumps, expected);

    FakeEngine failing;
    failing.failOnCall = 2;
    EXPECT_EQ(Drive({in, "/v", "/s"}, failing).out, "0\n1\n");
    EXPECT_EQ(failing.dumps.size(), 2u);
}

// Symbolic links among the inputs are passed over like other entries that are no regular files,
// whatever they point at: rewriting one in place would write the file it names, elsewhere.
TEST_F(DirectoryModeTest, SymbolicLinksAmongTheInputsAreSkipped) {
    ZAVRIN_LINUX_ONLY("symbolic links (Wine makes none)");
    std::filesystem::create_symlink(in + "/a.flv", in + "/link.flv");
    std::filesystem::create_symlink(dir.Path("elsewhere.flv"), in + "/dangling.flv");
    std::vector<std::string> files;
    ASSERT_TRUE(ListFlvFiles(in + "/", files));
    EXPECT_EQ(files, (std::vector<std::string>{in + "/.hidden.flv", in + "/C.FLV", in + "/a.flv", in + "/b.flv"}));
}

// Two inputs that lead to one XML name: the later one fails instead of replacing the XML file the
// same run wrote for the earlier one.
TEST_F(DirectoryModeTest, DerivedXmlNameTakenEarlierInTheRunFailsTheLaterFile) {
    ZAVRIN_LINUX_ONLY("names that differ in case alone (Windows folds case)");
    dir.Write("in/a.FLV", "FLV");  // sorts before a.flv; both give a.xml
    for (const char* option : {"/x", "/v"}) {
        SCOPED_TRACE(option);
        FakeEngine engine;
        const DriverRun run = Drive({in, "/s", option}, engine);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "0\n0\n0\n1\n");
        EXPECT_EQ(engine.calls, 3);  // a.flv itself is never run, b.flv never reached
    }
    // Without a report there is nothing to share.
    FakeEngine engine;
    EXPECT_EQ(Drive({in, "/s"}, engine).code, 0);
    EXPECT_EQ(engine.calls, 5);
}

TEST_F(DirectoryModeTest, MissingOutputDirectory) {
    // The test is made in dump mode too, where the output directory would stay idle.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{in, dir.Path("in/../missing")},
         kBanner + "directory does not exist : " + dir.Path("missing") + kDirectorySeparator + "\n"},
        {{in, dir.Path("missing"), "/v"},
         kBanner + "directory does not exist : " + dir.Path("missing") + kDirectorySeparator + "\n"},
        {{in, in + "/a.flv", "/s"}, "3\n"},
    };
    for (const auto& [args, expected] : cases) {
        FakeEngine engine;
        const DriverRun run = Drive(args, engine);
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(engine.calls, 0);
    }
}

// A result line that cannot be written turns success into failure: a script reading the lines
// must not take a lost line for a success. Failures keep their own codes.
TEST(DriverTest, LostResultLineMakesTheRunFail) {
    struct Case {
        std::vector<std::string> args;
        int failOnCall;
        int code;
    };
    // The first two rows would be successes and become 1. The third already failed in the engine
    // and stays 1, and the wrong number of names stays 2.
    for (const Case& c : std::vector<Case>{{{"a.flv"}, 0, 1}, {{"a.flv", "/s"}, 0, 1}, {{"a.flv"}, 1, 1}, {{}, 0, 2}}) {
        FakeEngine engine;
        engine.failOnCall = c.failOnCall;
        std::ostringstream out;
        out.setstate(std::ios::badbit);  // every write fails, as on a full disk or a closed pipe
        EXPECT_EQ(RunDriver(c.args, out, engine.Calls()), c.code);
    }
    // Standard output closed when the program started: nothing can be said, so the run fails.
    FakeEngine engine;
    std::ostringstream out;
    // The stream itself works here; the last argument alone makes the run fail, as the next call
    // with false shows.
    EXPECT_EQ(RunDriver({"a.flv", "/s"}, out, engine.Calls(), true), 1);
    EXPECT_EQ(RunDriver({"a.flv", "/s"}, out, engine.Calls(), false), 0);
}

// Having nothing to do is not an error: the code is 0, and the banner is printed without a result
// line.
TEST(DriverDirectoryTest, DirectoryWithoutFlvFilesSucceeds) {
    ScratchDir dir;
    dir.Write("readme.txt", "x");
    FakeEngine engine;
    const DriverRun run = Drive({dir.Path("")}, engine);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kBanner);
    EXPECT_EQ(engine.calls, 0);
}

}  // namespace
}  // namespace zavrin::test
