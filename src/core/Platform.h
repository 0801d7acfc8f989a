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
#include <thread>
#include <vector>

#include "core/FileIdentity.h"

namespace zavrin {

// The characters that end a path component: "/", and on Windows "\" as well.
#ifdef _WIN32
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr const char* kPathSeparators = "/";
#endif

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
    // With discard (a dry run), every check on the target and its directory is made as for a real
    // writer, but no temporary is made: the bytes go nowhere, and the writer cannot be placed.
    SafeFileWriter(const std::string& name, bool overwrite, LinkPolicy links = LinkPolicy::Follow,
                   bool discard = false);
    // The file base in the directory the caller holds open (directoryFd, kept open by the writer on
    // a descriptor of its own): no name is looked up on the way to it again. A link in base's
    // place is refused. displayName is the name the messages give. A discarding writer takes -1
    // for a directory that a real run would make first: nothing is there to check.
    SafeFileWriter(int directoryFd, const std::string& base, const std::string& displayName, bool overwrite,
                   bool discard = false);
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
    // The block size an aligned layout keeps to on the temporary's file system: its f_bsize, at
    // least 4096.
    uint32_t BlockSize() const;
    // Whether the temporary, still empty, can share the blocks of the open file fd (the same file
    // system, and one that shares): tried by sharing fd's first block and taking it back, since a
    // file system's name does not say whether it was made with sharing on. From then on CopyFrom
    // shares the whole blocks of each range whose source and target offsets agree modulo the
    // block size, and copies only the unaligned head and tail. Returns the block size, or 0 when
    // nothing can be shared (the copies then go on as before).
    uint32_t ShareBlocksWith(int fd);
    // The way the next copy starts with, in place of the one the file system chose (tests try
    // each).
    void StartCopiesWith(CopyWay way) { m_copyWay = way; }
    // Completes the temporary without replacing the target, so that several files can be made
    // complete first and then put in place one after the other: a replaced file's extended
    // attributes are copied to it, and it is synced to disk.
    void Finish();
    // What a commit asks of the file it replaces, given that file's identity (exists false when
    // none is there any more): an empty text to go on, else the cause the commit fails with.
    using ReplacedCheck = std::function<std::string(const FileIdentity& replaced)>;
    // Finishes when not done yet, then puts the temporary in the target's place. A replaced target
    // is checked the instant it leaves its name: where the file system can exchange two names, the
    // temporary and the target are exchanged and the file that came out is checked; on a mismatch
    // the two are exchanged back, so the target is left as it is now, whatever replaced it
    // meanwhile. Elsewhere the check is made right before a plain rename (a change in between goes
    // unseen). Without a check, the file that came out must be the target as it was when the
    // writer was made, unchanged (else "File changed while it was being replaced: " + name). A new
    // file is put in place only while the name is still free, where the file system can do that.
    // The directory is synced after the rename, so that the new name survives a crash too.
    void Commit(const ReplacedCheck& check = {});
    // Commit in two steps, for a file that must not stay replaced when a later file's commit
    // fails: Place puts the temporary in place as Commit does, and keeps an exchanged target under
    // the temporary's name; then Settle removes that, or TakeBack puts it back (a new file is
    // removed; a target replaced by a plain rename is gone and stays replaced). A placed writer
    // destroyed without either settles.
    void Place(const ReplacedCheck& check = {});
    void Settle();
    void TakeBack() noexcept;
    // Neither the file nor its directory is synced (scratch work): a crash soon after may leave
    // the old file, an empty one or none, in place of what was written. Before the first write.
    void SkipSync() { m_sync = m_writeBehind = false; }
    // What did not stop the file from being written but the user should know: an extended
    // attribute of the replaced file that could not be given to the new one.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    // Where the temporary lives in memory (tmpfs), gives it the pages for its first bytes ahead of
    // the writing, without changing its size: there allocating a page costs about as much as
    // filling it, and a caller can have it done on another core while it prepares what it writes.
    // Elsewhere, and where the system refuses, nothing happens: a disk file system allocates when
    // it writes back. What the writing leaves unused past the end is given back by Finish. May run
    // on another thread while nothing else uses the writer.
    void Reserve(uint64_t bytes);

