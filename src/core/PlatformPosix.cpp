#include "core/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/Exception.h"
#include "core/PlatformDetail.h"

namespace zavrin {

// ---------------------------------------------------------------------------------------------
// Locale

namespace {

// A cached C locale, so that strftime_l renders the same way whatever the process locale is.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

namespace {
// One category at a time, so that a locale the environment names but the machine lacks for one
// category does not discard the other.
void ReadUserCategory(int mask, const std::function<void(locale_t)>& read) {
    locale_t loc = newlocale(mask, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return;
    read(loc);
    freelocale(loc);
}
}  // namespace

FormatSettings FormatSettings::FromUserLocale() {
    FormatSettings result;
    ReadUserCategory(LC_NUMERIC_MASK, [&](locale_t loc) {
        if (const char* radix = nl_langinfo_l(RADIXCHAR, loc); radix && *radix)
            result.DecimalSeparator = radix;
    });
    ReadUserCategory(LC_TIME_MASK, [&](locale_t loc) {
        if (const char* d = nl_langinfo_l(D_FMT, loc); d && *d) result.ShortDateFormat = d;
        if (const char* t = nl_langinfo_l(T_FMT, loc); t && *t) result.LongTimeFormat = t;
    });
    return result;
}

std::string RenderTime(const std::tm& tm, const std::string& pattern) {
    char buffer[256];
    size_t n = strftime_l(buffer, sizeof buffer, pattern.c_str(), &tm, CLocale());
    return std::string(buffer, n);
}

// ---------------------------------------------------------------------------------------------
// Clock

double Clock::Now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &tm);
    const int64_t days = DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                       static_cast<unsigned>(tm.tm_mday)) +
                         kUnixEpochDay;
    const double ms = ((tm.tm_hour * 60.0 + tm.tm_min) * 60.0 + tm.tm_sec) * 1000.0 + ts.tv_nsec / 1000000;
    return static_cast<double>(days) + ms / kMsPerDay;
}

int32_t Clock::Bias() const {
    tzset();
    return static_cast<int32_t>(timezone / 60);
}

// ---------------------------------------------------------------------------------------------
// Safe replacement of output files

