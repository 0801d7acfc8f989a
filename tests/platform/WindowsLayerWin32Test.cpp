// The Windows layer as a user meets it: the share mode that stands in for the lease, reparse
// points where the tool would put a name of its own, the console's Ctrl+C and Ctrl+Break during a
// save, the user's locale read with GetLocaleInfoEx, names beyond ASCII and beyond MAX_PATH, the
// expected files of the pipeline written by zavrin.exe, binary standard streams, and -j against
// one job at a time. Built for Windows only.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliTestSupport.h"
#include "core/Platform.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"
#include "engine/RichMetadata.h"
#include "support/FlvWalk.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

// The UTF-8 names the program takes, as the file system's wide names.
fs::path WidePathOf(const std::string& utf8) { return fs::path(WideText(utf8)); }

std::string NarrowOf(const wchar_t* text) {
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), wcslen(text)));
}

std::string ReadByWideName(const std::string& utf8) {
    std::ifstream in(WidePathOf(utf8), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteByWideName(const std::string& utf8, const std::string& bytes) {
    std::ofstream(WidePathOf(utf8), std::ios::binary) << bytes;
}

// The names in a directory, by the system's own listing (which takes \\?\ names too).
std::set<std::string> NamesIn(const std::string& directory) {
    std::set<std::string> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((WideText(directory) + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = NarrowOf(entry.cFileName);
        if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

std::string ClipBytes() { return AudioVideo(TagList()).bytes.str(); }

// A handle of this process on the file, open for writing as a recorder has it: it shares reading
// and writing, so that it does not itself stand in the way of a reader.
class OpenForWriting {
  public:
    explicit OpenForWriting(const std::string& path)
        : m_handle(CreateFileW(WideText(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenForWriting() {
        if (Open()) CloseHandle(m_handle);
    }
    OpenForWriting(const OpenForWriting&) = delete;
    OpenForWriting& operator=(const OpenForWriting&) = delete;
    bool Open() const { return m_handle != INVALID_HANDLE_VALUE; }

  private:
    HANDLE m_handle;
};

// A scratch directory per test (the format settings and the hooks are put back around every
// test by the runner).
class WindowsLayerTest : public ::testing::Test {
  protected:
    ScratchDir dir;
};

class WindowsSharing : public WindowsLayerTest {};

// Another program that has the input open for writing keeps it: an in-place run is refused with
// nothing written, by the engine and by the program (another process than the writer), while a
// run that writes another file reads the input as it is.
TEST_F(WindowsSharing, FileOpenForWritingIsNotReplaced) {
    const std::string in = dir.Write("in.flv", ClipBytes());
    const OpenForWriting writer(in);
    ASSERT_TRUE(writer.Open()) << GetLastError();

    const RunResult inPlace = InjectMetaData(in, in, {.report = true});
    EXPECT_FALSE(inPlace);
    EXPECT_EQ(inPlace.cause, "File is being written: " + in);
    EXPECT_EQ(ReadWholeFile(in), ClipBytes());
    EXPECT_EQ(dir.Names(), std::set<std::string>{"in.flv"});

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-k", "in.flv"}, std::vector<std::string>{"in.flv", "/k"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProgramRun run = RunZavrin(args, InDirectory(dir.Path("")));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("File is being written: "), std::string::npos) << run.err;
        EXPECT_EQ(ReadWholeFile(in), ClipBytes());
        EXPECT_EQ(dir.Names(), std::set<std::string>{"in.flv"});
    }

    ASSERT_TRUE(InjectMetaData(in, dir.Path("out.flv")));
    EXPECT_TRUE(WalkFlv(ReadWholeFile(dir.Path("out.flv"))).complete);
}

// While an in-place run holds its input, nobody can open the file for writing; once the run is
// over, anyone can again.
TEST_F(WindowsSharing, NobodyOpensTheInputForWritingDuringAnInPlaceRun) {
    const std::string in = dir.Write("in.flv", ClipBytes());
    bool refused = false;
    DWORD error = 0;
    SetBeforeCommitHook([&] {
        const OpenForWriting writer(in);
        refused = !writer.Open();
        error = GetLastError();
    });
    const RunResult run = InjectMetaData(in, in);
    SetBeforeCommitHook(nullptr);
    ASSERT_TRUE(run) << run.cause;
    EXPECT_TRUE(refused);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(OpenForWriting(in).Open());
    EXPECT_NE(ReadWholeFile(in).find("metadatacreator"), std::string::npos);
}

// ---- Reparse points --------------------------------------------------------------------------

// A junction at name leading to target (a directory), made as the system's own tools make one.
bool MakeJunction(const std::string& name, const std::string& target) {
    if (!CreateDirectoryW(WideText(name).c_str(), nullptr)) return false;
    const HANDLE handle = CreateFileW(WideText(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::wstring substitute = L"\\??\\" + WideText(target);
    std::replace(substitute.begin(), substitute.end(), L'/', L'\\');
    const std::wstring print = WideText(target);
    // REPARSE_DATA_BUFFER's mount-point form: the header, four offsets and lengths, both names.
    const size_t namesBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(8 + 8 + namesBytes);
    auto put16 = [&](size_t at, size_t value) {
        buffer[at] = static_cast<BYTE>(value);
        buffer[at + 1] = static_cast<BYTE>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, 8 + namesBytes);                                     // ReparseDataLength
    put16(8, 0);                                                  // SubstituteNameOffset
    put16(10, substitute.size() * sizeof(wchar_t));               // SubstituteNameLength
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));         // PrintNameOffset
    put16(14, print.size() * sizeof(wchar_t));                    // PrintNameLength
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!made) RemoveDirectoryW(WideText(name).c_str());
    return made;
}

bool MakeFileSymbolicLink(const std::string& name, const std::string& target) {
    return CreateSymbolicLinkW(WideText(name).c_str(), WideText(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
}

bool IsReparsePoint(const std::string& name) {
    const DWORD attributes = GetFileAttributesW(WideText(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

class WindowsReparsePoints : public WindowsLayerTest {};

// A junction or a symbolic link where the tool puts a name of its own (the report beside the
// output, the dump beside the input, an output a directory run derives) is refused: the run
// fails, the reparse point and what it leads to are left as they are, nothing is left behind. A
// name the user typed is followed.
TEST_F(WindowsReparsePoints, DerivedNamesAreNeverFollowed) {
    const std::string victim = dir.Write("victim.txt", "keep me\n");
    fs::create_directory(dir.Path("elsewhere"));
    const std::string in = dir.Write("in.flv", ClipBytes());
    if (!MakeJunction(dir.Path("out.xml"), dir.Path("elsewhere")) || !IsReparsePoint(dir.Path("out.xml")))
        GTEST_SKIP() << "no junction can be made here (Wine 8 makes none), error " << GetLastError();
    EXPECT_FALSE(InjectMetaData(in, dir.Path("out.flv"), {.report = true}));
    EXPECT_FALSE(fs::exists(dir.Path("out.flv")));
    EXPECT_TRUE(IsReparsePoint(dir.Path("out.xml")));

    ASSERT_TRUE(MakeJunction(dir.Path("in.xml"), dir.Path("elsewhere")));
    EXPECT_FALSE(DumpMetaData(in, dir.Path("in.xml")));
    EXPECT_TRUE(IsReparsePoint(dir.Path("in.xml")));

    ASSERT_TRUE(MakeJunction(dir.Path("derived.flv"), dir.Path("elsewhere")));
    EXPECT_FALSE(InjectMetaData(in, dir.Path("derived.flv"), {.outputDerived = true}));
    EXPECT_TRUE(IsReparsePoint(dir.Path("derived.flv")));

    EXPECT_TRUE(fs::is_empty(dir.Path("elsewhere")));
    EXPECT_EQ(ReadWholeFile(in), ClipBytes());
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"derived.flv", "elsewhere", "in.flv", "in.xml", "out.xml",
                                                  "victim.txt"}));

    // Symbolic links to files, where the system makes them: refused as the report's name, followed
    // as an output name the user typed.
    if (!MakeFileSymbolicLink(dir.Path("link.xml"), victim) || !IsReparsePoint(dir.Path("link.xml")))
        return;
    EXPECT_FALSE(InjectMetaData(in, dir.Path("link.flv"), {.report = true}));
    EXPECT_FALSE(fs::exists(dir.Path("link.flv")));
    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
    ASSERT_TRUE(MakeFileSymbolicLink(dir.Path("typed.flv"), dir.Path("target.flv")));
    EXPECT_TRUE(InjectMetaData(in, dir.Path("typed.flv")));
    EXPECT_TRUE(IsReparsePoint(dir.Path("typed.flv")));
    EXPECT_TRUE(WalkFlv(ReadWholeFile(dir.Path("target.flv"))).complete);
}

// ---- The console ------------------------------------------------------------------------------

// Runs in a death test's own process: a save whose temporary is complete, then the console event
// on a console of the process's own. The process must end in the handler: exit status 42 says
// it did not, 43 that the system could not send the event.
constexpr int kNotEnded = 42, kNotSent = 43;
[[noreturn]] void SaveInterruptedBy(DWORD event, const std::string& target) {
    FreeConsole();
    AllocConsole();
    // A process may start with Ctrl+C ignored (one of a new process group); the program's is not.
    SetConsoleCtrlHandler(nullptr, FALSE);
    InstallSignalCleanup();
    {
        SafeFileWriter writer(target, true);
        writer.Write("new content", 11);
        writer.Finish();
        if (!GenerateConsoleCtrlEvent(event, 0)) std::_Exit(kNotSent);
        Sleep(5000);
    }
    std::_Exit(kNotEnded);
}

// The old file stays, and no temporary is left beside it; false when the event could not be sent.
bool SaveInterruptedLeavesTheOldFileAlone(DWORD event) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    const std::string target = dir.Write("movie.flv", "old content");
    int code = -1;
    EXPECT_EXIT(SaveInterruptedBy(event, target),
                [&](int status) {
                    code = status;
                    return status != kNotEnded;
                },
                "");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"movie.flv"});
    EXPECT_EQ(ReadWholeFile(target), "old content");
    return code != kNotSent;
}

TEST(WindowsConsole, CtrlCDuringASaveLeavesNoTemporary) {
    EXPECT_TRUE(SaveInterruptedLeavesTheOldFileAlone(CTRL_C_EVENT)) << "Ctrl+C could not be sent";
}

TEST(WindowsConsole, CtrlBreakDuringASaveLeavesNoTemporary) {
    if (!SaveInterruptedLeavesTheOldFileAlone(CTRL_BREAK_EVENT))
        GTEST_SKIP() << "Ctrl+Break could not be sent here (Wine 8 sends Ctrl+C only)";
}

// ---- The user's locale ------------------------------------------------------------------------

// The test runner runs a second time under a German user locale (the ctest entry
// windows_german_locale, which sets ZAVRIN_TEST_USER_LOCALE): its decimal comma and day-first
// dates come from GetLocaleInfoEx, and the program's dump is the engine's under those settings.
TEST(WindowsLocale, GermanUserLocaleGivesADecimalCommaAndDayFirstDates) {
    const char* locale = std::getenv("ZAVRIN_TEST_USER_LOCALE");
    if (!locale || std::string(locale) != "de-DE")
        GTEST_SKIP() << "runs in the ctest entry windows_german_locale, under a German user locale";
    const FormatSettings de = FormatSettings::FromUserLocale();
    EXPECT_EQ(de.DecimalSeparator, ",");
    // Dates and times as Windows itself writes them in that locale (its pictures differ between
    // versions: "dd.MM.yyyy" or "d.M.yyyy"), day first.
    const struct {
        double dateTime;
        SYSTEMTIME time;
    } moments[] = {{36526.75, {2000, 1, 6, 1, 18, 0, 0, 0}},
                   {45255.5 + 7.0 / 86400, {2023, 11, 6, 25, 12, 0, 7, 0}}};
    for (const auto& moment : moments) {
        wchar_t date[80], time[80];
        ASSERT_GT(GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &moment.time, nullptr, date, 80,
                                  nullptr),
                  0);
        ASSERT_GT(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &moment.time, nullptr, time, 80), 0);
        EXPECT_EQ(FormatDateTime(moment.dateTime, de.ShortDateFormat), NarrowOf(date));
        EXPECT_EQ(FormatDateTime(moment.dateTime, de.LongTimeFormat), NarrowOf(time));
    }
    EXPECT_EQ(FormatDateTime(45255.5, de.ShortDateFormat).substr(0, 3), "25.");

    ScratchDir dir;
    dir.Write("rich.flv", RichMetadataFile().bytes.str());
    FormatSettings::SetCurrent(de);
    ASSERT_TRUE(DumpMetaData(dir.Path("rich.flv"), dir.Path("expected.xml")));
    const ProgramRun run = RunZavrin({"rich.flv", "/v", "/s"}, InDirectory(dir.Path("")));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string dump = ReadWholeFile(dir.Path("rich.xml"));
    EXPECT_EQ(dump, ReadWholeFile(dir.Path("expected.xml")));
    EXPECT_NE(dump.find("3,14159"), std::string::npos);
    // The JSON never follows the locale.
    const ProgramRun json = RunZavrin({"--dump=json", "rich.flv"}, InDirectory(dir.Path("")));
    EXPECT_NE(json.out.find("3.14159"), std::string::npos);
    EXPECT_EQ(json.out.find("3,14159"), std::string::npos);
}

// ---- Names ------------------------------------------------------------------------------------

// Names beyond ASCII go in as UTF-16 arguments and come out in UTF-8 on standard output, and the
// files are made under those names; the same by the engine, which takes UTF-8.
TEST(WindowsNames, NamesBeyondAsciiInAndOut) {
    ScratchDir scratch;
    const std::string root = scratch.Dir().string();
    // "vidéo видео 動画"
    const std::string sub =
        root + "\\vid\xC3\xA9o \xD0\xB2\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE \xE5\x8B\x95\xE7\x94\xBB";
    ASSERT_TRUE(CreateDirectoryW(WideText(sub).c_str(), nullptr));
    const std::string in = "\xC3\xB1" "and\xC3\xBA \xF0\x9F\x8E\xA5.flv";  // "ñandú 🎥.flv"
    WriteByWideName(sub + "\\" + in, ClipBytes());

    ASSERT_TRUE(InjectMetaData(sub + "\\" + in, sub + "\\engine.flv", {.report = true}));
    EXPECT_TRUE(WalkFlv(ReadByWideName(sub + "\\engine.flv")).complete);

    // The same bytes as from a file of an ASCII name.
    WriteByWideName(root + "\\plain.flv", ClipBytes());
    ASSERT_EQ(RunZavrin({"-k", "plain.flv", "-o", "plain-out.flv"}, InDirectory(root)).exitCode, 0);
    const std::string out = "\xC3\xBC\xC3\xA9.flv";
    const ProgramRun gnu = RunZavrin({"-k", in, "-o", out}, InDirectory(sub));
    EXPECT_EQ(gnu.exitCode, 0) << gnu.err;
    EXPECT_EQ(gnu.out, in + " -> " + out + "\n");
    EXPECT_TRUE(WithoutRunDate(ReadByWideName(sub + "\\" + out)) ==
                WithoutRunDate(ReadByWideName(root + "\\plain-out.flv")));

    const ProgramRun legacy = RunZavrin({sub + "\\" + in, sub + "\\\xC3\xA5.flv", "/x"});
    EXPECT_EQ(legacy.exitCode, 0) << legacy.err;
    EXPECT_EQ(legacy.out, kBanner + "Completed.\n");
    EXPECT_EQ(NamesIn(sub), (std::set<std::string>{in, "engine.flv", "engine.xml", out, "\xC3\xA5.flv",
                                                   "\xC3\xA5.xml"}));
}

// A directory deeper than MAX_PATH: the input, the output, its report and a directory run there
// all work, through the program and the engine.
TEST(WindowsNames, NamesLongerThanMaxPath) {
    ScratchDir scratch;
    std::string deep = fs::absolute(scratch.Dir()).string();
    while (deep.size() < 300) {
        deep += "\\" + std::string(60, 'd');
        const std::wstring wide = L"\\\\?\\" + WideText(deep);
        ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr)) << GetLastError();
    }
    const std::string in = deep + "\\in.flv";
    ASSERT_GT(in.size(), static_cast<size_t>(MAX_PATH));
    WriteByWideName("\\\\?\\" + in, ClipBytes());
    ASSERT_EQ(ReadByWideName("\\\\?\\" + in), ClipBytes());

    const RunResult engine = InjectMetaData(in, deep + "\\engine.flv", {.report = true});
    ASSERT_TRUE(engine) << engine.cause;
    const ProgramRun legacy = RunZavrin({in, deep + "\\legacy.flv", "/x", "/s"});
    EXPECT_EQ(legacy.exitCode, 0) << legacy.err;
    EXPECT_EQ(legacy.out, "0\n");
    const ProgramRun gnu = RunZavrin({"-k", in, "-o", deep + "\\gnu.flv"});
    EXPECT_EQ(gnu.exitCode, 0) << gnu.err;
    EXPECT_EQ(NamesIn("\\\\?\\" + deep), (std::set<std::string>{"engine.flv", "engine.xml", "gnu.flv",
                                                                "in.flv", "legacy.flv", "legacy.xml"}));
    EXPECT_TRUE(WalkFlv(ReadByWideName("\\\\?\\" + deep + "\\legacy.flv")).complete);
    // The legacy directory mode over it, in place.
    const ProgramRun directory = RunZavrin({deep, "/s"});
    EXPECT_EQ(directory.exitCode, 0) << directory.err;
    EXPECT_EQ(directory.out, "0\n0\n0\n0\n");
}

// ---- The expected files ----------------------------------------------------------------------

// zavrin.exe writes the bytes of the pipeline's expected files (tests/data/golden, made by the
// Linux build) through the legacy command line, the run's date apart. The runs with an extra text
// are left out: theirs holds a byte that is not UTF-8, which no UTF-16 argument can carry.
TEST(WindowsGolden, TheProgramWritesTheExpectedFiles) {
    const std::string golden = std::string(ZAVRIN_TEST_DATA) + "/golden/";
    const struct {
        const char* input;
        const char* options;
        std::vector<std::string> flags;
    } runs[] = {
        {"av", "none", {}},           {"av", "k", {"/k"}},        {"av", "l", {"/l"}},
        {"av", "kl", {"/k", "/l"}},   {"a", "none", {}},          {"a", "kl", {"/k", "/l"}},
        {"v", "none", {}},            {"v", "kl", {"/k", "/l"}},  {"avmeta", "none", {}},
        {"avmeta", "kl", {"/l", "/k"}}, {"avkf", "none", {}},     {"avkf", "k", {"/K"}},
        {"avtwo", "none", {}},
    };
    ScratchDir dir;
    for (const auto& run : runs) {
        const std::string name = std::string(run.input) + "_" + run.options;
        SCOPED_TRACE(name);
        std::vector<std::string> args = {golden + "in_" + run.input + ".flv", dir.Path(name + ".flv"), "/x",
                                         "/s"};
        args.insert(args.end(), run.flags.begin(), run.flags.end());
        const ProgramRun program = RunZavrin(args);
        EXPECT_EQ(program.exitCode, 0) << program.err;
        EXPECT_EQ(program.out, "0\n");
        const std::string written = WithoutRunDate(ReadWholeFile(dir.Path(name + ".flv")));
        const std::string expected = WithoutRunDate(ReadWholeFile(golden + name + ".flv"));
        EXPECT_TRUE(written == expected) << written.size() << " bytes, expected " << expected.size();
        EXPECT_NE(ReadWholeFile(dir.Path(name + ".xml")).find("<root>"), std::string::npos);
    }
}

// ---- Standard streams and workers -------------------------------------------------------------

// Standard input and output are binary: a file through "-k - -o -" comes out as the engine writes
// it, carriage returns, line feeds and the byte 0x1A within it unchanged.
TEST(WindowsStreams, StandardInputToStandardOutputIsBinary) {
    ScratchDir dir;
    TagList tags = AudioVideo(TagList());
    tags.Video(200, Bytes(KeyFrame()).Raw("\r\n\n\x1A\r\r\n"));
    const std::string in = dir.Write("in.flv", tags.bytes.str());
    ASSERT_EQ(RunZavrin({"-k", "in.flv", "-o", "file.flv"}, InDirectory(dir.Path(""))).exitCode, 0);
    const std::string file = WithoutRunDate(ReadWholeFile(dir.Path("file.flv")));
    ASSERT_NE(file.find("\r\n\n\x1A\r\r\n"), std::string::npos);
    RunSettings settings = InDirectory(dir.Path(""));
    settings.standardInput = in;
    const ProgramRun run = RunZavrin({"-k", "-", "-o", "-"}, settings);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(WithoutRunDate(run.out) == file) << run.out.size() << " bytes, not " << file.size();
    // Lines of text end in a line feed alone.
    const ProgramRun check = RunZavrin({"--check", "-"}, settings);
    EXPECT_EQ(check.out, "-: onMetaData: missing\n");
}

// Three jobs at once give the files, the lines and the JSON of one job at a time.
TEST(WindowsWorkers, ThreeJobsEqualOneJob) {
    ScratchDir dir;
    fs::create_directory(dir.Path("in"));
    for (int i = 0; i < 7; ++i) {
        TagList tags = AudioVideo(TagList());
        for (int k = 0; k <= i; ++k) tags.Video(200 + 40 * k, k % 3 ? InterFrame() : KeyFrame());
        dir.Write("in\\" + std::to_string(i) + ".flv", tags.bytes.str());
    }
    dir.Write("in\\broken.flv", "FLV but no more");
    std::map<std::string, ProgramRun> runs;
    for (const char* jobs : {"1", "3"}) {
        const std::string out = std::string("out") + jobs;
        fs::create_directory(dir.Path(out));
        runs[jobs] = RunZavrin({"-k", "-x", "-j", jobs, "in", "-o", out}, InDirectory(dir.Path("")));
        EXPECT_EQ(runs[jobs].exitCode, 1) << jobs;
        runs[std::string("json") + jobs] =
            RunZavrin({"--json", "-q", "-j", jobs, "--dump=json", "in"}, InDirectory(dir.Path("")));
    }
    auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    EXPECT_EQ(replaceAll(runs["3"].out, "out3", "out1"), runs["1"].out);
    EXPECT_EQ(replaceAll(runs["3"].err, "out3", "out1"), runs["1"].err);
    EXPECT_EQ(runs["json3"].out, runs["json1"].out);
    EXPECT_EQ(runs["json3"].exitCode, runs["json1"].exitCode);
    EXPECT_EQ(NamesIn(dir.Path("out3")), NamesIn(dir.Path("out1")));
    EXPECT_EQ(NamesIn(dir.Path("out1")).size(), 14u);
    for (const std::string& name : NamesIn(dir.Path("out1"))) {
        SCOPED_TRACE(name);
        const std::string one = ReadWholeFile(dir.Path("out1\\" + name));
        const std::string three = ReadWholeFile(dir.Path("out3\\" + name));
        if (name.ends_with(".flv")) {
            EXPECT_TRUE(WithoutRunDate(three) == WithoutRunDate(one));
        } else {
            EXPECT_EQ(three.size(), one.size());  // the reports, whose run dates differ
        }
    }
}

}  // namespace
}  // namespace zavrin::test