    // The bytes the temporary occupies on its file system now (its blocks).
    uint64_t Occupied() const;
    // The target as it was when the writer was made (exists false for a new file).
    const FileIdentity& TargetAtStart() const { return m_targetAtStart; }
    // The name of the file that Commit replaces or creates (a followed link's final name).
    const std::string& TargetName() const { return m_name; }

  private:
    // The steps after the target's directory is open (m_dirFd, m_base, m_displayName set).
    void Open(bool overwrite);
    void Abort() noexcept;
    // A discarding writer's descriptor, once the checks passed.
    void OpenDiscarding();
    // Gives the temporary the extended attributes of the file it replaces.
    void CopyAttributes();
    // Syncs the target's directory after a rename; false when that failed.
    bool SyncDirectory() noexcept;
    // The rename step of Place: true when the target and the temporary were exchanged.
    bool RenameIntoPlace(const ReplacedCheck& check);
    [[noreturn]] void FailCommit(const std::string& cause);
    // Counts bytes appended and, when the file will be made durable, starts their writeback.
    void Appended(uint64_t bytes);
    // How much one copying call may take: a stretch of writeback at most when it is started.
    uint64_t CopyStep(uint64_t rest) const;
    // CopyFrom's ways of copying bytes, without sharing blocks.
    uint64_t CopyBytes(int fd, uint64_t offset, uint64_t size);
    // Appends size bytes of fd from offset on (both multiples of m_shareBlock) as blocks shared
    // with fd; false, with sharing off from then on, when the file system refuses.
    bool ShareRange(int fd, uint64_t offset, uint64_t size);

    // The file is synced before the rename. On a disk file system, starting the writeback
    // of every stretch this long as soon as it is written lets the disk work while the rest is
    // still being copied, so that the sync waits for the last stretch only instead of the whole
    // file.
    static constexpr uint64_t kWriteBehind = 32u << 20;
    bool m_inMemory = false;       // the temporary lives in tmpfs or ramfs
    bool m_sync = true;            // the file and its directory are synced
    bool m_writeBehind = false;    // synced, on a file system that writes back
    uint64_t m_appended = 0;       // bytes written to the temporary so far
    uint64_t m_writebackFrom = 0;  // where the writeback not yet started begins

    CopyWay m_copyWay = CopyWay::Range;
    uint32_t m_shareBlock = 0;  // the block size while CopyFrom shares blocks, else 0
    std::unique_ptr<char[]> m_copyBuffer;
    std::string m_name;
    std::string m_base;        // last component of m_name
    std::string m_tempBase;    // the temporary's name in the target's directory
    std::string m_displayName;
    int m_dirFd = -1;
#ifdef _WIN32
    std::wstring m_dirPath;    // the directory's full name: Windows takes names, not descriptors
#endif
    int m_fd = -1;
    int m_slot = -1;           // the temporary's entry for the signal handlers
    bool m_replacing = false;
    unsigned m_mode = 0;
    bool m_finished = false;
    bool m_reserved = false;   // pages allocated past the end may be left to give back
    bool m_committed = false;
    bool m_discard = false;  // a dry run's: the bytes go to /dev/null
    bool m_placed = false;
    bool m_exchanged = false;  // placed by exchange: the replaced file is under m_tempBase
    FileIdentity m_placedFile;  // the temporary, as it was put in place
    LinkPolicy m_links = LinkPolicy::Follow;
    FileIdentity m_targetAtStart;
    std::vector<std::string> m_warnings;
};

