// The GNU-style interface: its parse, a table of command lines run through the built program
// with their exact output, the JSON against the XML dump, pipes, many files at once and the check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "amf/oAmfDate.h"
#include "cli/CliTestSupport.h"
#include "cli/GnuDriver.h"
#include "support/ScratchDir.h"
#include "core/Platform.h"
#include "engine/RichMetadata.h"
#include "engine/XmlReport.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Second line of standard error in the table rows that end with code 2. Failures of single files,
// code 1, come without it.
const std::string kTry = "Try 'zavrin --help' for more information.\n";

// ---- The parse --------------------------------------------------------------------------------

TEST(GnuInterface, ChosenByAFirstArgumentThatBeginsWithADash) {
    EXPECT_TRUE(UsesGnuInterface({"-k", "in.flv"}));
    EXPECT_TRUE(UsesGnuInterface({"--help"}));
    EXPECT_TRUE(UsesGnuInterface({"-"}));
    // "--" begins with a dash too and yet does not choose the GNU interface, while a lone "-",
    // standard input as a FILE, does.
    EXPECT_FALSE(UsesGnuInterface({"--", "-k"}));
    EXPECT_FALSE(UsesGnuInterface({"in.flv", "-k"}));
    EXPECT_FALSE(UsesGnuInterface({"/k", "in.flv"}));
    EXPECT_FALSE(UsesGnuInterface({}));
    EXPECT_FALSE(UsesGnuInterface({""}));
}

TEST(GnuArguments, OptionsAndFiles) {
    const auto parse = [](const std::vector<std::string>& args) {
        GnuOptions o;
        std::string error;
        EXPECT_TRUE(ParseGnuArguments(args, o, error)) << testing::PrintToString(args) << ": " << error;
        return o;
    };
    GnuOptions o = parse({"-klq", "a.flv", "-o", "out", "b.flv"});
    EXPECT_TRUE(o.keyframes && o.lastSecond && o.quiet && !o.report);
    EXPECT_EQ(o.files, (std::vector<std::string>{"a.flv", "b.flv"}));
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.mode, GnuMode::Inject);

    // -x takes a format only when it is xml or json; otherwise the next argument is a FILE.
    o = parse({"-x", "a.flv"});
    EXPECT_TRUE(o.report);
    EXPECT_EQ(o.reportFormat, DocumentFormat::Xml);
    EXPECT_EQ(o.files, std::vector<std::string>{"a.flv"});
    for (const auto& args : std::vector<std::vector<std::string>>{{"-x", "json", "a.flv"},
                                                                  {"-xjson", "a.flv"},
                                                                  {"--report=json", "a.flv"},
                                                                  {"--report", "json", "a.flv"},
                                                                  {"-kx", "json", "a.flv"},
                                                                  {"-kxjson", "a.flv"}}) {
        o = parse(args);
        EXPECT_TRUE(o.report);
        EXPECT_EQ(o.reportFormat, DocumentFormat::Json) << testing::PrintToString(args);
        EXPECT_EQ(o.files, std::vector<std::string>{"a.flv"});
    }
    o = parse({"-xk", "a.flv"});  // -x, then -k
    EXPECT_TRUE(o.report && o.keyframes);

    // A value is never an option: -e -x stores "-x"; -o - is standard output; - is a FILE.
    o = parse({"-e", "-x", "-o", "-", "-"});
    EXPECT_EQ(o.extra, "-x");
    EXPECT_FALSE(o.report);
    EXPECT_EQ(o.output, "-");
    EXPECT_EQ(o.files, std::vector<std::string>{"-"});
    o = parse({"-eHello", "--extra=", "a.flv"});  // the last wins, and may be empty
    EXPECT_EQ(o.extra, "");
    o = parse({"-k", "--", "-x", "--help"});
    EXPECT_EQ(o.files, (std::vector<std::string>{"-x", "--help"}));
    EXPECT_FALSE(o.help);

    o = parse({"--dump", "a.flv"});
    EXPECT_EQ(o.mode, GnuMode::Dump);
    EXPECT_EQ(o.dumpFormat, DocumentFormat::Xml);
    o = parse({"--dump", "json", "a.flv"});
    EXPECT_EQ(o.dumpFormat, DocumentFormat::Json);
    o = parse({"--check", "-j4", "--fail-fast", "-r", "d"});
    EXPECT_EQ(o.mode, GnuMode::Check);
    EXPECT_EQ(o.jobs, 4u);
    EXPECT_TRUE(o.failFast && o.recursive);
    o = parse({"--jobs=2", "--keep-going", "a.flv"});
    EXPECT_EQ(o.jobs, 2u);
    EXPECT_FALSE(o.failFast);
    EXPECT_FALSE(o.minAge);
    EXPECT_EQ(parse({"-k", "--min-age", "60", "a.flv"}).minAge, 60u);
    EXPECT_EQ(parse({"-k", "--min-age=0", "a.flv"}).minAge, 0u);
    EXPECT_EQ(parse({"a.flv"}).maxGapMs, 500u);
    EXPECT_EQ(parse({"--repair", "--max-gap", "2000", "a.flv"}).maxGapMs, 2000u);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"-V"}).version);
}

TEST(GnuArguments, UsageErrors) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-s", "a.flv"}, "unknown option -s"},
        // A long option near one name (a slip, or the start of only one) gets that name.
        {{"--keyfrmes", "a.flv"}, "unknown option '--keyfrmes'; did you mean '--keyframes'?"},
        {{"--keyframe", "a.flv"}, "unknown option '--keyframe'; did you mean '--keyframes'?"},
        {{"--recrusive", "a.flv"}, "unknown option '--recrusive'; did you mean '--recursive'?"},
        {{"--outptu=x", "a.flv"}, "unknown option '--outptu=x'; did you mean '--output'?"},
        {{"--last", "a.flv"}, "unknown option '--last'; did you mean '--last-second'?"},
        {{"--chek", "a.flv"}, "unknown option '--chek'; did you mean '--check'?"},
        {{"--no", "a.flv"}, "unknown option '--no'; did you mean '--no-sync'?"},
        // Nothing near: no guess.
        {{"--verbose", "a.flv"}, "unknown option --verbose"},
        {{"--k", "a.flv"}, "unknown option --k"},
        {{"-k"}, "no FILE given"},
        {{"-j", "0", "a.flv"}, "--jobs: N is a whole number from 1 to 1024, not '0'"},
        {{"-j", "x", "a.flv"}, "--jobs: N is a whole number from 1 to 1024, not 'x'"},
        {{"--dump=yaml", "a.flv"}, "--dump: FORMAT is xml or json, not 'yaml'"},
        {{"--report=", "a.flv"}, "--report: FORMAT is xml or json, not ''"},
        {{"--dump", "--check", "a.flv"}, "--dump excludes --check"},
        {{"--keep-going", "--fail-fast", "a.flv"}, "--keep-going excludes --fail-fast"},
        {{"-o", "", "a.flv"}, "--output: PATH is empty"},
        {{"--min-age", "-1", "a.flv"}, "--min-age: SECONDS is a whole number from 0 to 999999999, not '-1'"},
        {{"--min-age=1e3", "a.flv"}, "--min-age: SECONDS is a whole number from 0 to 999999999, not '1e3'"},
        {{"--repair", "--max-gap", "0", "a.flv"},
         "--max-gap: MS is a whole number from 1 to 99999999, not '0'"},
        {{"--max-gap=900", "a.flv"}, "--max-gap needs --repair"},
    };
    for (const auto& [args, message] : cases) {
        GnuOptions o;
        std::string error;
        EXPECT_FALSE(ParseGnuArguments(args, o, error)) << testing::PrintToString(args);
        EXPECT_EQ(error, message) << testing::PrintToString(args);
    }
}

