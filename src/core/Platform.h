#pragma once
// The thin layer between the tool and Linux: locale texts, the clock, UTF-8 decoding, the
// fatal-message hook and safe replacement of output files.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/FileIdentity.h"

namespace zavrin {

// Number and date texts of the user's locale. Read once from the environment with newlocale,
// never by changing the process-wide locale. Tests install their own value with SetCurrent.
struct FormatSettings {
    std::string DecimalSeparator = ".";
    std::string ShortDateFormat = "%m/%d/%Y";  // strftime form
    std::string LongTimeFormat = "%H:%M:%S";   // strftime form

    // The settings of the user's locale (LC_ALL / LC_NUMERIC / LC_TIME from the environment).
    static FormatSettings FromUserLocale();
    // The settings every text of the program uses; read from the user's locale on first use.
    static const FormatSettings& Current();
    static void SetCurrent(const FormatSettings& settings);
};

// Renders a day count since 1899-12-30 (time of day as the fraction) with a strftime pattern.
std::string FormatDateTime(double dateTime, const std::string& pattern);
// Hours, minutes and seconds of a day count (milliseconds dropped), for the "is it midnight" test.
void DecodeTime(double dateTime, int& hours, int& minutes, int& seconds);

// Wall clock and time-zone bias, behind a seam so that tests can fix both.
class Clock {
  public:
    virtual ~Clock() = default;
    // Local date and time now, as days since 1899-12-30 with the time of day as the fraction.
    virtual double Now() const;
    // Minutes to add to local standard time to get UTC (west of Greenwich is positive).
    virtual int32_t Bias() const;

    static const Clock& Current();
    // Installs a clock (nullptr restores the system clock). The caller keeps ownership.
    static void SetCurrent(const Clock* clock);
};

// Strict UTF-8 decoder: overlong forms, surrogates, code points above U+10FFFF and cut
// sequences make the whole text invalid, which gives an empty result (ok = false).
std::u16string Utf8ToUtf16(std::string_view bytes, bool* ok = nullptr);
// The other way round; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Fatal start-up failures: the text goes to standard error and the process ends with status 4.
// Tests may install a hook (which must not return normally, e.g. throw).
using FatalHook = std::function<void(const std::string&)>;
[[noreturn]] void FatalMessage(const std::string& text);
void SetFatalHook(FatalHook hook);

// Writes a file so that the target only ever holds its old content or the complete new one:
// bytes go to a temporary file in the target's directory, which replaces the target on Commit.
// Destroying an uncommitted writer removes the temporary. Error texts follow the byte stream's
// file errors ("Error 1010 ", "Error 1011 ", "Error 1012", "Error 1013 " + name).
//
// The target's directory is opened once and every later step works relative to it, so that a
// name swapped for a link between the checks and the rename cannot send the bytes elsewhere: the
// rename replaces a name, it never writes through one. Temporaries are known to the signal
// handlers of InstallSignalCleanup, which remove them when the process is interrupted.
class SafeFileWriter {
  public:
    SafeFileWriter(const std::string& name, bool overwrite, LinkPolicy links = LinkPolicy::Follow);
    ~SafeFileWriter();
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;

    void Write(const void* data, size_t size);
    // Appends size bytes of the open file fd from offset on: copied by the kernel between the
    // files (copy_file_range, or sendfile across file systems), else read through one reused
    // buffer. Where the temporary lives in tmpfs, ramfs or ext2/3/4 the buffer comes first (see
    // the constructor). Returns how many it copied: fewer only when fd ended early.
    uint64_t CopyFrom(int fd, uint64_t offset, uint64_t size);
    // The ways CopyFrom tries, in this order; one that refuses gives way to the next for the rest
    // of the writer's life.
    enum class CopyWay { Range, SendFile, Read };
    // The way the next copy starts with, in place of the one the file system chose (tests try
    // each).
    void StartCopiesWith(CopyWay way) { m_copyWay = way; }
    // Completes the temporary (on disk when it replaces a file) without replacing the target, so
    // that several files can be made complete first and then put in place one after the other.
    void Finish();
    // Finishes when not done yet, then renames the temporary over the target.
    void Commit();
    // Where the temporary lives in memory (tmpfs), gives it the pages for its first bytes ahead of
    // the writing, without changing its size: there allocating a page costs about as much as
    // filling it, and a caller can have it done on another core while it prepares what it writes.
    // Elsewhere, and where the system refuses, nothing happens: a disk file system allocates when
    // it writes back. What the writing leaves unused past the end is given back by Finish. May run
    // on another thread while nothing else uses the writer.
    void Reserve(uint64_t bytes);

