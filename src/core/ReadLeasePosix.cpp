#include "core/ReadLease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zavrin {

namespace {

// The leases this process holds, in a fixed table that the handler walks without locks: a slot is
// filled before its lease is asked for and emptied only after it is given up.
struct LeaseSlot {
    volatile sig_atomic_t fd = -1;  // -1: free
    volatile sig_atomic_t broken = 0;
};
constexpr int kLeaseSlots = 8;
LeaseSlot g_leases[kLeaseSlots];

// A real-time signal of our own: it is queued with the descriptor whose lease a writer breaks.
int LeaseSignal() {
    return SIGRTMIN + 3;
}

// Only calls a handler may make: the writer that broke the lease waits until it is given up.
void Break(LeaseSlot& slot) {
    const int fd = slot.fd;
    if (fd < 0) return;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    slot.broken = 1;
}

extern "C" void OnLeaseBroken(int, siginfo_t* info, void*) {
    const int saved = errno;
    // Only the system's notice (a signal sent with kill carries no descriptor).
    if (info && info->si_code > 0)
        for (LeaseSlot& slot : g_leases)
            if (slot.fd >= 0 && slot.fd == info->si_fd) Break(slot);
    errno = saved;
}

// When the system cannot queue the real-time signal it sends SIGIO instead, which says no more
// than that some lease was broken, and whose default would end the process: every lease held is
// then taken as broken.
extern "C" void OnPlainIoSignal(int) {
    const int saved = errno;
    for (LeaseSlot& slot : g_leases) Break(slot);
    errno = saved;
}

void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = &OnLeaseBroken;
    // Restarted: the signal may come in the middle of any read or write of the run.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(LeaseSignal(), &action, nullptr);
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
        struct sigaction plain {};
        plain.sa_handler = &OnPlainIoSignal;
        plain.sa_flags = SA_RESTART;
        sigemptyset(&plain.sa_mask);
        sigaction(SIGIO, &plain, nullptr);
    }
}

}  // namespace

ReadLease::Outcome ReadLease::Take(int fd) {
    Release();
    if (fd < 0) return Outcome::Unavailable;
    int slot = 0;
    while (slot < kLeaseSlots && g_leases[slot].fd >= 0) ++slot;
    if (slot == kLeaseSlots) return Outcome::Unavailable;
    InstallHandlers();
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Outcome::Unavailable;
    g_leases[slot].broken = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_leases[slot].fd = own;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The signal is set before the lease, which the system may break as soon as it exists.
    if (fcntl(own, F_SETSIG, LeaseSignal()) == 0 && fcntl(own, F_SETLEASE, F_RDLCK) == 0) {
        m_fd = own;
        m_slot = slot;
        return Outcome::Held;
    }
    const int error = errno;
    g_leases[slot].fd = -1;
    close(own);
    return error == EAGAIN ? Outcome::BeingWritten : Outcome::Unavailable;
}

bool ReadLease::Intact() const {
    if (m_fd < 0) return false;
    // Asking for the lease again is refused while a writer has the file open, also one that is
    // still waiting for the lease to be given up. A lease that was broken and given up loses its
    // signal with it, so the signal is set again first.
    const bool noWriter = fcntl(m_fd, F_SETSIG, LeaseSignal()) == 0 && fcntl(m_fd, F_SETLEASE, F_RDLCK) == 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return noWriter && !g_leases[m_slot].broken;
}

void ReadLease::Release() noexcept {
    if (m_fd < 0) return;
    fcntl(m_fd, F_SETLEASE, F_UNLCK);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_leases[m_slot].fd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    close(m_fd);
    m_fd = -1;
    m_slot = -1;
}

}  // namespace zavrin
