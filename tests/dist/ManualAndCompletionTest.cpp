// The manual page and the bash completion that are installed with the program: the page states
// the project's version and passes the man page checker, both know every option --help lists,
// and the completion offers the right words for both command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/CliTestSupport.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

// A build configured with -DZAVRIN_MAN=OFF makes no page; its checks are then skipped.
#ifndef ZAVRIN_MAN_PAGE
#define ZAVRIN_MAN_PAGE ""
#endif

namespace zavrin::test {
namespace {

ProgramRun RunShell(const std::string& shell, const std::vector<std::string>& args,
                    const std::string& directory = "") {
    RunSettings settings = InDirectory(directory);
    settings.program = shell;
    return RunZavrin(args, settings);
}

bool HaveProgram(const std::string& name) {
    return RunShell("/bin/sh", {"-c", "command -v " + name}).exitCode == 0;
}

// The options a text names: "-k", "--keyframes", "--report" out of "--report[=xml|json]".
std::set<std::string> OptionsIn(const std::string& text) {
    static const std::regex option(R"((?:^|[\s,\[(|'])(--[a-z][a-z-]*|-[A-Za-z])\b)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// The roff text of the page with the font and spacing escapes taken out.
std::string ManualText() {
    std::string text = ReadWholeFile(ZAVRIN_MAN_PAGE);
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP]|\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The GNU option words the completion offers.
std::set<std::string> CompletionOptions() {
    const std::string script = ReadWholeFile(ZAVRIN_COMPLETION);
    const size_t begin = script.find("gnu_options='");
    const size_t end = script.find('\'', begin + 13);
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::set<std::string> words;
    const std::string list = script.substr(begin + 13, end - begin - 13);
    static const std::regex word(R"([^\s=]+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it)
        if (it->str() != "--") words.insert(it->str());
    return words;
}

TEST(ManualPageTest, StatesTheProjectVersionAndPassesTheChecker) {
    if (std::string(ZAVRIN_MAN_PAGE).empty()) GTEST_SKIP() << "built without the manual page";
    const std::string page = ReadWholeFile(ZAVRIN_MAN_PAGE);
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("\n.TH \"zavrin\" \"1\""), std::string::npos);
    // The version the program is built with, which --version prints.
    EXPECT_NE(page.find("\"zavrin " ZAVRIN_VERSION "\""), std::string::npos);
    // No macro source is left unreplaced.
    EXPECT_EQ(page.find("@PROJECT_VERSION@"), std::string::npos);
    ZAVRIN_LINUX_ONLY("mandoc's check of the page, run through a POSIX shell");
    if (!HaveProgram("mandoc")) GTEST_SKIP() << "mandoc is not installed";
    // Style remarks (long source lines, the lower-case title) are allowed; warnings and errors not.
    const ProgramRun lint =
        RunShell("/bin/sh", {"-c", "mandoc -T lint -W warning \"$0\" 2>&1", ZAVRIN_MAN_PAGE});
    EXPECT_EQ(lint.out, "");
    EXPECT_EQ(lint.exitCode, 0);
}

TEST(ManualPageTest, ManualAndCompletionKnowEveryOptionOfTheHelp) {
    if (std::string(ZAVRIN_MAN_PAGE).empty()) GTEST_SKIP() << "built without the manual page";
    const ProgramRun help = RunZavrin({"--help"});
    if (help.exitCode != 0 || help.out.find("--version") == std::string::npos)
        GTEST_SKIP() << "this build has no GNU options";
    std::set<std::string> listed = OptionsIn(help.out);
    listed.erase("--");
    ASSERT_FALSE(listed.empty());
    const std::set<std::string> manual = OptionsIn(ManualText());
    const std::set<std::string> completion = CompletionOptions();
    for (const std::string& option : listed) {
        EXPECT_TRUE(manual.count(option)) << option << " is missing from the manual page";
        EXPECT_TRUE(completion.count(option)) << option << " is missing from the completion";
    }
    for (const std::string& option : completion)
        EXPECT_TRUE(listed.count(option))
            << "the completion offers " << option << ", which --help does not list";
}

std::string SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin + 1));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
}

// Runs the completion function as bash does for the words given (the last is the one being
// completed) and returns the replies, one per line, in byte order.
std::string Complete(const std::vector<std::string>& words, const std::string& directory) {
    std::vector<std::string> args = {
        "-c",
        "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && "
        "_zavrin && if ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi",
        ZAVRIN_COMPLETION};
    args.insert(args.end(), words.begin(), words.end());
    const ProgramRun run = RunShell("/bin/bash", args, directory);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    return SortedLines(run.out);
}

TEST(BashCompletionTest, OffersTheWordsOfBothCommandLines) {
    ZAVRIN_LINUX_ONLY("bash and its completion");
    ScratchDir dir;
    for (const char* name : {"a.flv", "B.FLV", "notes.txt", "a.flv.bak", "my clip.flv"}) dir.Write(name, "");
    std::filesystem::create_directory(dir.Path("clips"));
    const std::string names = "B.FLV\na.flv\nclips\nmy clip.flv\n";
    struct Case {
        std::vector<std::string> words;
        std::string replies;
    };
    const Case cases[] = {
        // First argument: names (FLV files in any case and directories), or GNU options.
        {{"zavrin", ""}, names},
        {{"zavrin", "--ke"}, "--keep-going\n--keyframes\n"},
        {{"zavrin", "--v"}, "--version\n"},
        // Option values: after "=" as bash splits it by default, and in one word.
        {{"zavrin", "--dump", "=", ""}, "json\nxml\n"},
        {{"zavrin", "-k", "--report", "=", "j"}, "json\n"},
        {{"zavrin", "--dump=x"}, "--dump=xml\n"},
        {{"zavrin", "-k", "-x", ""}, names + "json\nxml\n"},
        {{"zavrin", "-k", "-o", ""}, "-\n" + names},
        {{"zavrin", "-k", "-e", ""}, ""},
        {{"zavrin", "-k", "--extra", "=", ""}, ""},
        {{"zavrin", "-k", "a.flv", "--fa"}, "--fail-fast\n"},
        {{"zavrin", "-k", "--", "-"}, ""},
        // After a legacy first argument: the slash words and names.
        {{"zavrin", "a.flv", ""}, "/e\n/k\n/l\n/s\n/v\n/x\n" + names},
        {{"zavrin", "a.flv", "/eHello"}, ""},
        {{"zavrin", "a.flv", "--", ""}, names},
        {{"zavrin", "--", "a.flv", ""}, names},
        {{"zavrin", "a.flv", "c"}, "clips\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += "[" + word + "]";
        EXPECT_EQ(Complete(c.words, dir.Path("")), SortedLines(c.replies)) << line;
    }
}

}  // namespace
}  // namespace zavrin::test