    // The target as it was when the writer was made (exists false for a new file).
    const FileIdentity& TargetAtStart() const { return m_targetAtStart; }
    // Whether the target name still leads to what it led to when the writer was made (the same
    // file, or still nothing).
    bool TargetUnchanged() const;
    // The name of the file that Commit replaces or creates (a followed link's final name).
    const std::string& TargetName() const { return m_name; }

  private:
    void Abort() noexcept;
    // Counts bytes appended and, when the file will be made durable, starts their writeback.
    void Appended(uint64_t bytes);
    // How much one copying call may take: a stretch of writeback at most when it is started.
    uint64_t CopyStep(uint64_t rest) const;

    // A replaced file is synced before the rename. On a disk file system, starting the writeback
    // of every stretch this long as soon as it is written lets the disk work while the rest is
    // still being copied, so that the sync waits for the last stretch only instead of the whole
    // file.
    static constexpr uint64_t kWriteBehind = 32u << 20;
    bool m_inMemory = false;       // the temporary lives in tmpfs or ramfs
    bool m_writeBehind = false;    // replacing a file on a file system that writes back
    uint64_t m_appended = 0;       // bytes written to the temporary so far
    uint64_t m_writebackFrom = 0;  // where the writeback not yet started begins

    CopyWay m_copyWay = CopyWay::Range;
    std::unique_ptr<char[]> m_copyBuffer;
    std::string m_name;
    std::string m_base;        // last component of m_name
    std::string m_tempBase;    // the temporary's name in the target's directory
    std::string m_displayName;
    int m_dirFd = -1;
    int m_fd = -1;
    int m_slot = -1;           // the temporary's entry for the signal handlers
    bool m_replacing = false;
    unsigned m_mode = 0;
    bool m_finished = false;
    bool m_reserved = false;   // pages allocated past the end may be left to give back
    bool m_committed = false;
    LinkPolicy m_links = LinkPolicy::Follow;
    FileIdentity m_targetAtStart;
};

// For the program: SIGINT, SIGTERM and SIGHUP remove the temporaries of the files being written
// and then end the process as the signal would have (a signal that was ignored when the program
// started stays ignored); SIGXFSZ is ignored, so that a write past the file-size limit fails like
// a full disk instead of killing the process; SIGPIPE is ignored, so that a closed standard output
// is a failed write the program can report.
void InstallSignalCleanup();

// Told of each temporary a SafeFileWriter makes, right after it is made and before anything is
// written into it: the descriptor of its directory and its name there. Called with the cleanup
// signals held. A worker process of the command line sets one, so that its driver can remove what
// the worker leaves when it is killed. nullptr removes it.
using TemporaryObserver = void (*)(int dirFd, const char* name);
void SetTemporaryObserver(TemporaryObserver observer);

// Holds back SIGINT, SIGTERM and SIGHUP for a scope (a signal that comes meanwhile is handled at
// its end): a temporary is never created or removed without the handlers' table saying so, and
// steps that belong together, such as the renames of one file's outputs, are never cut apart.
class CleanupSignalsBlocked {
  public:
    CleanupSignalsBlocked();
    ~CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

  private:
    sigset_t m_old;
};

}  // namespace zavrin