TEST(GnuArguments, HelpListsEveryOption) {
    const std::string help = GnuHelpText();
    EXPECT_EQ(help.rfind("Usage: zavrin [OPTIONS] FILE...\n", 0), 0u);
    for (const char* option :
         {"-h, --help", "-V, --version", "-o, --output PATH", "-r, --recursive", "-k, --keyframes",
          "-l, --last-second", "-e, --extra TEXT", "-x, --report[=FORMAT]", "--dump[=FORMAT]", "--check",
          "-j, --jobs N", "--min-age SECONDS", "--keep-going", "--fail-fast", "-q, --quiet"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    size_t lines = 0;
    for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
        EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
    EXPECT_GT(lines, 20u);
}

TEST(GnuArguments, GnuFormOfALegacyCommandLine) {
    // Expected order in these pairs: words that are GNU options already, then the slash switches
    // translated (/s to -q, /v to --dump), then -o with the second name, and the input last. The
    // last pair shows a translation word by word: it yields --check beside --dump, which the
    // parser refuses, and it gives /v the output in.xml that is made from the input's name.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"in.flv", "-k"}, {"-k", "in.flv"}},
        {{"in.flv", "out.flv", "-k", "/x"}, {"-k", "-x", "-o", "out.flv", "in.flv"}},
        {{"in.flv", "-x", "json"}, {"-x", "json", "in.flv"}},
        {{"in.flv", "-o", "out.flv"}, {"-o", "out.flv", "in.flv"}},
        {{"/s", "in.flv", "-e", "text", "/l"}, {"-e", "text", "-q", "-l", "in.flv"}},
        {{"in.flv", "/v", "--check"}, {"--check", "--dump", "-o", "in.xml", "in.flv"}},
    };
    for (const auto& [legacy, gnu] : cases)
        EXPECT_EQ(GnuFormOf(legacy), gnu) << testing::PrintToString(legacy);
    // An option counts with its cluster or attached value. An unknown letter, a misspelt long name
    // and the lone "-", which is a FILE, do not.
    EXPECT_TRUE(IsGnuOption("-kl"));
    EXPECT_TRUE(IsGnuOption("-eText"));
    EXPECT_TRUE(IsGnuOption("--report=json"));
    EXPECT_FALSE(IsGnuOption("-s"));
    EXPECT_FALSE(IsGnuOption("--keyframe"));
    EXPECT_FALSE(IsGnuOption("-"));
}

// ---- The program --------------------------------------------------------------------------------

// The date the pipeline stores changes from run to run: its eight bytes and zone are masked when
// two written files are compared.
std::string WithoutMetadataDate(std::string bytes) {
    // Looks for the first occurrence only. Bytes without that name come back unchanged, so two
    // files that lack the date are still compared in full.
    const size_t at = bytes.find("metadatadate");
    // The name has 12 letters. The AMF0 date behind it takes 11 bytes: one for the type marker,
    // eight for the double and two for the zone. The size is checked first, so a file cut off
    // inside the date is not written past its end.
    if (at != std::string::npos && at + 12 + 11 <= bytes.size()) bytes.replace(at + 12, 11, 11, '\0');
    return bytes;
}

// The same for the lines of a report.
std::string WithoutDateLine(const std::string& text) {
    std::string out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        // Covers the XML element, the JSON key and the "$date" key under which the JSON holds a
        // date. Any JSON line with "$date" goes, so other dates of a report are left out of the
        // comparison as well.
        if (line.find("<metadatadate>") == std::string::npos &&
            line.find("\"metadatadate\"") == std::string::npos && line.find("$date") == std::string::npos)
            out += line + "\n";
    }
    return out;
}

// A scratch directory with in.flv (a small file without metadata), text.flv (no FLV file), a file
// named -dash.flv, dir/ with a.flv and b.flv, dir/sub/c.flv (real files with some metadata of
// ffmpeg's), and an empty out/.
class GnuProgramTest : public testing::Test {
  public:  // the table's checks reach the files through the fixture
    void SetUp() override {
        fs::copy_file(std::string(ZAVRIN_TEST_DATA) + "/golden/in_av.flv", dir.Path("in.flv"));
        CopySample(dir.Path("-dash.flv"));
        dir.Write("text.flv", "this is no FLV file");
        fs::create_directories(dir.Path("dir/sub"));
        fs::create_directory(dir.Path("out"));
        for (const char* name : {"dir/a.flv", "dir/b.flv", "dir/sub/c.flv"}) CopySample(dir.Path(name));
    }
    // Back to the files SetUp makes, and nothing else.
    void Reset() {
        for (const auto& entry : fs::directory_iterator(dir.Path(""))) fs::remove_all(entry.path());
        SetUp();
    }
    ProgramRun Run(const std::vector<std::string>& args) {
        return RunZavrin(args, InDirectory(dir.Path("")));
    }
    // A shell command line in the scratch directory, with environment exported first; what it
    // writes to standard output and error is caught in files (a redirection inside it wins).
    ProgramRun Shell(const std::string& command, const std::string& environment = "") {
        const std::string line = "cd '" + dir.Path("") + "' && " +
                                 (environment.empty() ? "" : "export " + environment + "; ") + "{ " +
                                 command + "; } >shell.out 2>shell.err";
        const int status = std::system(line.c_str());
        ProgramRun run;
#ifdef _WIN32
        // Tests that need a shell skip on Windows before they get here.
        static_cast<void>(status);
        throw std::logic_error("no POSIX shell on Windows");
#else
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        run.out = ReadWholeFile(dir.Path("shell.out"));
        run.err = ReadWholeFile(dir.Path("shell.err"));
        fs::remove(dir.Path("shell.out"));
        fs::remove(dir.Path("shell.err"));
        return run;
    }
    bool Exists(const std::string& name) const { return fs::exists(dir.Path(name)); }
    bool Rewritten(const std::string& name) const {
        return ReadWholeFile(dir.Path(name)).find("Korvanel Zavrin 2") != std::string::npos;
    }

    ScratchDir dir;
    // Spliced into shell lines without quotes, so the path of the program must hold no blank and
    // no character that is special to the shell.
    const std::string zavrin = ZAVRIN_BINARY;
};

TEST_F(GnuProgramTest, EntrySets) {
    // --entries=classic writes what the legacy command line writes.
    ASSERT_EQ(Run({"in.flv", "legacy.flv", "/k", "/l", "/s"}).exitCode, 0);
    ASSERT_EQ(Run({"--entries=classic", "-kl", "in.flv", "-o", "classic.flv"}).exitCode, 0);
    const std::string legacy = ReadWholeFile(dir.Path("legacy.flv"));
    EXPECT_EQ(WithoutRunDate(ReadWholeFile(dir.Path("classic.flv"))), WithoutRunDate(legacy));
    // The default is the full set; a second run in place changes nothing but the date.
    ASSERT_EQ(Run({"-kl", "in.flv", "-o", "full.flv"}).exitCode, 0);
    const std::string full = ReadWholeFile(dir.Path("full.flv"));
    EXPECT_NE(full.find("hasKeyframes"), std::string::npos);
    EXPECT_EQ(legacy.find("hasKeyframes"), std::string::npos);
    ASSERT_EQ(Run({"-kl", "full.flv"}).exitCode, 0);
    EXPECT_EQ(WithoutRunDate(ReadWholeFile(dir.Path("full.flv"))), WithoutRunDate(full));
    // The check of either passes both levels; with -k, a file without an index fails.
    EXPECT_EQ(Run({"--check=strict", "-k", "full.flv"}).out, "full.flv: OK\n");
    EXPECT_EQ(Run({"--check", "-k", "classic.flv"}).out, "classic.flv: OK\n");
    ASSERT_EQ(Run({"in.flv"}).exitCode, 0);
    const ProgramRun unindexed = Run({"--check", "-k", "in.flv"});
    EXPECT_EQ(unindexed.out, "in.flv: keyframes: missing\n");
    EXPECT_EQ(unindexed.exitCode, 3);
    EXPECT_EQ(unindexed.err, "");
}

