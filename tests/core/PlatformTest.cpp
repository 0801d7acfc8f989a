#include "core/Platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#ifndef _WIN32
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// glibc's newlocale keeps a copy of LOCPATH it never frees; that is not ours to report.
#define IGNORE_LIBC_LEAKS_IN_SCOPE __lsan::ScopedDisabler lsanDisabler
#else
#define IGNORE_LIBC_LEAKS_IN_SCOPE
#endif

namespace zavrin {
namespace {

#ifndef _WIN32
// Sets environment variables for one scope (nullptr unsets) and restores them afterwards.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            value ? setenv(name, value, 1) : unsetenv(name);
        }
        tzset();
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    ~EnvScope() {
        for (const auto& [name, value] : m_saved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        tzset();
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};
#endif

#ifndef _WIN32
TEST(FormatSettings, ReadFromTheEnvironmentWithoutTouchingTheProcessLocale) {
    const std::string before = setlocale(LC_ALL, nullptr);
    {
        EnvScope env({{"LC_ALL", "C"}});
        const FormatSettings c = FormatSettings::FromUserLocale();
        EXPECT_EQ(c.DecimalSeparator, ".");
        EXPECT_EQ(c.ShortDateFormat, "%m/%d/%y");
        EXPECT_EQ(c.LongTimeFormat, "%H:%M:%S");
    }
    {
        EnvScope env({{"LC_ALL", "xx_NOWHERE.UTF-8"}});  // unknown: the built-in defaults
        const FormatSettings unknown = FormatSettings::FromUserLocale();
        const FormatSettings defaults;
        EXPECT_EQ(unknown.DecimalSeparator, defaults.DecimalSeparator);
        EXPECT_EQ(unknown.ShortDateFormat, defaults.ShortDateFormat);
        EXPECT_EQ(unknown.LongTimeFormat, defaults.LongTimeFormat);
    }
    EXPECT_EQ(setlocale(LC_ALL, nullptr), before);
}
#else
ZAVRIN_LINUX_ONLY_TEST(FormatSettings, ReadFromTheEnvironmentWithoutTouchingTheProcessLocale,
                       "locales named by LC_ALL (Windows reads the user's locale)")
#endif

#ifndef _WIN32
TEST(FormatSettings, ALocaleWithACommaAndDayFirstDates) {
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "no locale sources";
    test::ScratchDir dir;
    const std::string command = "localedef -i de_DE -f UTF-8 " + dir.Path("de_DE.UTF-8") + " >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    if (!std::filesystem::exists(dir.Path("de_DE.UTF-8/LC_NUMERIC"))) GTEST_SKIP() << "localedef failed";
    const std::string path = dir.Path("");
    const std::string before = setlocale(LC_ALL, nullptr);
    IGNORE_LIBC_LEAKS_IN_SCOPE;
    {
        EnvScope env({{"LOCPATH", path.c_str()}, {"LC_ALL", "de_DE.UTF-8"}});
        const FormatSettings de = FormatSettings::FromUserLocale();
        EXPECT_EQ(de.DecimalSeparator, ",");
        EXPECT_EQ(de.ShortDateFormat, "%d.%m.%Y");
        EXPECT_EQ(FormatDateTime(36526.75, de.ShortDateFormat + " " + de.LongTimeFormat), "01.01.2000 18:00:00");
    }
    {
        // Each category on its own: a missing time locale does not lose the number settings.
        EnvScope env({{"LOCPATH", path.c_str()}, {"LC_ALL", nullptr}, {"LANG", nullptr},
                      {"LC_NUMERIC", "de_DE.UTF-8"}, {"LC_TIME", "xx_NOWHERE.UTF-8"}});
        const FormatSettings mixed = FormatSettings::FromUserLocale();
        EXPECT_EQ(mixed.DecimalSeparator, ",");
        EXPECT_EQ(mixed.ShortDateFormat, FormatSettings{}.ShortDateFormat);
    }
    EXPECT_EQ(setlocale(LC_ALL, nullptr), before);
}
#else
ZAVRIN_LINUX_ONLY_TEST(FormatSettings, ALocaleWithACommaAndDayFirstDates,
                       "localedef and LOCPATH (the Windows layer's test sets a locale of its own)")
#endif

TEST(FormatDateTime, DayCountsSince1899) {
    const struct {
        double dateTime;
        const char* pattern;
        const char* text;
    } cases[] = {
        {0, "%Y-%m-%d %H:%M:%S", "1899-12-30 00:00:00"},
        {25569.5, "%Y-%m-%d %H:%M:%S", "1970-01-01 12:00:00"},
        {36526, "%d.%m.%Y %A", "01.01.2000 Saturday"},
        {45351.25, "%m/%d/%Y %I:%M:%S %p", "02/29/2024 06:00:00 AM"},
        {45000.9999999999, "%Y-%m-%d %H:%M:%S", "2023-03-15 23:59:59"},  // never rounds into the next day
        {-1.25, "%Y-%m-%d %H:%M", "1899-12-29 06:00"},  // the fraction's magnitude is the time
        {std::nan(""), "%Y", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.dateTime, c.pattern), c.text) << c.text;

    int h = -1, m = -1, s = -1;
    DecodeTime(45000 + (13 * 3600 + 14 * 60 + 15.4) / 86400.0, h, m, s);
    EXPECT_EQ(h * 10000 + m * 100 + s, 131415);
    DecodeTime(45000, h, m, s);
    EXPECT_EQ(h + m + s, 0);
}

#ifndef _WIN32
TEST(Clock, NowIsLocalTimeAsADayCount) {
    const struct {
        const char* tz;
        int offsetSeconds;  // local minus UTC
    } zones[] = {{"UTC0", 0}, {"<-03>3", -3 * 3600}, {"<+0530>-5:30", 5 * 3600 + 1800}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        EnvScope env({{"TZ", z.tz}});
        const double before = (std::time(nullptr) + z.offsetSeconds) / 86400.0 + 25569;
        const double now = Clock::Current().Now();
        const double after = (std::time(nullptr) + 1 + z.offsetSeconds) / 86400.0 + 25569;
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST(Clock, NowIsLocalTimeAsADayCount, "time zones named by TZ")
#endif

#ifndef _WIN32
TEST(Clock, BiasIsMinutesWestOfUtcWithoutDaylightSaving) {
    const struct {
        const char* tz;
        int bias;
    } zones[] = {{"UTC0", 0}, {"EST5EDT", 300}, {"<+0530>-5:30", -330}};
    for (const auto& z : zones) {
        EnvScope env({{"TZ", z.tz}});
        EXPECT_EQ(Clock::Current().Bias(), z.bias) << z.tz;
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST(Clock, BiasIsMinutesWestOfUtcWithoutDaylightSaving, "time zones named by TZ")
#endif

TEST(Clock, TestsCanInstallTheirOwnClock) {
    struct Fixed : Clock {
        double Now() const override { return 45000.5; }
        int32_t Bias() const override { return -60; }
    } fixed;
    Clock::SetCurrent(&fixed);
    EXPECT_EQ(Clock::Current().Now(), 45000.5);
    EXPECT_EQ(Clock::Current().Bias(), -60);
    Clock::SetCurrent(nullptr);
    EXPECT_NE(Clock::Current().Now(), 45000.5);
}

TEST(Utf8ToUtf16, DecodesValidTextAndRejectsAnythingMalformed) {
    const struct {
        const char* name;
        std::string bytes;
        std::u16string text;  // empty: invalid (unless bytes are empty too)
    } cases[] = {
        {"empty", "", u""},
        {"ascii and an inner 0", std::string("A\0b", 3), std::u16string(u"A\0b", 3)},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        {"overlong 0", "\xC0\x80", u""},
        {"overlong C1", "\xC1\xBF", u""},
        {"overlong three bytes", "\xE0\x9F\xBF", u""},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", u""},
        {"high surrogate", "\xED\xA0\x80", u""},
        {"low surrogate", "\xED\xBF\xBF", u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u""},
        {"F5 lead byte", "\xF5\x80\x80\x80", u""},
        {"FF", "\xFF", u""},
        {"lone continuation", "a\x80", u""},
        {"cut two bytes", "abc\xC3", u""},
        {"cut three bytes", "\xE2\x82", u""},
        {"cut four bytes", "\xF0\x9F\x98", u""},
        {"continuation missing inside", "\xE2\x41\xAC", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        EXPECT_EQ(Utf8ToUtf16(c.bytes, &ok), c.text);
        EXPECT_EQ(ok, c.bytes.empty() || !c.text.empty());
        if (ok) {
            EXPECT_EQ(Utf16ToUtf8(c.text), c.bytes);
        }
    }
    EXPECT_EQ(Utf16ToUtf8(u"a\xD800"), "a\xEF\xBF\xBD");  // an unpaired surrogate
}

#ifndef _WIN32
// The ways the writer copies runs of the input: the one the file system chose, and each one first
// (a way that refuses, as copy_file_range does across file systems, gives way to the next).
const std::optional<SafeFileWriter::CopyWay> kCopyWays[] = {std::nullopt, SafeFileWriter::CopyWay::Range,
                                                            SafeFileWriter::CopyWay::SendFile,
                                                            SafeFileWriter::CopyWay::Read};

std::string CopyWayName(const std::optional<SafeFileWriter::CopyWay>& way) {
    if (!way) return "the file system's choice";
    switch (*way) {
        case SafeFileWriter::CopyWay::Range:
            return "copy_file_range first";
        case SafeFileWriter::CopyWay::SendFile:
            return "sendfile first";
        case SafeFileWriter::CopyWay::Read:
            return "the buffer";
    }
    return "?";
}
#endif

// Runs of the input are copied within a file system and across file systems, every way, never
// through a mapping; a source that ends early gives a short count, which the caller takes for a
// cut input.
#ifndef _WIN32
TEST(SafeFileWriterCopy, CopiesRunsWithinAndAcrossFileSystemsAndStopsWhereTheSourceEnds) {
    test::ScratchDir here;
    std::vector<std::string> sources = {here.Path("source")};
    struct stat shm {}, tmp {};
    if (stat("/dev/shm", &shm) == 0 && stat(here.Path("").c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
        // A scratch directory on another file system.
        char pattern[] = "/dev/shm/zavrin-test-XXXXXX";
        if (mkdtemp(pattern)) sources.push_back(std::string(pattern) + "/source");
    }
    std::string bytes(3u << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    for (const std::string& source : sources) {
        std::ofstream(source, std::ios::binary) << bytes;
        const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const auto& way : kCopyWays) {
            SCOPED_TRACE(source + ", " + CopyWayName(way));
            const std::string target = here.Path("target");
            {
                SafeFileWriter writer(target, true);
                if (way) writer.StartCopiesWith(*way);
                writer.Write("head", 4);
                EXPECT_EQ(writer.CopyFrom(fd, 5, 1u << 20), 1u << 20);
                EXPECT_EQ(writer.CopyFrom(fd, 2u << 20, 1u << 20), 1u << 20);
                // Asked for more than is there: what is there, and a short count.
                EXPECT_EQ(writer.CopyFrom(fd, bytes.size() - 10, 100), 10u);
                writer.Commit();
            }
            std::ifstream in(target, std::ios::binary);
            const std::string written((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(written, "head" + bytes.substr(5, 1u << 20) + bytes.substr(2u << 20, 1u << 20) +
                                   bytes.substr(bytes.size() - 10));
        }
        close(fd);
    }
    if (sources.size() > 1) std::filesystem::remove_all(std::filesystem::path(sources[1]).parent_path());
}
#else
ZAVRIN_LINUX_ONLY_TEST(SafeFileWriterCopy, CopiesRunsWithinAndAcrossFileSystemsAndStopsWhereTheSourceEnds,
                       "copy_file_range, sendfile and /dev/shm")
#endif

// Replacing a file on a disk file system (the scratch directory's, unless it is in memory), the
// writer starts the writeback of what it has written every few MiB and so copies long runs in
// parts: a run longer than a part, within a file system and across, and writes between runs still
// give the file byte for byte.
#ifndef _WIN32
TEST(SafeFileWriterCopy, ReplacingAFileCopiesLongRunsInPartsWithoutLosingAByte) {
    test::ScratchDir here;
    std::vector<std::string> sources = {here.Path("source")};
    struct stat shm {}, tmp {};
    std::string otherDir;
    if (stat("/dev/shm", &shm) == 0 && stat(here.Path("").c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
        char pattern[] = "/dev/shm/zavrin-test-XXXXXX";
        if (mkdtemp(pattern)) sources.push_back((otherDir = pattern) + "/source");
    }
    std::string bytes((36u << 20) + 12345, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 65536);
    const std::string target = here.Path("target");
    const std::string expected =
        "head" + bytes.substr(3) + bytes.substr(0, 1u << 20) + bytes.substr(0, 33u << 20);
    for (const std::string& source : sources) {
        std::ofstream(source, std::ios::binary) << bytes;
        const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const auto& way : kCopyWays) {
            SCOPED_TRACE(source + ", " + CopyWayName(way));
            std::ofstream(target, std::ios::binary) << "the old content";
            {
                SafeFileWriter writer(target, true);
                if (way) writer.StartCopiesWith(*way);
                writer.Write("head", 4);
                EXPECT_EQ(writer.CopyFrom(fd, 3, bytes.size() - 3), bytes.size() - 3);
                writer.Write(bytes.data(), 1u << 20);
                EXPECT_EQ(writer.CopyFrom(fd, 0, 33u << 20), 33u << 20);
                writer.Commit();
            }
            std::ifstream in(target, std::ios::binary);
            const std::string written((std::istreambuf_iterator<char>(in)), {});
            EXPECT_TRUE(written == expected) << "size " << written.size() << ", expected " << expected.size();
        }
        close(fd);
        std::filesystem::remove(source);
    }
    if (!otherDir.empty()) std::filesystem::remove_all(otherDir);
}
#else
ZAVRIN_LINUX_ONLY_TEST(SafeFileWriterCopy, ReplacingAFileCopiesLongRunsInPartsWithoutLosingAByte,
                       "copy_file_range, sendfile and /dev/shm")
#endif

// In memory (tmpfs), pages reserved ahead of the writing do not change what is written, and what
// the writing leaves unused past the end is given back: the file has its written size and about
// that many blocks. A reservation the writing outgrows does no harm either.
#ifndef _WIN32
TEST(SafeFileWriterReserve, ReservedPagesLeaveTheFileAsWrittenAndUnusedOnesAreGivenBack) {
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
    test::ScratchDir dir("/dev/shm");
    const std::string bytes(100000, 'z');
    for (const uint64_t reserve : {uint64_t{8} << 20, uint64_t{4096}}) {
        SCOPED_TRACE(reserve);
        const std::string target = dir.Path("target");
        SafeFileWriter writer(target, true);
        writer.Reserve(reserve);
        writer.Write(bytes.data(), bytes.size());
        writer.Commit();
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, bytes.size() + 4096);
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bytes);
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST(SafeFileWriterReserve, ReservedPagesLeaveTheFileAsWrittenAndUnusedOnesAreGivenBack,
                       "tmpfs at /dev/shm")
#endif

#ifndef _WIN32
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
#endif

// The directories between a root and an output are opened one by one and made where missing; a
// component that is a link or no directory is refused with its name. A writer in the held
// directory writes there even after the name that led to it was swapped for a link, and the
// swap is seen.
#ifndef _WIN32
TEST(HeldDirectory, ReachedWithoutLinksAndHeldWhenTheNameIsSwapped) {
    test::ScratchDir dir;
    std::filesystem::create_directories(dir.Path("root/a"));
    std::filesystem::create_directory(dir.Path("elsewhere"));
    std::filesystem::create_directory_symlink(dir.Path("elsewhere"), dir.Path("root/link"));
    std::ofstream(dir.Path("root/file")) << "x";
    // The root as named, through a link too: the user typed it.
    std::filesystem::create_directory_symlink(dir.Path("root"), dir.Path("typed"));
    const int root = OpenNamedDirectory(dir.Path("typed"));
    ASSERT_GE(root, 0);
    const std::string shown = "typed";
    struct Refused {
        std::string relative, cause;
    };
    for (const Refused& c : std::vector<Refused>{{"link", "Symbolic link refused: typed/link"},
                                                 {"a/../link/b", "typed/a/.. leads out of typed"},
                                                 {"link/b", "Symbolic link refused: typed/link"},
                                                 {"file/b", "typed/file is not a directory"}}) {
        SCOPED_TRACE(c.relative);
        try {
            HeldDirectory held(root, shown, c.relative, true);
            ADD_FAILURE() << "not refused";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.cause);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path("elsewhere")));
    EXPECT_THROW(HeldDirectory(root, shown, "a/new", false), Exception);  // not made without make

    HeldDirectory held(root, shown, "a/new/deeper", true);
    std::string cause;
    EXPECT_TRUE(held.Unmoved(cause));
    SafeFileWriter writer(held.Fd(), "out.flv", "typed/a/new/deeper/out.flv", true);
    writer.Write("new", 3);
    std::filesystem::rename(dir.Path("root/a/new"), dir.Path("root/a/moved"));
    std::filesystem::create_directory_symlink(dir.Path("elsewhere"), dir.Path("root/a/new"));
    EXPECT_FALSE(held.Unmoved(cause));
    EXPECT_EQ(cause, "Symbolic link refused: typed/a/new");
    writer.Commit();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path("elsewhere")));
    EXPECT_EQ(Contents(dir.Path("root/a/moved/deeper/out.flv")), "new");
    // Another directory in its place is no link, and still not the one held.
    std::filesystem::remove(dir.Path("root/a/new"));
    std::filesystem::create_directories(dir.Path("root/a/new/deeper"));
    EXPECT_FALSE(held.Unmoved(cause));
    EXPECT_EQ(cause, "typed/a/new/deeper was replaced while it was written into");
    // A link in the file's own place is refused as with a name.
    std::filesystem::create_symlink(dir.Path("elsewhere/x"), dir.Path("root/a/moved/deeper/link.flv"));
    try {
        SafeFileWriter linked(held.Fd(), "link.flv", "shown/link.flv", true);
        ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Symbolic link refused: shown/link.flv");
    }
    close(root);
}
#else
ZAVRIN_LINUX_ONLY_TEST(HeldDirectory, ReachedWithoutLinksAndHeldWhenTheNameIsSwapped,
                       "openat and directory symbolic links")
#endif

// A new file and a replaced one are synced before the rename, and their directory after it;
// with SkipSync neither.
#ifndef _WIN32
TEST(SafeFileWriterSync, FileBeforeTheRenameAndItsDirectoryAfter) {
    test::ScratchDir dir;
    struct Synced {
        bool directory;
        ino_t inode;
        off_t size;
    };
    std::vector<Synced> synced;
    SetSyncHook([&](int fd) {
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        synced.push_back({S_ISDIR(st.st_mode), st.st_ino, st.st_size});
    });
    struct stat directory {};
    ASSERT_EQ(stat(dir.Path("").c_str(), &directory), 0);
    const std::string target = dir.Path("target");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replaced" : "new");
        synced.clear();
        SafeFileWriter writer(target, true);
        writer.Write("12345", 5);
        writer.Finish();
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_FALSE(synced[0].directory);
        EXPECT_EQ(synced[0].size, 5);
        EXPECT_TRUE(std::filesystem::exists(target) == existing);
        writer.Commit();
        ASSERT_EQ(synced.size(), 2u);
        EXPECT_TRUE(synced[1].directory);
        EXPECT_EQ(synced[1].inode, directory.st_ino);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, synced[0].inode);  // the file synced is the one now in place
    }
    synced.clear();
    SafeFileWriter scratch(target, true);
    scratch.SkipSync();
    scratch.Write("1", 1);
    scratch.Commit();
    EXPECT_TRUE(synced.empty());
    SetSyncHook(nullptr);
}
#else
ZAVRIN_LINUX_ONLY_TEST(SafeFileWriterSync, FileBeforeTheRenameAndItsDirectoryAfter,
                       "fsync of a directory and inode numbers")
#endif

// A replaced file's extended attributes go to its replacement; a new file gets none of the
// attributes of the file written before it.
#ifndef _WIN32
TEST(SafeFileWriterAttributes, ReplacementKeepsTheReplacedFilesAttributes) {
    test::ScratchDir dir;
    const std::string target = dir.Write("target", "old");
    const std::string value(300, 'v');  // longer than a first guess at its size would be
    if (setxattr(target.c_str(), "user.zavrin.test", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    ASSERT_EQ(setxattr(target.c_str(), "user.empty", "", 0, 0), 0);
    {
        SafeFileWriter writer(target, true);
        writer.Write("new", 3);
        writer.Commit();
        EXPECT_TRUE(writer.Warnings().empty());
    }
    EXPECT_EQ(Contents(target), "new");
    char read[512];
    const ssize_t n = getxattr(target.c_str(), "user.zavrin.test", read, sizeof read);
    ASSERT_EQ(n, static_cast<ssize_t>(value.size()));
    EXPECT_EQ(std::string(read, static_cast<size_t>(n)), value);
    EXPECT_EQ(getxattr(target.c_str(), "user.empty", read, sizeof read), 0);
    SafeFileWriter fresh(dir.Path("fresh"), true);
    fresh.Commit();
    EXPECT_LT(getxattr(dir.Path("fresh").c_str(), "user.zavrin.test", read, sizeof read), 0);
}
#else
ZAVRIN_LINUX_ONLY_TEST(SafeFileWriterAttributes, ReplacementKeepsTheReplacedFilesAttributes,
                       "extended attributes")
#endif

}  // namespace
}  // namespace zavrin