namespace {

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name at the end of the chain of symbolic links that starts at name (name itself when it is
// no link); the last name need not exist. Only the last component is followed: directories on
// the way are left to the kernel. A chain that does not end is refused like any other target
// that cannot be created.
std::string FinalLinkTarget(const std::string& name) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
    std::string target = name;
    for (int hops = 0;; ++hops) {
        struct stat lst {};
        if (lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return target;
        if (hops == kMaxLinks) throw Exception("Error 1011 " + name);
        std::string next(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(target.c_str(), next.data(), next.size());
        if (n < 0 || static_cast<size_t>(n) >= next.size()) throw Exception("Error 1011 " + name);
        next.resize(static_cast<size_t>(n));
        if (next.empty()) throw Exception("Error 1011 " + name);
        // A relative link is relative to the directory that holds the link.
        target = next.front() == '/' ? next : DirectoryOf(target) + "/" + next;
    }
}

unsigned CurrentUmask() {
    mode_t old = umask(0);
    umask(old);
    return old;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Temporaries known to the signal handlers

namespace {

// A fixed table that a signal handler can walk without locks or allocation: a slot is filled
// while the cleanup signals are blocked and only then marked live.
struct TemporarySlot {
    volatile sig_atomic_t live = 0;
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
constexpr int kTemporarySlots = 16;
TemporarySlot g_temporaries[kTemporarySlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t CleanupSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    return set;
}


TemporaryObserver g_temporaryObserver = nullptr;

// Called with the cleanup signals blocked. -1 when the table is full: that temporary is then not
// removed by a signal, which only matters for a caller writing more than 16 files at once.
int RegisterTemporary(int dirFd, const std::string& name) {
    for (int i = 0; i < kTemporarySlots; ++i) {
        TemporarySlot& slot = g_temporaries[i];
        if (slot.live) continue;
        slot.dirFd = dirFd;
        std::memcpy(slot.name, name.c_str(), std::min(name.size() + 1, sizeof slot.name));
        slot.name[sizeof slot.name - 1] = '\0';
        slot.live = 1;
        return i;
    }
    return -1;
}

void UnregisterTemporary(int slot) {
    if (slot >= 0) g_temporaries[slot].live = 0;
}

extern "C" void RemoveTemporariesAndDie(int sig) {
    for (TemporarySlot& slot : g_temporaries)
        if (slot.live) unlinkat(slot.dirFd, slot.name, 0);
    // Ended as the signal ends a process, so that the caller sees 128 + n.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

void SetTemporaryObserver(TemporaryObserver observer) {
    g_temporaryObserver = observer;
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    const sigset_t set = CleanupSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &m_old);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void InstallSignalCleanup() {
    for (int sig : kCleanupSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // nohup and background jobs keep theirs
        struct sigaction action {};
        action.sa_handler = RemoveTemporariesAndDie;
        action.sa_mask = CleanupSignalSet();
        sigaction(sig, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// ---------------------------------------------------------------------------------------------
// Safe replacement

namespace {

FileIdentity FileIdentityOf(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<uint64_t>(st.st_size);
    id.modifiedSeconds = st.st_mtim.tv_sec;
    id.modifiedNanoseconds = st.st_mtim.tv_nsec;
    return id;
}

}  // namespace

FileIdentity FileIdentity::OfName(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? FileIdentityOf(st) : FileIdentity{};
}

FileIdentity FileIdentity::OfDescriptor(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? FileIdentityOf(st) : FileIdentity{};
}

namespace {

// A name for the temporary that no other writer picks (see TemporaryNameFrom).
std::string TemporaryName(const std::string& base, unsigned attempt) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(getpid()) << 32 ^
               attempt;
    }
    return TemporaryNameFrom(base, bits);
}

}  // namespace

SafeFileWriter::SafeFileWriter(const std::string& name, bool overwrite, LinkPolicy links, bool discard)
    : m_displayName(name), m_discard(discard), m_links(links) {
    // A followed link leads to the file it names, which is written, not the link; also when that
    // file does not exist yet (a dangling link), where it is created.
    const std::string target = links == LinkPolicy::Follow ? FinalLinkTarget(name) : name;
    m_name = target;
    m_base = BaseOf(target);
    if (m_base.empty()) throw Exception("Error 1011 " + name);
    // O_PATH: a directory that may be written but not listed (mode 0333) still takes the file.
    m_dirFd = open(DirectoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) throw Exception("Error 1011 " + name);
    Open(overwrite);
}

SafeFileWriter::SafeFileWriter(int directoryFd, const std::string& base, const std::string& displayName,
                               bool overwrite, bool discard)
    : m_name(displayName),
      m_base(base),
      m_displayName(displayName),
      m_discard(discard),
      m_links(LinkPolicy::Refuse) {
    if (m_base.empty() || m_base == "." || m_base == ".." || m_base.find('/') != std::string::npos)
        throw Exception("Error 1011 " + displayName);
    if (discard && directoryFd < 0) {
        OpenDiscarding();
        return;
    }
    m_dirFd = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (m_dirFd < 0) throw Exception("Error 1011 " + displayName);
    Open(overwrite);
}

void SafeFileWriter::Open(bool overwrite) {
    const std::string& name = m_displayName;
    struct stat st {};
    bool exists = false;
    if (fstatat(m_dirFd, m_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
    } else if (errno != ENOENT) {  // a name too long, a directory on the way that is none, ...
        Abort();
        throw Exception("Error 1011 " + name);
    }
    if (exists && S_ISLNK(st.st_mode)) {
        Abort();
        throw Exception(kLinkRefused + name);
    }
    if (exists && !overwrite) {
        Abort();
        throw Exception("Error 1010 " + name);
    }
    if (exists) {
        if (!S_ISREG(st.st_mode) || faccessat(m_dirFd, m_base.c_str(), W_OK, AT_EACCESS) != 0) {
            Abort();
            throw Exception("Error 1011 " + name);
        }
        m_replacing = true;
        m_mode = st.st_mode & 07777;
        m_targetAtStart = FileIdentityOf(st);
    } else {
        m_mode = 0666 & ~CurrentUmask();
    }
    if (m_discard) {
        // Where the temporary would be made.
        if (faccessat(m_dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
            Abort();
            throw Exception("Error 1011 " + name);
        }
        OpenDiscarding();
        return;
    }
    {
        CleanupSignalsBlocked blocked;
        for (unsigned attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            std::string candidate = TemporaryName(m_base, attempt);
            // Told before the file exists: a process killed between making it and telling would
            // leave it behind. A name that turns out taken was told for nothing, and its random
            // letters make it another writer's only by a chance not worth a round trip.
            if (g_temporaryObserver) g_temporaryObserver(m_dirFd, candidate.c_str());
            m_fd = openat(m_dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd >= 0) {
                m_tempBase = std::move(candidate);
                m_slot = RegisterTemporary(m_dirFd, m_tempBase);
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    if (m_fd < 0) {
        Abort();
        throw Exception("Error 1011 " + name);
    }
    // A replaced file keeps its owner where we may set it (running as root over other users'
    // files); elsewhere the call fails harmlessly. Before fchmod, which it would otherwise undo
    // for set-id bits.
    if (m_replacing) {
        [[maybe_unused]] const int ignored = fchown(m_fd, st.st_uid, st.st_gid);
    }
    if (fchmod(m_fd, m_mode) != 0) {
        Abort();
        throw Exception("Error 1011 " + name);
    }
    // In memory there is no writeback to start, and copying in parts there only adds calls.
    struct statfs fs {};
    const bool known = fstatfs(m_fd, &fs) == 0;
    m_inMemory = known && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    m_writeBehind = m_sync && !m_inMemory;
    // Into these file systems the kernel's copy between files shares no blocks and offloads
    // nothing: it passes the bytes through a pipe a few pages at a time, which took longer than one
    // buffer read and written here. On ext4 a third longer (1 GB: 0.34 s against 0.19 s) wherever
    // the input's and the output's offsets differ within a page, as they do for every body that
    // new metadata moved; in tmpfs about 5 %. Elsewhere (shared extents, a server that copies) the
    // kernel goes first.
    if (known && (m_inMemory || fs.f_type == EXT4_SUPER_MAGIC)) m_copyWay = CopyWay::Read;
}

void SafeFileWriter::OpenDiscarding() {
    m_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (m_fd < 0) {
        Abort();
        throw Exception("Error 1011 " + m_displayName);
    }
    m_sync = m_writeBehind = false;
    m_copyWay = CopyWay::SendFile;  // the kernel copies no range into a device
}

SafeFileWriter::~SafeFileWriter() {
    if (!m_committed) Abort();
}

void SafeFileWriter::Abort() noexcept {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (!m_tempBase.empty()) {
        CleanupSignalsBlocked blocked;
        unlinkat(m_dirFd, m_tempBase.c_str(), 0);
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    if (m_dirFd >= 0) {
        close(m_dirFd);
        m_dirFd = -1;
    }
}

void SafeFileWriter::Write(const void* data, size_t size) {
    if (m_fd < 0) throw Exception("Error 1012" + m_displayName);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(m_fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Abort();
            throw Exception("Error 1012" + m_displayName);
        }
        p += n;
        size -= static_cast<size_t>(n);
        Appended(static_cast<uint64_t>(n));
    }
}

void SafeFileWriter::Appended(uint64_t bytes) {
    m_appended += bytes;
    if (!m_writeBehind || m_appended - m_writebackFrom < kWriteBehind) return;
    // Only a start: a failure shows, if it matters, in the sync that Finish does.
    sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom),
                    static_cast<off_t>(m_appended - m_writebackFrom), SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_appended;
}

uint64_t SafeFileWriter::CopyStep(uint64_t rest) const {
    return m_writeBehind ? std::min(rest, kWriteBehind) : rest;
}

uint32_t SafeFileWriter::BlockSize() const {
    struct statfs fs {};
    constexpr uint32_t kLeast = 4096;
    if (m_fd < 0 || fstatfs(m_fd, &fs) != 0 || fs.f_bsize <= kLeast || fs.f_bsize > (1 << 20)) return kLeast;
    return static_cast<uint32_t>(fs.f_bsize);
}

uint32_t SafeFileWriter::ShareBlocksWith(int fd) {
    if (m_fd < 0 || m_appended != 0) return 0;
    const uint32_t block = BlockSize();
    file_clone_range range{};
    range.src_fd = fd;
    range.src_length = block;
    if (ioctl(m_fd, FICLONERANGE, &range) != 0) return 0;
    if (ftruncate(m_fd, 0) != 0) {
        Abort();
        throw Exception("Error 1012" + m_displayName);
    }
    m_shareBlock = block;
    return block;
}

bool SafeFileWriter::ShareRange(int fd, uint64_t offset, uint64_t size) {
    file_clone_range range{};
    range.src_fd = fd;
    range.src_offset = offset;
    range.src_length = size;
    range.dest_offset = m_appended;
    // Refused (a source cut shorter meanwhile included): the bytes are copied instead, which
    // finds a cut source as it always did.
    if (ioctl(m_fd, FICLONERANGE, &range) != 0) {
        m_shareBlock = 0;
        return false;
    }
    if (lseek(m_fd, static_cast<off_t>(m_appended + size), SEEK_SET) < 0) {
        Abort();
        throw Exception("Error 1012" + m_displayName);
    }
    // Shared blocks have nothing to write back; what was written before them does.
    if (m_writeBehind && m_appended > m_writebackFrom)
        sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom),
                        static_cast<off_t>(m_appended - m_writebackFrom), SYNC_FILE_RANGE_WRITE);
    m_appended += size;
    m_writebackFrom = m_appended;
    return true;
}

uint64_t SafeFileWriter::CopyFrom(int fd, uint64_t offset, uint64_t size) {
    if (m_fd < 0) throw Exception("Error 1012" + m_displayName);
    const uint64_t block = m_shareBlock;
    if (block == 0 || size < 2 * block || offset % block != m_appended % block)
        return CopyBytes(fd, offset, size);
    const uint64_t head = (block - offset % block) % block;
    const uint64_t whole = (size - head) / block * block;
    const uint64_t copied = CopyBytes(fd, offset, head);
    if (copied < head) return copied;
    if (!ShareRange(fd, offset + head, whole)) return head + CopyBytes(fd, offset + head, size - head);
    return head + whole + CopyBytes(fd, offset + head + whole, size - head - whole);
}

uint64_t SafeFileWriter::CopyBytes(int fd, uint64_t offset, uint64_t size) {
    uint64_t copied = 0;
    const auto fail = [this] {
        Abort();
        throw Exception("Error 1012" + m_displayName);
    };
    // Between file systems (or where the kernel cannot copy ranges) the next way is taken and
    // kept for the writer's later runs, so that a failing call is not made once per run.
    while (copied < size && m_copyWay == CopyWay::Range) {
        loff_t from = static_cast<loff_t>(offset + copied);
        const ssize_t n = copy_file_range(fd, &from, m_fd, nullptr, CopyStep(size - copied), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return copied;  // the source ended
        if (n < 0) {
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
                fail();
            m_copyWay = CopyWay::SendFile;
            break;
        }
        copied += static_cast<uint64_t>(n);
        Appended(static_cast<uint64_t>(n));
    }
    while (copied < size && m_copyWay == CopyWay::SendFile) {
        off_t from = static_cast<off_t>(offset + copied);
        const size_t step = static_cast<size_t>(std::min<uint64_t>(CopyStep(size - copied), 1u << 30));
        const ssize_t n = sendfile(m_fd, fd, &from, step);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return copied;
        if (n < 0) {
            if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) fail();
            m_copyWay = CopyWay::Read;
            break;
        }
        copied += static_cast<uint64_t>(n);
        Appended(static_cast<uint64_t>(n));
    }
    // Last, through one buffer that every run reuses: never by writing from a mapping of the
    // source, which would fault each of its pages into this process.
    constexpr size_t kCopyBuffer = 1u << 20;
    if (copied < size && !m_copyBuffer) m_copyBuffer = std::make_unique<char[]>(kCopyBuffer);
    while (copied < size) {
        const ssize_t n = pread(fd, m_copyBuffer.get(), static_cast<size_t>(std::min<uint64_t>(size - copied, kCopyBuffer)),
                                static_cast<off_t>(offset + copied));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return copied;
        if (n < 0) fail();
        Write(m_copyBuffer.get(), static_cast<size_t>(n));
        copied += static_cast<uint64_t>(n);
    }
    return copied;
}

void SafeFileWriter::Reserve(uint64_t bytes) {
    // ramfs, in memory too, refuses the call: nothing is reserved there.
    if (m_fd < 0 || bytes == 0 || !m_inMemory) return;
    if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(std::min<uint64_t>(bytes, INT64_MAX))) == 0)
        m_reserved = true;
}

void SafeFileWriter::Finish() {
    if (m_finished) return;
    if (m_fd < 0) throw Exception("Error 1013 " + m_displayName);
    // Setting the size the file has frees what a reservation left allocated past its end.
    if (m_reserved) {
        struct stat st {};
        if (fstat(m_fd, &st) != 0 || ftruncate(m_fd, st.st_size) != 0) {
            Abort();
            throw Exception("Error 1013 " + m_displayName);
        }
    }
    if (m_replacing && !m_discard) CopyAttributes();
    // On disk before the rename: else a crash right after it could leave neither version of a
    // replaced file, and of a new one an empty file or none, where the run had reported it made
    // (and its input may have been removed since).
    if (m_sync && fsync(m_fd) != 0) {
        Abort();
        throw Exception("Error 1013 " + m_displayName);
    }
    if (m_sync && InstalledSyncHook()) InstalledSyncHook()(m_fd);
    const int fd = std::exchange(m_fd, -1);
    if (close(fd) != 0) {
        Abort();
        throw Exception("Error 1013 " + m_displayName);
    }
    m_finished = true;
}

uint64_t SafeFileWriter::Occupied() const {
    struct stat st {};
    return m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

namespace {

const char* const kTargetChanged = "File changed while it was being replaced: ";

// renameat2 is missing, or the file system lacks the flag asked for (network file systems, some
// stacked ones): a plain rename then has to do.
bool RenameFlagUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

FileIdentity IdentityAt(int dirFd, const std::string& base) {
    struct stat st {};
    return fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? FileIdentityOf(st) : FileIdentity{};
}

}  // namespace

void SafeFileWriter::FailCommit(const std::string& cause) {
    const int error = errno;  // for the cause of an "Error 1013"
    Abort();
    errno = error;
    throw Exception(cause);
}

bool SafeFileWriter::RenameIntoPlace(const ReplacedCheck& check) {
    const char* temp = m_tempBase.c_str();
    const char* base = m_base.c_str();
    if (m_replacing) {
        if (renameat2(m_dirFd, temp, m_dirFd, base, RENAME_EXCHANGE) == 0) return true;
        // A target that is gone fails the check like any other change.
        if (errno != ENOENT && !RenameFlagUnsupported(errno)) FailCommit("Error 1013 " + m_displayName);
        if (std::string cause = check(IdentityAt(m_dirFd, m_base)); !cause.empty()) FailCommit(cause);
    } else {
        if (renameat2(m_dirFd, temp, m_dirFd, base, RENAME_NOREPLACE) == 0) return false;
        if (errno == EEXIST) FailCommit(kTargetChanged + m_displayName);
        if (!RenameFlagUnsupported(errno)) FailCommit("Error 1013 " + m_displayName);
    }
    if (renameat(m_dirFd, temp, m_dirFd, base) != 0) FailCommit("Error 1013 " + m_displayName);
    return false;
}

void SafeFileWriter::Place(const ReplacedCheck& check) {
    if (m_placed || m_committed) return;
    if (m_discard) throw Exception("Error 1013 " + m_displayName);  // a dry run's writer places nothing
    Finish();
    CleanupSignalsBlocked blocked;
    // A link put in the target's place since the start is refused as it would have been then.
    struct stat st {};
    if (m_links == LinkPolicy::Refuse && fstatat(m_dirFd, m_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        Abort();
        throw Exception(kLinkRefused + m_displayName);
    }
    const ReplacedCheck unchanged = [this](const FileIdentity& replaced) {
        return replaced.SameFileUnchanged(m_targetAtStart) ? std::string() : kTargetChanged + m_displayName;
    };
    const ReplacedCheck& judge = check ? check : unchanged;
    m_placedFile = IdentityAt(m_dirFd, m_tempBase);
    m_exchanged = RenameIntoPlace(judge);
    if (m_exchanged) {
        // What came out is what this commit replaced, whoever put it there.
        if (std::string cause = judge(IdentityAt(m_dirFd, m_tempBase)); !cause.empty()) {
            if (renameat2(m_dirFd, m_tempBase.c_str(), m_dirFd, m_base.c_str(), RENAME_EXCHANGE) != 0) {
                // Ours stays in place; what it replaced is left under the temporary's name.
                UnregisterTemporary(std::exchange(m_slot, -1));
                m_tempBase.clear();
            }
            FailCommit(cause);
        }
    } else {
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    m_placed = true;
}

void SafeFileWriter::Settle() {
    if (!m_placed || m_committed) return;
    // What is under the temporary's name now is the file replaced: gone before the directory is
    // synced, so that a crash cannot bring it back beside the new one.
    if (!m_tempBase.empty()) {
        CleanupSignalsBlocked blocked;
        unlinkat(m_dirFd, m_tempBase.c_str(), 0);
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    const bool durable = SyncDirectory();
    Abort();
    m_committed = true;
    // In place, but not known to survive a crash: a caller that goes on to remove the input must
    // not take this for success.
    if (!durable) throw Exception("Error 1013 " + m_displayName);
}

void SafeFileWriter::TakeBack() noexcept {
    if (!m_placed || m_committed) return;
    CleanupSignalsBlocked blocked;
    // Only our file is taken away: one that replaced it meanwhile stays.
    const bool ours = IdentityAt(m_dirFd, m_base).SameFile(m_placedFile);
    if (m_exchanged && ours) {
        if (renameat2(m_dirFd, m_tempBase.c_str(), m_dirFd, m_base.c_str(), RENAME_EXCHANGE) != 0) {
            UnregisterTemporary(std::exchange(m_slot, -1));  // the replaced file stays where it is
            m_tempBase.clear();
        }
    } else if (!m_exchanged && ours && !m_replacing) {
        unlinkat(m_dirFd, m_base.c_str(), 0);
    }
    m_placed = false;
    Abort();
}

bool SafeFileWriter::SyncDirectory() noexcept {
    if (!m_sync) return true;
    // The held descriptor may be O_PATH, which cannot be synced. A directory this process may
    // write but not read (mode 0333 for a user without the right to read it) cannot be opened
    // for it at all: there the rename is left to the file system's own schedule.
    const int fd = openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool synced = fsync(fd) == 0 || errno == EINVAL;  // EINVAL: a file system without syncs
    if (synced && InstalledSyncHook()) InstalledSyncHook()(fd);
    close(fd);
    return synced;
}

void SafeFileWriter::CopyAttributes() {
    // Read from the file the name leads to now, when it is still the one replaced.
    const int source =
        openat(m_dirFd, m_base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source < 0) {
        if (errno != ENOENT)
            m_warnings.push_back("extended attributes not kept: " + std::string(std::strerror(errno)));
        return;
    }
    const auto warn = [this](const std::string& what) {
        m_warnings.push_back(what + ": " + std::strerror(errno));
    };
    // Sized by asking first; a list or value that grows in between is asked for again.
    const auto read = [](const std::function<ssize_t(char*, size_t)>& call, std::string& out) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const ssize_t size = call(nullptr, 0);
            if (size < 0) return false;
            out.assign(static_cast<size_t>(size), '\0');
            const ssize_t n = call(out.data(), out.size());
            if (n >= 0) {
                out.resize(static_cast<size_t>(n));
                return true;
            }
            if (errno != ERANGE) return false;
        }
        return false;
    };
    std::string names;
    if (!FileIdentity::OfDescriptor(source).SameFile(m_targetAtStart)) {
        names.clear();
    } else if (!read([&](char* p, size_t n) { return flistxattr(source, p, n); }, names)) {
        if (errno != ENOTSUP) warn("extended attributes not kept");
        names.clear();
    }
    std::string value, present;
    for (size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.empty()) continue;
        if (!read([&](char* p, size_t n) { return fgetxattr(source, name.c_str(), p, n); }, value)) {
            if (errno != ENODATA) warn("extended attribute " + name + " not kept");
            continue;
        }
        // What the new file has already (a label given by the system, an access list made from
        // the directory's default one) is left as it is when it is the same: setting it could
        // need a right the process lacks.
        if (read([&](char* p, size_t n) { return fgetxattr(m_fd, name.c_str(), p, n); }, present) &&
            present == value)
            continue;
        if (fsetxattr(m_fd, name.c_str(), value.data(), value.size(), 0) != 0)
            warn("extended attribute " + name + " not kept");
    }
    close(source);
}

namespace {

FileFacts FactsOf(const struct stat& st) {
    FileFacts facts;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    facts.link = S_ISLNK(st.st_mode);
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.occupied = static_cast<uint64_t>(st.st_blocks) * 512;
    return facts;
}

FileFacts Missing(int error) {
    FileFacts facts;
    facts.error = error;
    return facts;
}

}  // namespace

FileFacts FactsOfName(const std::string& name, bool followLinks) {
    struct stat st {};
    const int statted = followLinks ? stat(name.c_str(), &st) : lstat(name.c_str(), &st);
    return statted == 0 ? FactsOf(st) : Missing(errno);
}

FileFacts FactsOfOpened(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Missing(errno);
    struct stat st {};
    const int statted = fstat(fd, &st);
    const int error = errno;
    close(fd);
    return statted == 0 ? FactsOf(st) : Missing(error);
}

int WriteAccess(const std::string& name, bool directory) {
    return access(name.c_str(), directory ? W_OK | X_OK : W_OK) == 0 ? 0 : errno;
}

bool ListDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A name that went meanwhile is no loss.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        entries.push_back({name, FactsOf(st)});
    }
    const int error = errno;
    closedir(dir);
    errno = error;
    if (error != 0) return false;
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

std::string DirectoryOfPath(const std::string& path) {
    return DirectoryOf(path);
}

std::thread StartThreadWithoutSignals(std::function<void()> fn) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(fn));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

unsigned UsableProcessors() {
#ifdef __linux__
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

int OpenNamedDirectory(const std::string& name) {
    return open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens relative below rootFd one component at a time, never through a link; the descriptor, or
// -1 with the cause. With reached (a dry run's walk, make set), nothing is made: the walk stops
// at the first component missing, once the directory it would be made in takes new entries, and
// reached is left holding the components walked.
int WalkBelow(int rootFd, const std::string& rootName, const std::string& relative, bool make,
              std::string& cause, std::string* reached) {
    int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        cause = rootName + ": " + std::strerror(errno);
        return -1;
    }
    std::string shown = rootName;
    for (const std::string& part : PathComponents(relative)) {
        shown = JoinedName(shown, part);
        if (part == "..") {
            cause = shown + " leads out of " + rootName;
            close(fd);
            return -1;
        }
        if (make && reached && faccessat(fd, part.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0) return fd;
            cause = "cannot make " + shown + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        if (make && !reached && mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            cause = "cannot make " + shown + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            struct stat st {};
            if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                cause = kLinkRefused + shown;
            } else if (error == ENOTDIR) {
                cause = shown + " is not a directory";
            } else {
                cause = shown + ": " + std::strerror(error);
            }
            close(fd);
            return -1;
        }
        close(fd);
        fd = next;
        if (reached) *reached = JoinedName(*reached, part);
    }
    return fd;
}

void CloseDescriptor(int fd) noexcept {
    close(fd);
}

}  // namespace zavrin