TEST_F(GnuProgramTest, TableOfCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
        std::function<void(GnuProgramTest&)> after = nullptr;
    };
    const std::string version = std::string("zavrin ") + ZAVRIN_VERSION + "\n";
    const std::string missing = "zavrin: missing.flv: No such file or directory\n";
    const std::string emptyDump = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n</root>\n";
    const std::vector<Case> cases = {
        {{"--version"}, version, "", 0},
        {{"-V"}, version, "", 0},
        {{"-k", "in.flv", "-o", "out.flv"},
         "in.flv -> out.flv\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_TRUE(t.Rewritten("out.flv")); }},
        {{"-q", "-k", "in.flv", "-o", "out.flv"}, "", "", 0},
        {{"-klx", "in.flv"},
         "in.flv -> in.flv, in.xml\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_TRUE(t.Rewritten("in.flv") && t.Exists("in.xml")); }},
        {{"-x", "json", "in.flv", "-o", "out.flv"},
         "in.flv -> out.flv, out.json\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_TRUE(t.Exists("out.json")); }},
        {{"--report=json", "-o", "out", "in.flv"}, "in.flv -> out/in.flv, out/in.json\n", "", 0},
        {{"-e", "-x", "in.flv", "-o", "out.flv"},
         "in.flv -> out.flv\n",
         "",
         0,
         [](GnuProgramTest& t) {
             EXPECT_NE(ReadWholeFile(t.dir.Path("out.flv")).find("xtradata"), std::string::npos);
         }},
        {{"-k", "dir", "-o", "out"},
         "dir/a.flv -> out/a.flv\ndir/b.flv -> out/b.flv\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_FALSE(t.Exists("out/sub")); }},
        {{"-k", "-r", "dir", "-o", "out"},
         "dir/a.flv -> out/a.flv\ndir/b.flv -> out/b.flv\ndir/sub/c.flv -> out/sub/c.flv\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_TRUE(t.Rewritten("out/sub/c.flv")); }},
        {{"-k", "-j", "2", "-r", "dir"},
         "dir/a.flv -> dir/a.flv\ndir/b.flv -> dir/b.flv\ndir/sub/c.flv -> dir/sub/c.flv\n",
         "",
         0,
         [](GnuProgramTest& t) { EXPECT_TRUE(t.Rewritten("dir/sub/c.flv")); }},
        // GNU tools go on after a failure and end non-zero; --fail-fast stops there.
        {{"-k", "missing.flv", "in.flv", "-o", "out"}, "in.flv -> out/in.flv\n", missing, 1},
        {{"--fail-fast", "-j", "1", "-k", "missing.flv", "in.flv", "-o", "out"},
         "",
         missing,
         1,
         [](GnuProgramTest& t) { EXPECT_FALSE(t.Exists("out/in.flv")); }},
        // With -j 2 both had started: what has started finishes.
        {{"--fail-fast", "-j", "2", "-k", "missing.flv", "in.flv", "-o", "out"},
         "in.flv -> out/in.flv\n",
         missing,
         1},
        {{"-k", "text.flv"}, "", "zavrin: text.flv: Not a FLV file.\n", 1},
        {{"-k", "in.flv", "in.flv"},
         "in.flv -> in.flv\n",
         "zavrin: in.flv: in.flv is written in this run for in.flv already\n",
         1},
#ifndef _WIN32
        // A Windows command line holds at most 32,767 characters: no such argument gets there.
        {{"-e", std::string(70000, 'x'), "in.flv"},
         "",
         "zavrin: in.flv: The extra text is 70000 bytes; a metadata string holds at most 65535.\n",
         1},
#endif
        {{"-k", "--", "-dash.flv"}, "-dash.flv -> -dash.flv\n", "", 0},
        // Usage errors: nothing runs.
        {{"-s", "in.flv"}, "", "zavrin: unknown option -s\n" + kTry, 2},
        {{"-k"}, "", "zavrin: no FILE given\n" + kTry, 2},
        {{"-j", "0", "in.flv"},
         "",
         "zavrin: --jobs: N is a whole number from 1 to 1024, not '0'\n" + kTry,
         2},
        {{"--dump", "--check", "in.flv"}, "", "zavrin: --dump excludes --check\n" + kTry, 2},
        {{"-k", "in.flv", "dir", "-o", "nowhere.flv"},
         "",
         "zavrin: -o nowhere.flv: no such directory (more than one file, or a directory, needs an existing "
         "directory to write into)\n" +
             kTry,
         2,
         [](GnuProgramTest& t) { EXPECT_FALSE(t.Rewritten("in.flv")); }},
        {{"-k", "dir", "-o", "-"},
         "",
         "zavrin: -o - (standard output) takes one FILE, not a directory\n" + kTry,
         2},
        // Dump and check write nothing.
        {{"--dump=json", "in.flv"}, "{}\n", "", 0},
        {{"--dump", "in.flv"}, emptyDump, "", 0},
        {{"--dump", "-k", "in.flv"}, emptyDump, "zavrin: warning: -k has no effect with --dump\n", 0},
        {{"--dump", "-o", "out", "dir"}, "dir/a.flv -> out/a.xml\ndir/b.flv -> out/b.xml\n", "", 0},
        {{"--check", "in.flv"}, "in.flv: onMetaData: missing\n", "", 3},
        {{"--check", "-k", "-o", "x", "in.flv"},
         "in.flv: onMetaData: missing\n",
         "zavrin: warning: -o has no effect with --check (nothing is written)\n",
         3},
        {{"--check=lenient", "in.flv"},
         "",
         "zavrin: --check: LEVEL is players or strict, not 'lenient'\n" + kTry,
         2},
        {{"--entries=legacy", "in.flv"},
         "",
         "zavrin: --entries: SET is full or classic, not 'legacy'\n" + kTry,
         2},
        {{"--check", "text.flv", "in.flv"},
         "in.flv: onMetaData: missing\n",
         "zavrin: text.flv: Not a FLV file.\n",
         1},
        {{"-r", "-k", "in.flv", "-o", "out.flv"},
         "in.flv -> out.flv\n",
         "zavrin: warning: -r has no effect without a directory among the files\n",
         0},
    };
    for (const Case& c : cases) {
        Reset();  // every case on the same files
        const bool longText =
            std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) { return a.size() > 100; });
        SCOPED_TRACE(longText ? "-e <70000 bytes> in.flv" : testing::PrintToString(c.args));
        const ProgramRun run = Run(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exitCode, c.code);
        if (c.after) c.after(*this);
        // Never a temporary left behind.
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path("")))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// ---- Check mode through the program -------------------------------------------------------------

TEST_F(GnuProgramTest, CheckStaleFilesizeShiftedKeyframesNoMetadataAndOwnOutput) {
    // The program makes the correct file itself. Two copies are then damaged in memory at one
    // known place each, so whatever the check reports about them comes from that damage.
    ASSERT_EQ(Run({"-q", "-k", "in.flv", "-o", "good.flv"}).exitCode, 0);
    const std::string good = ReadWholeFile(dir.Path("good.flv"));
    // filesize, stored as an AMF number behind its name.
    std::string stale = good;
    // Steps over the eight letters of the name to the type marker of its value. The marker 0 is an
    // AMF0 number, and the assertion stops the test if the layout is another one, before a wrong
    // byte is changed.
    const size_t size = stale.find("filesize") + 8;
    ASSERT_EQ(stale[size], 0);
    // The double is big-endian from size + 1 on. The flipped bit is the lowest of the exponent, so
    // the value is doubled or halved: 1000 would become 2000. The length of the file does not
    // change, so the real size still equals that of good.flv.
    stale[size + 2] ^= 0x10;  // the double's second byte: a different size
    dir.Write("stale.flv", stale);
    std::string shifted = good;
    // The name has 13 letters, and the marker behind it must be 10, a strict array of AMF0. Its
    // count follows in four bytes, then the elements.
    const size_t positions = shifted.find("filepositions") + 13;
    ASSERT_EQ(shifted[positions], 10);
    // Takes the lowest of the four count bytes, which is the whole count as long as the index has
    // fewer than 256 entries. The cast keeps a byte above 127 from turning negative.
    const uint32_t count = static_cast<uint8_t>(shifted[positions + 4]);
    // An element is nine bytes, a marker and a double, and the first one starts five bytes behind
    // the array's marker. The doubles therefore begin at positions + 6, positions + 15 and so on.
    for (uint32_t i = 0; i < count; ++i) {
        // Each position one byte later: read as a double, add 1, write back.
        const size_t at = positions + 5 + 9 * i + 1;
        uint64_t bits = 0;
        // Builds the value from its most significant byte down, whatever the byte order of the
        // machine. Without the cast a signed char would be extended with ones and spoil the bits
        // above it. memcpy then turns the bits into a double without breaking the aliasing rules.
        for (int b = 0; b < 8; ++b) bits = bits << 8 | static_cast<uint8_t>(shifted[at + b]);
        double value;
        std::memcpy(&value, &bits, 8);
        value += 1;
        std::memcpy(&bits, &value, 8);
        // The reverse of the reading loop: b = 7 puts the top byte at "at", and b = 0 puts the
        // lowest at at + 7.
        for (int b = 7; b >= 0; --b) shifted[at + 7 - b] = static_cast<char>(bits >> (8 * b));
    }
    dir.Write("shifted.flv", shifted);

    ProgramRun run = Run({"--check", "good.flv"});
    EXPECT_EQ(run.out, "good.flv: OK\n");
    EXPECT_EQ(run.exitCode, 0);
    // -q takes away the OK line, so the exit code alone carries the result.
    run = Run({"--check", "-q", "good.flv"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitCode, 0);

    run = Run({"--check", "stale.flv"});
    EXPECT_EQ(run.out.rfind("stale.flv: filesize: stored ", 0), 0u) << run.out;
    // The stored number depends on which way the flipped bit went and is not spelled out here. The
    // number on the file's side is known, since the damaged copy is as long as good.flv.
    EXPECT_NE(run.out.find(", file " + std::to_string(good.size()) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.exitCode, 3);

    run = Run({"--check", "shifted.flv"});
    // With an empty index the next comparison would be 0 against 0 and prove nothing.
    ASSERT_GT(count, 0u);
    // One line for each shifted position and no other. The shift replaced bytes in place, so
    // filesize and the rest of the metadata still agree with the file.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(count)) << run.out;
    EXPECT_NE(run.out.find("shifted.flv: keyframes.filepositions[0]: stored "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", not the start of a tag\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.exitCode, 3);

    run = Run({"--check", "in.flv"});
    EXPECT_EQ(run.out, "in.flv: onMetaData: missing\n");
    EXPECT_EQ(run.exitCode, 3);
    // Nothing is written.
    EXPECT_EQ(ReadWholeFile(dir.Path("stale.flv")), stale);
    EXPECT_FALSE(Rewritten("in.flv"));

    // Three jobs on four files with four different results: agreement, two disagreements and a
    // file that is not there.
    run = Run({"--check", "-j", "3", "good.flv", "stale.flv", "in.flv", "missing.flv"});
    // "good.flv: OK" and its newline are 13 characters, and the 14th is the first letter of
    // stale.flv. This shows that the results come in the order of the arguments and not in the
    // order in which the jobs end.
    EXPECT_EQ(run.out.substr(0, 14), "good.flv: OK\ns");
    EXPECT_EQ(run.err, "zavrin: missing.flv: No such file or directory\n");
    EXPECT_EQ(run.exitCode, 1);  // a file that cannot be read outweighs a disagreement
}

// ---- JSON against the XML dump ------------------------------------------------------------------

// The XML dump read back: an element holds a text line, an XML value (CDATA), or elements.
struct DumpNode {
    std::string name;
    // Tells an element with an empty text from one that holds elements or nothing, since text is
    // empty in both.
    bool hasText = false;
    std::string text;
    std::vector<DumpNode> children;
};

// Reads the elements from lines[i] up to the line that equals close and leaves i on that line for
// the caller to step over. i is shared by reference, so what a nested call has read is not read
// again. The lines <a>, 1 and </a> give one node named a with the text 1.
std::vector<DumpNode> ParseChildren(const std::vector<std::string>& lines, size_t& i,
                                    const std::string& close) {
    std::vector<DumpNode> nodes;
    while (i < lines.size() && lines[i] != close) {
        const std::string& open = lines[i];
        EXPECT_TRUE(open.size() > 2 && open[0] == '<' && open.back() == '>') << open;
        DumpNode node;
        node.name = open.substr(1, open.size() - 2);
        const std::string end = "</" + node.name + ">";
        ++i;
        // The CDATA marks stand on lines of their own, and the value may span several lines
        // between them.
        if (i < lines.size() && lines[i] == "<![CDATA[") {
            ++i;
            node.hasText = true;
            // Puts back the newlines that splitting the dump took out, between the lines and not
            // before the first: the lines x and y become x, newline, y.
            for (bool first = true; i < lines.size() && lines[i] != "]]>"; ++i, first = false)
                node.text += (first ? "" : "\n") + lines[i];
            ++i;
        } else if (i < lines.size() && lines[i] != end && (lines[i].empty() || lines[i][0] != '<')) {
            // A line that is empty or does not begin with '<' is the value itself. This relies on
            // the dump escaping '<' in texts; a raw one would be taken for the start of an
            // element.
            node.hasText = true;
            node.text = lines[i++];
        } else {
            // Also takes an element with nothing between its tags: the nested call stops at once
            // at the closing line and returns no children.
            node.children = ParseChildren(lines, i, end);
        }
        // In a dump that breaks off, i may be past the last line. The empty string then makes this
        // a failed expectation instead of a read beyond the vector.
        EXPECT_EQ(i < lines.size() ? lines[i] : "", end);
        ++i;
        nodes.push_back(node);
    }
    return nodes;
}

std::vector<DumpNode> ParseDump(const std::string& xml) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = xml.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(xml.substr(at, end - at));
    EXPECT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "<root>");
    size_t i = 2;
    return ParseChildren(lines, i, "</root>");
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day is
    // the last day of its year. The comparison yields 1 or 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first: -1 gives era
    // -1 and not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March. The fraction gives the days before each month: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the count for 1970-01-01. That date becomes year
    // 1969, era 4, year 369 of the era and day 306 of the year, so doe is 135080 and 4 * 146097 +
    // 135080 - 719468 is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// JSON has no literal for NaN and the infinities, so those numbers come as an object with a word
// under "$number". Any word other than NaN and Infinity is read as minus infinity.
double JsonNumber(const Json& j) {
    if (j.is_object()) {
        const std::string word = j.at("$number");
        if (word == "NaN") return std::nan("");
        return word == "Infinity" ? HUGE_VAL : -HUGE_VAL;
    }
    return j.get<double>();
}

// Declared ahead because values and members are nested in each other: CompareMembers calls this
// function, and this function calls CompareMembers.
void CompareValue(const Json& j, const DumpNode& x, const std::string& path);

// Members in order, a name's copies one after the other, "$" names unescaped.
std::vector<std::pair<std::string, Json>> JsonMembers(const Json& object) {
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [key, value] : object.items()) {
        if (key == "$mixed" || key == "$class") continue;
        const std::string name = key.rfind("$$", 0) == 0 ? key.substr(1) : key;
        if (value.is_object() && value.contains("$duplicates")) {
            for (const Json& copy : value.at("$duplicates")) members.emplace_back(name, copy);
        } else {
            members.emplace_back(name, value);
        }
    }
    return members;
}

void CompareMembers(const Json& object, const std::vector<DumpNode>& nodes, const std::string& path) {
    // Both sides are grouped by element name, as different member names can end in the same
    // element. The order counts within one name, where the k-th value is compared with the k-th
    // element, but not between names.
    std::map<std::string, std::vector<Json>> json;
    for (const auto& [name, value] : JsonMembers(object)) {
        std::string element = XmlElementName(name);
        json[element.empty() ? "unspecified" : element].push_back(value);
    }
    // Holds pointers into the caller's nodes, which must stay unchanged during the comparison.
    std::map<std::string, std::vector<const DumpNode*>> xml;
    for (const DumpNode& node : nodes) xml[node.name].push_back(&node);
    // Equal numbers of names here, and each JSON name found in the XML below, mean that the two
    // sets are the same and that the XML has nothing beyond the JSON.
    ASSERT_EQ(json.size(), xml.size()) << path;
    for (const auto& [name, values] : json) {
        // Must come before xml[name], which would insert an empty list for a name that is not
        // there.
        ASSERT_EQ(xml.count(name), 1u) << path << "/" << name;
        ASSERT_EQ(values.size(), xml[name].size()) << path << "/" << name;
        for (size_t k = 0; k < values.size(); ++k) CompareValue(values[k], *xml[name][k], path + "/" + name);
    }
}

void CompareValue(const Json& j, const DumpNode& x, const std::string& path) {
    SCOPED_TRACE(path);
    const auto text = [&]() -> std::string {
        EXPECT_TRUE(x.hasText) << path;
        return x.text;
    };
    if (j.is_number()) {
        EXPECT_EQ(text(), KeyframeNumberText(j.get<double>()));
    } else if (j.is_boolean()) {
        EXPECT_EQ(text(), j.get<bool>() ? "true" : "false");
    } else if (j.is_string()) {
        EXPECT_EQ(text(), XmlEscapeText(j.get<std::string>()));
    } else if (j.is_null()) {
        EXPECT_EQ(text(), "null");
    } else if (j.is_array()) {
        ASSERT_EQ(x.children.size(), j.size());
        for (size_t k = 0; k < j.size(); ++k) {
            EXPECT_EQ(x.children[k].name, "value" + std::to_string(k + 1));
            CompareValue(j[k], x.children[k], path + "[" + std::to_string(k) + "]");
        }
    } else if (j.contains("$number")) {
        EXPECT_EQ(text(), KeyframeNumberText(JsonNumber(j)));
    } else if (j.contains("$undefined")) {
        EXPECT_EQ(text(), "undefined");
    } else if (j.contains("$unsupported")) {
        EXPECT_EQ(text(), "unsupported");
    } else if (j.contains("$reference")) {
        EXPECT_EQ(text(), std::to_string(j.at("$reference").get<int>()));
    } else if (j.contains("$date")) {
        const Json& date = j.at("$date");
        double ms;
        int zone;
        if (date.is_string()) {
            // YYYY-MM-DDThh:mm:ss.sss+hh:mm back to milliseconds and the zone's bias.
            const std::string iso = date;
            ASSERT_EQ(iso.size(), 29u) << iso;
            const int64_t days = DaysFromCivil(std::stoll(iso.substr(0, 4)), std::stoul(iso.substr(5, 2)),
                                               std::stoul(iso.substr(8, 2)));
            ms = static_cast<double>(days * 86400000 + std::stoll(iso.substr(11, 2)) * 3600000 +
                                     std::stoll(iso.substr(14, 2)) * 60000 +
                                     std::stoll(iso.substr(17, 2)) * 1000 + std::stoll(iso.substr(20, 3)));
            const int offset = std::stoi(iso.substr(24, 2)) * 60 + std::stoi(iso.substr(27, 2));
            zone = iso[23] == '-' ? offset : -offset;
        } else {
            ms = JsonNumber(date.at("ms"));
            zone = date.at("zone");
        }
        EXPECT_EQ(text(), XmlEscapeText(AmfDateText(ms) + " " + ZoneToText(static_cast<int16_t>(zone))));
    } else if (j.contains("$xml")) {
        ASSERT_EQ(x.children.size(), 1u);
        EXPECT_EQ(x.children[0].name, "xml");
        EXPECT_EQ(x.children[0].text, XmlCDataText(j.at("$xml").get<std::string>()));
    } else if (j.contains("$class")) {
        ASSERT_EQ(x.children.size(), 1u);
        const std::string element = XmlElementName(j.at("$class").get<std::string>());
        EXPECT_EQ(x.children[0].name, element.empty() ? "unspecified" : element);
        CompareMembers(j, x.children[0].children, path);
    } else {
        CompareMembers(j, x.children, path);
    }
}

// Every value of a JSON document compared with the XML dump of the same file.
void ExpectJsonMatchesXmlDump(const Json& json, const std::string& xml, bool wholeDump) {
    const std::vector<DumpNode> nodes = ParseDump(xml);
    if (wholeDump) {
        CompareMembers(json, nodes, "");
        return;
    }
    // A report: each of its entries against the dump's entry of that name.
    for (const auto& [key, value] : json.items()) {
        // One direction only: the dump may hold entries that the report does not have. The key is
        // compared with the element name as it is, without XmlElementName.
        const auto node =
            std::find_if(nodes.begin(), nodes.end(), [&](const DumpNode& n) { return n.name == key; });
        ASSERT_NE(node, nodes.end()) << key;
        CompareValue(value, *node, key);
    }
}

class GnuJsonTest : public GnuProgramTest {
  protected:
    void SetUp() override {
        GnuProgramTest::SetUp();
        dir.Write("rich.flv", RichMetadataFile().bytes.str());
        // The program's dates follow the user's locale; so do the texts compared with them here.
        FormatSettings::SetCurrent(FormatSettings::FromUserLocale());
    }
    // The settings belong to the whole process, so they are put back to the defaults or later
    // tests would format dates by the user's locale.
    void TearDown() override { FormatSettings::SetCurrent(FormatSettings{}); }
    void ExpectJq(const std::string& file) {
        // Without jq on the machine this passes silently. The document is still parsed by the JSON
        // library in the tests themselves.
        if (!HaveJq()) return;
        EXPECT_EQ(std::system(("jq -e . '" + dir.Path(file) + "' >/dev/null").c_str()), 0) << file;
    }
    static bool HaveJq() { return std::system("command -v jq >/dev/null 2>&1") == 0; }
};

TEST_F(GnuJsonTest, DumpInJsonHasEveryValueOfTheXmlDump) {
    // The injected copy adds metadata that the program wrote to the foreign metadata of rich.flv;
    // in.flv is the case without any.
    ASSERT_EQ(Run({"-q", "-k", "-l", "-e", "note", "rich.flv", "-o", "injected.flv"}).exitCode, 0);
    for (const char* file : {"rich.flv", "injected.flv", "in.flv"}) {
        SCOPED_TRACE(file);
        const ProgramRun json = Run({"--dump=json", file});
        const ProgramRun xml = Run({"--dump", file});
        ASSERT_EQ(json.exitCode, 0) << json.err;
        ASSERT_EQ(xml.exitCode, 0) << xml.err;
        dir.Write("dump.json", json.out);
        ExpectJq("dump.json");
        ExpectJsonMatchesXmlDump(Json::parse(json.out), xml.out, true);
        // --dump -o writes the same document into a file.
        ASSERT_EQ(Run({"-q", "--dump", "json", "-o", "file.json", file}).exitCode, 0);
        EXPECT_EQ(ReadWholeFile(dir.Path("file.json")), json.out);
    }
}

// Dumps of several files to standard output: JSON lines, each the one file's document, in the
// order of the FILEs (blanks, quotes and backslashes inside strings kept); XML only into -o DIR.
TEST_F(GnuJsonTest, DumpOfSeveralFilesIsOneJsonObjectPerLine) {
    const std::string text = "two  blanks, \"quotes\", a \\ and a\nline feed";
    ASSERT_EQ(Run({"-q", "-k", "-e", text, "rich.flv", "-o", "injected.flv"}).exitCode, 0);
    const std::vector<std::string> files = {"injected.flv", "rich.flv", "in.flv"};
    std::vector<std::string> args = {"--dump=json"};
    args.insert(args.end(), files.begin(), files.end());
    const ProgramRun lines = Run(args);
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    std::istringstream stream(lines.out);
    std::string line;
    size_t count = 0;
    while (std::getline(stream, line)) {
        ASSERT_LT(count, files.size());
        SCOPED_TRACE(files[count]);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
        EXPECT_EQ(Json::parse(line), Json::parse(Run({"--dump=json", files[count]}).out));
        ++count;
    }
    EXPECT_EQ(count, files.size());
    EXPECT_EQ(Json::parse(lines.out.substr(0, lines.out.find('\n'))).at("xtradata"), text);
    // A directory may hold several files: lines too, whatever it holds.
    const std::string directory = Run({"--dump=json", "dir"}).out;
    const size_t end = directory.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(directory, directory.substr(0, end + 1) + directory.substr(0, end + 1));  // a.flv, b.flv
    EXPECT_EQ(Json::parse(directory.substr(0, end)), Json::parse(Run({"--dump=json", "dir/a.flv"}).out));

    const ProgramRun xml = Run({"--dump", "in.flv", "rich.flv"});
    EXPECT_EQ(xml.out, "");
    EXPECT_EQ(xml.err,
              "zavrin: --dump of several files writes XML only into -o DIR (one document per file); "
              "--dump=json writes one object per line\n" +
                  kTry);
    EXPECT_EQ(xml.exitCode, 2);
    EXPECT_EQ(Run({"--dump", "-o", "-", "dir"}).exitCode, 2);
}

TEST_F(GnuJsonTest, JsonReportHasTheValuesOfTheXmlDumpOfTheOutput) {
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"-x", "json"}, {"-kx", "json"}, {"--report=json", "-k", "-e", "caf\xC3\xA9 <&>"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        // The text of the third set has a letter of two bytes in UTF-8 and the characters <, & and
        // >, so the XML side has to escape what the JSON side leaves as it is.
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-q", "rich.flv", "-o", "out.flv"});
        ASSERT_EQ(Run(args).exitCode, 0);
        ExpectJq("out.json");
        const Json report = Json::parse(ReadWholeFile(dir.Path("out.json")));
        EXPECT_TRUE(report.contains("filesize"));
        // True for the two sets that contain -k: the second begins with "-kx" and the third is the
        // one with more than two words. A report made without -k must have no keyframes.
        EXPECT_EQ(report.contains("keyframes"), options.size() > 2 || options[0] == "-kx");
        ExpectJsonMatchesXmlDump(report, Run({"--dump", "out.flv"}).out, false);
    }
}

// Numbers and texts of the JSON and of the check never follow the locale (the XML dump does).
TEST_F(GnuJsonTest, JsonDoesNotDependOnTheLocale) {
    ZAVRIN_LINUX_ONLY("a shell and localedef");
    if (!fs::exists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "no locale sources";
    const std::string command = "localedef -i de_DE -f UTF-8 " + dir.Path("de_DE.UTF-8") + " >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    if (!fs::exists(dir.Path("de_DE.UTF-8/LC_NUMERIC"))) GTEST_SKIP() << "localedef failed";
    const std::string german = "LOCPATH='" + dir.Path("") + "' LC_ALL=de_DE.UTF-8";
    const ProgramRun json = Shell(zavrin + " --dump=json rich.flv");
    const ProgramRun germanJson = Shell(zavrin + " --dump=json rich.flv", german);
    EXPECT_EQ(germanJson.out, json.out);
    EXPECT_NE(Shell(zavrin + " --dump rich.flv", german).out, Shell(zavrin + " --dump rich.flv").out);
    const ProgramRun check = Shell(zavrin + " --check=strict rich.flv", german);
    EXPECT_EQ(check.out, "rich.flv: lasttimestamp: stored 0.5, file 0.12\n");
    EXPECT_EQ(check.out, Shell(zavrin + " --check=strict rich.flv").out);
}

// ---- Pipes ---------------------------------------------------------------------------------------

TEST_F(GnuProgramTest, StandardInputToStandardOutputEqualsFileToFile) {
    ZAVRIN_LINUX_ONLY("a shell pipeline");
    fs::create_directory(dir.Path("tmp"));
    const std::string tmp = "TMPDIR='" + dir.Path("tmp") + "'";
    ProgramRun run = Shell("cat in.flv | " + zavrin + " -k - -o - >piped.flv", tmp);
    // Shell() sends the program's standard output to its own file: here the FLV went to piped.flv.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(Run({"-k", "in.flv", "-o", "direct.flv"}).exitCode, 0);
    const std::string direct = ReadWholeFile(dir.Path("direct.flv"));
    EXPECT_EQ(WithoutMetadataDate(ReadWholeFile(dir.Path("piped.flv"))), WithoutMetadataDate(direct));
    // Without -o, standard input goes to standard output; a redirected file is standard input too.
    run = Shell(zavrin + " -k - <in.flv >redirected.flv", tmp);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(WithoutMetadataDate(ReadWholeFile(dir.Path("redirected.flv"))), WithoutMetadataDate(direct));
    // The whole keyframe index and the exact size came through the pipe.
    EXPECT_EQ(Run({"--check", "piped.flv"}).out, "piped.flv: OK\n");
    // Dump and check read standard input too.
    EXPECT_EQ(Shell("cat direct.flv | " + zavrin + " --dump=json -", tmp).out,
              Run({"--dump=json", "direct.flv"}).out);
    EXPECT_EQ(Shell("cat direct.flv | " + zavrin + " --check -", tmp).out, "-: OK\n");
    // A failure says so on standard error and writes nothing to standard output.
    run = Shell("cat text.flv | " + zavrin + " -k - -o -", tmp);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zavrin: -: Not a FLV file.\n");
    run = Shell(zavrin + " -k -x - -o - </dev/null", tmp);
    EXPECT_EQ(
        run.err,
        "zavrin: warning: -x has no effect when the output is standard output\nzavrin: -: Empty file\n");
    EXPECT_EQ(run.exitCode, 1);
    // No temporary is left in $TMPDIR, whichever way the runs ended.
    EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));
}

// While the program waits for standard input, its spool has no name that could be left behind;
// a signal ends it with nothing left.
TEST_F(GnuProgramTest, SpoolOfStandardInputHasNoNameWhileItIsRead) {
    ZAVRIN_LINUX_ONLY("a shell pipeline");
    fs::create_directory(dir.Path("tmp"));
    const std::string script =
        "cd '" + dir.Path("") + "' || exit 1\n(sleep 0.6; cat in.flv; sleep 0.4) | TMPDIR='" +
        dir.Path("tmp") + "' " + zavrin + " -k - -o - >piped.flv & pid=$!; sleep 0.3; " +
        "ls -A tmp >listing; wait $pid; echo $? >code\n";
    ASSERT_EQ(std::system(("bash '" + dir.Write("spool.sh", script) + "'").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(dir.Path("listing")), "");
    EXPECT_EQ(ReadWholeFile(dir.Path("code")), "0\n");
    EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));

    // Ended by SIGTERM while it waits: $! is the program, the last command of the pipeline.
    const std::string killed =
        "cd '" + dir.Path("") + "' || exit 1\n(sleep 1.5) | TMPDIR='" + dir.Path("tmp") + "' " + zavrin +
        " -k - -o - >none.flv & pid=$!; sleep 0.5; kill -TERM $pid; wait $pid; " + "echo $? >code\n";
    [[maybe_unused]] const int ignored =
        std::system(("bash '" + dir.Write("killed.sh", killed) + "'").c_str());
    EXPECT_EQ(ReadWholeFile(dir.Path("code")), "143\n");  // 128 + SIGTERM
    EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));
}