// A directory reached from a root directory through names none of which is a symbolic link,
// opened once, component by component (openat with O_NOFOLLOW), so that what is written there
// later cannot be sent elsewhere by a directory on the way swapped for a link: the writers take
// its descriptor. The root itself is opened by the caller, as the user named it.
class HeldDirectory {
  public:
    // rootFd/relative, relative being a path of components below the root ("" for the root
    // itself); with make, the components that are missing are made. rootName is the root's name
    // for the messages. Raises Exception with the cause: a component that is a link ("Symbolic
    // link refused: " + its name), is no directory, or cannot be made or opened. With dryRun, the
    // components make would make are not made: the deepest one there is held instead, once it is
    // known to take new entries, and Complete() is false.
    HeldDirectory(int rootFd, const std::string& rootName, const std::string& relative, bool make,
                  bool dryRun = false);
    // The directory name itself, as named (links followed: the user typed it), held from now on.
    explicit HeldDirectory(const std::string& name);
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    int Fd() const { return m_fd; }
    // False for a dry run's directory whose last components are still to be made.
    bool Complete() const { return m_complete; }
    // Whether the names still lead from the root to this directory. Checked before the renames,
    // so that a file is not reported written under a name that no longer leads to it; cause says
    // what changed.
    bool Unmoved(std::string& cause) const;

  private:
    int m_rootFd = -1;  // -1: the directory is the root, held as named
    std::string m_rootName;
    std::string m_relative;
    int m_fd = -1;
    bool m_complete = true;
};

// What a name leads to, for the callers that need more of it than its identity (FileIdentity).
struct FileFacts {
    bool exists = false;
    int error = 0;  // when it does not: the cause, as an errno value
    bool regular = false;
    bool directory = false;
    bool link = false;  // a symbolic link (or, on Windows, another reparse point)
    uint64_t size = 0;
    uint64_t occupied = 0;  // the bytes its blocks take on its file system
};
// The file a name leads to (followLinks: through symbolic links, else the name's own entry).
FileFacts FactsOfName(const std::string& name, bool followLinks = true);
// The file a name leads to as it is opened for reading: exists false, with the cause, when that
// open fails (a file without the right to read it, one that another program holds exclusively).
FileFacts FactsOfOpened(const std::string& name);
// Whether this process may write the file name, or with directory make and remove names in the
// directory name: 0, else the cause as an errno value.
int WriteAccess(const std::string& name, bool directory);
// The directory part of a path ("." when it has none; a root keeps its separator).
std::string DirectoryOfPath(const std::string& path);

// One entry of a directory: its name and what it is (a link is not followed).
struct DirectoryEntry {
    std::string name;
    FileFacts facts;
};
// The entries of a directory but "." and "..", sorted by the bytes of their names, so that a run's
// order is the same on every machine; false, with errno set, when it cannot be read.
bool ListDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries);

#ifdef _WIN32
// A UTF-8 name as Windows' wide calls take it; a long one made absolute and given the "\\?\"
// prefix, past which the system neither folds "." and ".." nor limits the length.
std::wstring WidePath(const std::string& name);
#endif

// Runs fn on a new thread that none of the cleanup signals go to, so that their handlers run on
// a thread that holds what they clean up. Raises what std::thread raises.
std::thread StartThreadWithoutSignals(std::function<void()> fn);

// The processors this process may run on (its affinity, where the system has one), at least 1.
unsigned UsableProcessors();

// A seam for tests: called with each descriptor a writer has just synced, the file's before its
// rename and its directory's after it. Empty to remove it.
void SetSyncHook(std::function<void(int fd)> hook);

// A directory as the user named it (links followed), for the root of HeldDirectory; -1 with
// errno set when it cannot be opened.
int OpenNamedDirectory(const std::string& name);

// For the program: SIGINT, SIGTERM and SIGHUP remove the temporaries of the files being written
// and then end the process as the signal would have (a signal that was ignored when the program
// started stays ignored); SIGXFSZ is ignored, so that a write past the file-size limit fails like
// a full disk instead of killing the process; SIGPIPE is ignored, so that a closed standard output
// is a failed write the program can report.
void InstallSignalCleanup();

// Told of each temporary a SafeFileWriter makes, right before it is made (so a name may be told
// that is then found taken): the descriptor of its directory and its name there. Called with the cleanup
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
#ifndef _WIN32
    sigset_t m_old;
#endif
};

}  // namespace zavrin
