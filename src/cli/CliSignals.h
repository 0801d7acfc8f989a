#pragma once
// What SIGINT, SIGTERM and SIGHUP must take care of beyond the temporaries of the files being
// written (InstallSignalCleanup): the worker processes of a run with -j, which get the signal
// passed on, and the command line's own temporary files (the spooled standard input while it has
// a name, the output for standard output before it is copied). The handlers are laid over the
// platform's and hand the signal on to them, which end the process as the signal would.
// On Windows a console control handler (Ctrl+C, Ctrl+Break, the console closed, logoff, shutdown)
// does the same, and pid_t is a process id.
#include <sys/types.h>

#include <string>

namespace zavrin {

// Lays the handlers over the ones in place. A signal that is ignored stays ignored. Where they
// are in place already, nothing changes.
void InstallCliSignalHandlers();

// In a worker right after fork: the handlers the worker inherited go back to the platform's, so
// that a worker never passes a signal on to its siblings.
void RestorePlatformSignalHandlers();

// A worker that a signal is passed on to, from Add until Remove; the handler then waits for it
// to end before the driver ends. Call with the cleanup signals held (CleanupSignalsBlocked), as
// around fork and around reaping. The table holds kMaxWorkers; false when it is full.
bool AddWorker(pid_t pid);
void RemoveWorker(pid_t pid);

// A file (or, with directory, a directory with the files in it) that a signal removes, from Add
// until Remove.
// Returns its slot, -1 when the table is full or the name too long.
int AddCleanupPath(const std::string& path, bool directory);
void RemoveCleanupPath(int slot);

}  // namespace zavrin