TEST_F(GnuProgramTest, StandardOutputThatIsATerminalIsRefused) {
    ZAVRIN_LINUX_ONLY("a pseudo-terminal (script)");
    if (!fs::exists("/dev/ptmx") || std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP();
    const ProgramRun run = Shell("script -qec '" + zavrin + " -k in.flv -o -' /dev/null");
    EXPECT_NE(run.out.find("standard output is a terminal"), std::string::npos) << run.out;
    EXPECT_FALSE(Rewritten("in.flv"));
}

TEST_F(GnuProgramTest, StandardInputBesideOtherFilesNeedsAnOutputDirectory) {
    ZAVRIN_LINUX_ONLY("a shell pipeline");
    const std::string size = std::to_string(fs::file_size(dir.Path("in.flv"))) + "\n";
    // Its FLV and the other files' result lines would share standard output: refused before
    // anything is read, standard input included (what the program left is read by wc).
    for (const char* files : {"dir/a.flv -", "- dir/a.flv", "- dir"}) {
        SCOPED_TRACE(files);
        const ProgramRun run =
            Shell("{ " + zavrin + " -k " + std::string(files) + "; echo \"exit $?\"; wc -c; } <in.flv");
        EXPECT_EQ(run.out, "exit 2\n" + size);
        EXPECT_EQ(run.err,
                  "zavrin: - (standard input) among other FILEs needs -o DIR to write its FLV into\n" + kTry);
        EXPECT_FALSE(Rewritten("dir/a.flv"));
    }
    // Any other usage error reads none of it either.
    EXPECT_EQ(Shell("{ " + zavrin + " -k - in.flv -o nowhere.flv; echo \"exit $?\"; wc -c; } <in.flv").out,
              "exit 2\n" + size);
    const ProgramRun run = Shell("cat in.flv | " + zavrin + " -k dir/a.flv - -o out");
    EXPECT_EQ(run.out, "dir/a.flv -> out/a.flv\n- -> out/stdin.flv\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(Rewritten("out/stdin.flv"));
}

// An output that is one of the inputs fails that input before it is read, as cat refuses to
// append a file to itself; a file rewritten in place is no such case.
TEST_F(GnuProgramTest, OutputThatIsAnotherInputIsRefused) {
    ZAVRIN_LINUX_ONLY("shell redirections");
    const std::string in = ReadWholeFile(dir.Path("in.flv"));
    ProgramRun run = Shell(zavrin + " -k in.flv -o - >>in.flv");
    EXPECT_EQ(run.err, "zavrin: in.flv: standard output is this input file\n");
    EXPECT_EQ(run.exitCode, 1);
    run = Shell(zavrin + " -k - -o - <in.flv >>in.flv");
    EXPECT_EQ(run.err, "zavrin: -: standard output is this input file\n");
    EXPECT_EQ(ReadWholeFile(dir.Path("in.flv")), in);
    // With several inputs only the one that is standard output fails, in every mode.
    run = Shell(zavrin + " --check dir/a.flv in.flv >>in.flv");
    EXPECT_EQ(run.err, "zavrin: in.flv: standard output is this input file\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ReadWholeFile(dir.Path("in.flv")), in + "dir/a.flv: OK\n");

    // A named output that another file of the run reads.
    fs::copy_file(dir.Path("in.flv"), dir.Path("dir/sub/a.flv"));
    run = Run({"-k", "dir/a.flv", "dir/sub/a.flv", "-o", "dir/sub"});
    EXPECT_EQ(run.out, "dir/sub/a.flv -> dir/sub/a.flv\n");
    EXPECT_EQ(run.err, "zavrin: dir/a.flv: dir/sub/a.flv is an input of this run (dir/sub/a.flv)\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(Rewritten("dir/a.flv"));
}

// Standard input that does not begin with an FLV header is refused with the loader's words after
// its first 9 bytes: the rest is never read, let alone spooled (wc reads what is left).
TEST_F(GnuProgramTest, StandardInputIsRefusedAfterAHeaderThatIsNoFlv) {
    ZAVRIN_LINUX_ONLY("a shell pipeline");
    fs::create_directory(dir.Path("tmp"));
    const std::string tmp = "TMPDIR='" + dir.Path("tmp") + "'";
    const std::string junk(100000, 'y');
    const std::pair<std::string, std::string> cases[] = {
        {std::string("yyyyyyyyy"), "Not a FLV file."},
        {std::string("FLV\x02\x05\0\0\0\x09", 9), "FLV Version > 1"},
        {std::string("FLV\x01\x05\0\0\0\x05", 9), "Invalid data offset in header!"},
    };
    for (const auto& [header, cause] : cases) {
        SCOPED_TRACE(cause);
        dir.Write("notflv", header + junk);
        const ProgramRun run =
            Shell("{ " + zavrin + " -k - -o y.flv; echo \"exit $?\"; wc -c; } <notflv", tmp);
        EXPECT_EQ(run.out, "exit 1\n" + std::to_string(junk.size()) + "\n");
        EXPECT_EQ(run.err, "zavrin: -: " + cause + "\n");
        EXPECT_FALSE(Exists("y.flv"));
    }
    EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));
    // A header that comes through the pipe in pieces is still read whole.
    ProgramRun run =
        Shell("(printf FLV; sleep 0.2; tail -c +4 in.flv) | " + zavrin + " -k - -o - >split.flv", tmp);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(Run({"-k", "in.flv", "-o", "direct.flv"}).exitCode, 0);
    EXPECT_EQ(WithoutMetadataDate(ReadWholeFile(dir.Path("split.flv"))),
              WithoutMetadataDate(ReadWholeFile(dir.Path("direct.flv"))));
}

// Root reads every directory: then the program runs as an unprivileged user who owns the files,
// from a copy of it in the scratch directory (the build tree may be where that user cannot go).
TEST_F(GnuProgramTest, UnreadableSubdirectoryFailsAloneUnderRecursive) {
    ZAVRIN_LINUX_ONLY("permission bits that deny reading");
    for (const char* name : {"dir/locked/d.flv", "dir/unsearchable/e.flv"}) {
        fs::create_directories(fs::path(dir.Path(name)).parent_path());
        CopySample(dir.Path(name));
    }
    RunSettings settings = InDirectory(dir.Path(""));
#ifndef _WIN32
    if (geteuid() == 0) {
        settings.runAs = 65534;
        settings.program = dir.Path("zavrin");
        fs::copy_file(ZAVRIN_BINARY, settings.program);
        fs::permissions(dir.Path(""), fs::perms(0755));
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path("")))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
#endif
    fs::permissions(dir.Path("dir/locked"), fs::perms::none);
    fs::permissions(dir.Path("dir/unsearchable"), fs::perms(0644));  // listed, its entries unseen
    ProgramRun run = RunZavrin({"-k", "-r", "dir", "-o", "out"}, settings);
    EXPECT_EQ(run.out, "dir/a.flv -> out/a.flv\ndir/b.flv -> out/b.flv\ndir/sub/c.flv -> out/sub/c.flv\n");
    EXPECT_EQ(run.err,
              "zavrin: dir/locked: Permission denied\nzavrin: dir/unsearchable: Permission denied\n");
    EXPECT_EQ(run.exitCode, 1);
    // --fail-fast stops at the directory as at any failed file.
    run = RunZavrin({"-k", "-r", "-j", "1", "--fail-fast", "dir"}, settings);
    EXPECT_EQ(run.out, "dir/a.flv -> dir/a.flv\ndir/b.flv -> dir/b.flv\n");
    EXPECT_EQ(run.err, "zavrin: dir/locked: Permission denied\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(Rewritten("dir/sub/c.flv"));
    fs::permissions(dir.Path("dir/locked"), fs::perms(0755));
    fs::permissions(dir.Path("dir/unsearchable"), fs::perms(0755));
}

// A file too short for an FLV header: the GNU interface says so in words, the legacy one keeps
// its code.
TEST_F(GnuProgramTest, TooShortFileIsSaidInWordsWhereTheLegacyInterfaceGivesItsCode) {
    dir.Write("one.flv", "F");
    for (const std::string mode : {"-k", "--check", "--dump"}) {
        const ProgramRun run = Run({mode, "one.flv"});
        EXPECT_EQ(run.err, "zavrin: one.flv: the file is too short to be an FLV file\n") << mode;
        EXPECT_EQ(run.exitCode, 1) << mode;
    }
    const ProgramRun legacy = Run({"one.flv", "out.flv"});
    EXPECT_EQ(legacy.out, kBanner + "An error occured.\n");
    EXPECT_EQ(legacy.err, "zavrin: one.flv: Error 1009\n");
}

// A directory operand that yields no FLV file fails in words, in its place among the files.
TEST_F(GnuProgramTest, DirectoryWithoutFlvFilesFailsAndOutputDirectoryIsNotDescended) {
    const std::string noFlv = "no .flv files (subdirectories need -r)\n";
    for (const std::string mode : {"-k", "--check", "--dump=json"}) {
        SCOPED_TRACE(mode);
        Reset();
        fs::create_directories(dir.Path("tree/sub"));
        CopySample(dir.Path("tree/sub/a.flv"));
        dir.Write("tree/notes.txt", "not a video");
        std::vector<std::string> args = {mode, "tree", "out", "in.flv"};
        if (mode != "--check") args.insert(args.end(), {"-o", "out"});
        ProgramRun run = Run(args);
        EXPECT_EQ(run.err, "zavrin: tree: " + noFlv + "zavrin: out: " + noFlv);
        EXPECT_EQ(run.exitCode, 1);
        fs::create_directories(dir.Path("bare/deep"));
        dir.Write("bare/deep/notes.txt", "not a video");
        run = Run({"-q", mode, "-r", "bare"});
        EXPECT_EQ(run.err, "zavrin: bare: no .flv files\n");
        EXPECT_EQ(run.exitCode, 1);
    }
    // An output directory inside the tree is passed by, and said so once, so that a second run
    // does not process the outputs of the first again.
    fs::create_directories(dir.Path("tree/fixed/deeper"));
    for (int runs = 0; runs < 2; ++runs) {
        const ProgramRun run = Run({"-k", "-r", "tree", "-o", "tree/fixed"});
        EXPECT_EQ(run.out, "tree/sub/a.flv -> tree/fixed/sub/a.flv\n");
        EXPECT_EQ(run.err, "zavrin: warning: -r does not descend into the output directory tree/fixed\n");
        EXPECT_EQ(run.exitCode, 0);
    }
    EXPECT_FALSE(Exists("tree/fixed/fixed"));
    // Check mode writes nothing, so there the directory is only one more to read.
    EXPECT_EQ(Run({"--check", "-q", "-r", "tree/fixed"}).exitCode, 0);
}

TEST_F(GnuProgramTest, MinAgeSkipsFilesModifiedTooRecently) {
    const auto age = [&] {
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(dir.Path("in.flv"), now - std::chrono::seconds(100));
        fs::last_write_time(dir.Path("dir/a.flv"), now - std::chrono::hours(2));
        fs::last_write_time(dir.Path("dir/b.flv"), now + std::chrono::hours(1));  // a server's clock ahead
        fs::last_write_time(dir.Path("dir/sub/c.flv"), now - std::chrono::hours(2));
    };
    const std::regex skipped(
        "zavrin: in\\.flv: skipped, modified 10[0-9] s ago \\(--min-age 3600\\)\n"
        "zavrin: dir/b\\.flv: skipped, modified 3[56][0-9][0-9] s in the future \\(--min-age 3600\\)\n");
    // In the driver and in workers; the files found in directories too.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Reset();
        age();
        const ProgramRun run =
            Run({"-k", "-r", "-j", jobs, "--min-age", "3600", "in.flv", "dir", "-o", "out"});
        EXPECT_EQ(run.out, "dir/a.flv -> out/a.flv\ndir/sub/c.flv -> out/sub/c.flv\n");
        EXPECT_TRUE(std::regex_match(run.err, skipped)) << run.err;
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_FALSE(Exists("out/in.flv") || Exists("out/b.flv"));
    }
    // -q leaves out the line, and a skipped file is no disagreement.
    const ProgramRun quiet = Run({"-q", "--min-age", "3600", "--check", "in.flv"});
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(quiet.exitCode, 0);
    // Standard input has no age: it is never skipped.
#ifndef _WIN32
    EXPECT_EQ(Shell("cat in.flv | " + zavrin + " --min-age 999999 --check -").out,
              "-: onMetaData: missing\n");
#endif
}

// ---- Many files at once --------------------------------------------------------------------------

TEST_F(GnuProgramTest, FourJobsOnADirectoryEqualOneJob) {
    // Twenty files of the test data, several of each, and one that fails in the middle.
    fs::create_directories(dir.Path("many"));
    int n = 0;
    for (const auto& entry : fs::directory_iterator(ZAVRIN_TEST_DATA)) {
        if (entry.path().extension() != ".flv") continue;
        for (int copy = 0; copy < 2; ++copy)
            fs::copy_file(entry.path(),
                          dir.Path("many/" + std::to_string(n++) + "_" + entry.path().filename().string()));
    }
    dir.Write("many/5_broken.flv", "this is no FLV file");
    fs::create_directories(dir.Path("one"));
    fs::create_directories(dir.Path("four"));
    const ProgramRun one = Run({"-k", "-l", "-x", "-j", "1", "many", "-o", "one"});
    const ProgramRun four = Run({"-k", "-l", "-x", "-j", "4", "many", "-o", "four"});
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(four.exitCode, 1);
    EXPECT_EQ(one.err, "zavrin: many/5_broken.flv: Not a FLV file.\n");
    EXPECT_EQ(four.err, one.err);
    std::string lines = four.out;
    for (size_t at; (at = lines.find("-> four/")) != std::string::npos;) lines.replace(at, 8, "-> one/");
    for (size_t at; (at = lines.find(", four/")) != std::string::npos;) lines.replace(at, 7, ", one/");
    EXPECT_EQ(lines, one.out);
    size_t files = 0;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.Path("one"))) {
        const std::string name = entry.path().filename().string();
        const std::string a = ReadWholeFile(entry.path().string());
        const std::string b = ReadWholeFile(dir.Path("four/" + name));
        if (entry.path().extension() == ".flv") {
            EXPECT_EQ(WithoutMetadataDate(a), WithoutMetadataDate(b)) << name;
            written.push_back(name);
        } else {
            EXPECT_EQ(WithoutDateLine(a), WithoutDateLine(b)) << name;
        }
        ++files;
    }
    EXPECT_EQ(files, 2u * static_cast<size_t>(n));  // every input gave an FLV file and a report
    // Dumps come in input order too.
    std::sort(written.begin(), written.end());
    ASSERT_GE(written.size(), 2u);
    const std::vector<std::string> dumped = {"one/" + written[1], "four/" + written[0], "in.flv",
                                             "one/" + written[0]};
    std::vector<std::string> args = {"--dump=json", "-j", "4"};
    args.insert(args.end(), dumped.begin(), dumped.end());
    const std::string parallel = Run(args).out;
    args[2] = "1";
    EXPECT_EQ(parallel, Run(args).out);
    // --fail-fast starts nothing after the failure (one job at a time: the files before it in byte
    // order are rewritten, those after it are not).
    const ProgramRun fast = Run({"-q", "--fail-fast", "-j", "1", "many"});
    EXPECT_EQ(fast.exitCode, 1);
    EXPECT_EQ(fast.err, "zavrin: many/5_broken.flv: Not a FLV file.\n");
    std::vector<std::string> inputs;
    for (const auto& entry : fs::directory_iterator(dir.Path("many")))
        inputs.push_back(entry.path().filename().string());
    std::sort(inputs.begin(), inputs.end());
    bool before = true;
    for (const std::string& name : inputs) {
        if (name == "5_broken.flv") {
            before = false;
            continue;
        }
        EXPECT_EQ(Rewritten("many/" + name), before) << name;
    }
}

