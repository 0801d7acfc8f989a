#include "cli/CliSignals.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/Workers.h"
#include "core/Platform.h"

namespace zavrin {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWorkerSlots = kMaxWorkers;  // as many as -j may start
constexpr int kPathSlots = 8;

// Fixed tables a handler can walk without locks or allocation; changed only with the signals held.
volatile sig_atomic_t g_workers[kWorkerSlots];
struct PathSlot {
    volatile sig_atomic_t live = 0;
    bool directory = false;
    char path[PATH_MAX];
};
PathSlot g_paths[kPathSlots];

struct sigaction g_previous[3];
bool g_installed = false;

int IndexOf(int sig) {
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

// Removes the files of a directory and then the directory, with calls a signal handler may make
// (no opendir, which allocates).
void RemoveDirectoryAndFiles(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                const char* name = entry->d_name;
                const bool dot = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
                if (!dot) unlinkat(fd, name, 0);
                at += entry->d_reclen;
            }
        }
        close(fd);
    }
    rmdir(path);
}

extern "C" void PassOnAndClean(int sig) {
    // A stopped worker is woken, so that it ends too.
    for (int i = 0; i < kWorkerSlots; ++i)
        if (g_workers[i] > 0) {
            kill(static_cast<pid_t>(g_workers[i]), sig);
            kill(static_cast<pid_t>(g_workers[i]), SIGCONT);
        }
    // The driver ends after its workers: one that was putting its files in place finishes that
    // first (its handler waits for it), and none commits anything once the driver is gone. Their
    // results' directory can then go with nothing written into it any more.
    for (int i = 0; i < kWorkerSlots; ++i)
        if (g_workers[i] > 0)
            while (waitpid(static_cast<pid_t>(g_workers[i]), nullptr, 0) < 0 && errno == EINTR) {
            }
    for (PathSlot& slot : g_paths) {
        if (!slot.live) continue;
        if (slot.directory)
            RemoveDirectoryAndFiles(slot.path);
        else
            unlink(slot.path);
    }
    const int i = IndexOf(sig);
    const struct sigaction& previous = g_previous[i];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);  // the platform's cleanup, which ends the process
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void InstallCliSignalHandlers() {
    g_installed = true;
    for (int i = 0; i < 3; ++i) {
        struct sigaction current {};
        sigaction(kSignals[i], nullptr, &current);
        if (current.sa_handler == PassOnAndClean) continue;  // in place already
        g_previous[i] = current;
        if (current.sa_handler == SIG_IGN) continue;  // ignored when the program started
        struct sigaction action {};
        action.sa_handler = PassOnAndClean;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
        sigaction(kSignals[i], &action, nullptr);
    }
}

void RestorePlatformSignalHandlers() {
    if (!g_installed) return;
    for (int i = 0; i < 3; ++i) {
        if (g_previous[i].sa_handler == SIG_IGN) continue;
        sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    for (auto& worker : g_workers) worker = 0;
}

bool AddWorker(pid_t pid) {
    for (auto& worker : g_workers)
        if (worker == 0) {
            worker = pid;
            return true;
        }
    return false;
}

void RemoveWorker(pid_t pid) {
    for (auto& worker : g_workers)
        if (worker == pid) worker = 0;
}

int AddCleanupPath(const std::string& path, bool directory) {
    if (path.size() >= PATH_MAX) return -1;
    CleanupSignalsBlocked blocked;
    for (int i = 0; i < kPathSlots; ++i) {
        PathSlot& slot = g_paths[i];
        if (slot.live) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.directory = directory;
        slot.live = 1;
        return i;
    }
    return -1;
}

void RemoveCleanupPath(int slot) {
    if (slot < 0 || slot >= kPathSlots) return;
    CleanupSignalsBlocked blocked;
    g_paths[slot].live = 0;
}

}  // namespace zavrin
