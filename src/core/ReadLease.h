#pragma once
// A read lease on a file that is read in order to be replaced. The system grants it only while no
// process has the file open for writing, and tells the holder, with a signal, as soon as one opens
// it for writing. The handler gives the lease up at once, so that the writer is not kept waiting,
// and notes the break: the holder then leaves the file alone instead of replacing it with what it
// read before the writer's bytes.
namespace zavrin {

class ReadLease {
  public:
    enum class Outcome {
        Held,
        BeingWritten,  // some process has the file open for writing
        // No lease here (not the file's owner without the right to lease any file, a network or
        // other file system without leases): the caller falls back to checks of its own.
        Unavailable
    };

    ReadLease() = default;
    ~ReadLease() { Release(); }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // Takes the lease on the open file behind fd, which must be open for reading only. The lease
    // belongs to that open file (a duplicate of fd is kept), not to its name.
    Outcome Take(int fd);
    bool Held() const { return m_fd >= 0; }
    // Whether the held lease still stands: no writer broke it, and none has the file open for
    // writing now. The second part is asked of the system, so that a writer whose open has begun
    // but whose signal has not come yet counts too.
    bool Intact() const;
    // Gives the lease up (nothing when none is held).
    void Release() noexcept;

  private:
    int m_fd = -1;
    int m_slot = -1;
};

}  // namespace zavrin