// ---- The legacy interface's warnings ---------------------------------------------------------------

TEST_F(GnuProgramTest, LegacyNamesThatLookLikeGnuOptionsAreNamed) {
    // The first argument has no dash, so the legacy interface takes the line and "-k" is the name
    // of the output file.
    const ProgramRun run = Run({"in.flv", "-k"});
    EXPECT_EQ(run.out, kBanner + "Completed.\n");  // as before: -k is the output file
    EXPECT_EQ(run.err,
              "zavrin: warning: -k: no such file, taken as a name\n"
              "zavrin: warning: options of the GNU interface come first: zavrin -k in.flv\n");
    EXPECT_TRUE(Exists("-k"));
    // Silent stays silent on both streams; a name that exists is no warning.
    const ProgramRun silent = Run({"in.flv", "-k", "/s"});
    EXPECT_EQ(silent.out, "0\n");
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(Run({"in.flv", "-k"}).err, "");
    const ProgramRun dump = Run({"in.flv", "out.flv", "/v", "/x"});
    EXPECT_EQ(dump.out, kBanner + "Completed.\n");
    EXPECT_EQ(dump.err,
              "zavrin: warning: /x has no effect with /v\n"
              "zavrin: warning: out.flv: an output name has no effect with /v (the XML file goes beside the "
              "input)\n");
}

}  // namespace
}  // namespace zavrin::test
