// Console control on Windows: Ctrl+C, Ctrl+Break and closing the console window (and logoff or
// shutdown) end the program as SIGINT, SIGTERM and SIGHUP do on Linux. The handler runs on a
// thread of its own, which the system starts for the event: it waits for the worker processes
// (which got the event too, sharing the console, and remove their own temporaries), removes the
// command line's temporaries, and then hands the event on to the handler installed before it
// (the platform layer's, which removes the temporaries of the files being written and ends the
// process).

#include <string>
#include <vector>

#include "cli/CliSignals.h"
#include "cli/WindowsFiles.h"
#include "cli/Workers.h"
#include "core/Platform.h"

namespace zavrin {

namespace {

struct PathSlot {
    bool live = false;
    bool directory = false;
    std::string path;
};

constexpr int kPathSlots = 8;

// The tables change only with the cleanup held (CleanupSignalsBlocked, a lock on Windows), which
// the handler takes and never gives back: a driver that goes on meanwhile stops at the next worker
// it starts or temporary it makes, and none is made or started unseen.
std::vector<pid_t> g_workers;
PathSlot g_paths[kPathSlots];
bool g_installed = false;

BOOL WINAPI EndLikeASignal(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    new CleanupSignalsBlocked;  // held until the process ends; the platform's handler takes it again
    // A worker that is putting its files in place finishes that first; the system ends the
    // process a few seconds after a close, so the wait is bounded.
    std::vector<HANDLE> processes;
    for (const pid_t pid : g_workers)
        if (const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)))
            processes.push_back(process);
    for (size_t at = 0; at < processes.size(); at += MAXIMUM_WAIT_OBJECTS) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(processes.size() - at, MAXIMUM_WAIT_OBJECTS));
        WaitForMultipleObjects(n, processes.data() + at, TRUE, 4000);
    }
    for (const HANDLE process : processes) CloseHandle(process);
    for (const PathSlot& slot : g_paths) {
        if (!slot.live) continue;
        if (slot.directory)
            RemoveDirectoryAndFiles(slot.path);
        else
            RemoveFile(slot.path);
    }
    return FALSE;  // on to the platform's handler, and in the end the system's, which ends the process
}

}  // namespace

void InstallCliSignalHandlers() {
    if (g_installed) return;
    g_installed = true;
    SetConsoleCtrlHandler(EndLikeASignal, TRUE);
}

// Nothing to restore: a worker is a process of its own, started anew.
void RestorePlatformSignalHandlers() {}

bool AddWorker(pid_t pid) {
    CleanupSignalsBlocked held;
    if (g_workers.size() >= kMaxWorkers) return false;
    g_workers.push_back(pid);
    return true;
}

void RemoveWorker(pid_t pid) {
    CleanupSignalsBlocked held;
    std::erase(g_workers, pid);
}

int AddCleanupPath(const std::string& path, bool directory) {
    CleanupSignalsBlocked held;
    for (int i = 0; i < kPathSlots; ++i) {
        PathSlot& slot = g_paths[i];
        if (slot.live) continue;
        slot.path = path;
        slot.directory = directory;
        slot.live = true;
        return i;
    }
    return -1;
}

void RemoveCleanupPath(int slot) {
    if (slot < 0 || slot >= kPathSlots) return;
    CleanupSignalsBlocked held;
    g_paths[slot].live = false;
}

}  // namespace zavrin
