#include "cli/StdStreams.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/CliSignals.h"
#include "core/Exception.h"
#include "core/Platform.h"
#include "flv/FlvFormat.h"
#include "flv/oFlv.h"

namespace zavrin {

namespace {

constexpr size_t kCopyBuffer = 1u << 20;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Copies from in (from its current position to its end) to out. False with errno set when a
// read or a write fails.
bool CopyDescriptor(int in, int out) {
    // The kernel copies when it can (a file to a pipe or a file); otherwise through a buffer.
    for (;;) {
        const ssize_t n = sendfile(out, in, nullptr, 1u << 30);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) break;
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    for (;;) {
        const ssize_t n = read(in, buffer.get(), kCopyBuffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

// A private directory of $TMPDIR for the output of one run, removed with what it holds when the
// object goes (and by the signals meanwhile).
class PrivateDirectory {
  public:
    bool Make(std::string& cause) {
        std::string pattern = TemporaryDirectory() + "/zavrin-XXXXXX";
        CleanupSignalsBlocked blocked;
        if (!mkdtemp(pattern.data())) {
            cause = "cannot make a temporary directory in " + TemporaryDirectory() + ": " + ErrnoText(errno);
            return false;
        }
        m_path = pattern;
        m_slot = AddCleanupPath(m_path, true);  // with the files the run writes into it
        return true;
    }
    std::string File() const { return m_path + "/out.flv"; }
    ~PrivateDirectory() {
        if (m_path.empty()) return;
        CleanupSignalsBlocked blocked;
        unlink(File().c_str());
        rmdir(m_path.c_str());
        RemoveCleanupPath(m_slot);
    }

  private:
    std::string m_path;
    int m_slot = -1;
};

}  // namespace

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

StandardInputSpool::~StandardInputSpool() {
    if (!m_named.empty()) {
        CleanupSignalsBlocked blocked;
        unlink(m_named.c_str());
        RemoveCleanupPath(m_slot);
    }
    if (m_fd >= 0) close(m_fd);
}

bool StandardInputSpool::Fill(int fd, std::string& cause) {
    uint8_t header[kFlvHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fd, header + got, sizeof header - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            cause = "cannot read standard input: " + ErrnoText(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    if (got == sizeof header) {
        if (const char* fault = FlvHeaderFault(header)) {
            cause = FailureCause(Exception(fault), "-", 0);
            return false;
        }
    }
    const std::string dir = TemporaryDirectory();
    std::string pattern = dir + "/zavrin-stdin-XXXXXX";
    {
        CleanupSignalsBlocked blocked;
        m_fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd < 0) {
            cause = "cannot spool standard input into " + dir + ": " + ErrnoText(errno);
            return false;
        }
        m_named = pattern;
        m_slot = AddCleanupPath(m_named, false);
    }
    // Without a name nothing can be left behind, whatever ends the program: the engine reaches
    // the file through the descriptor's entry in /proc. Where /proc is missing, the name stays
    // until the spool is destroyed.
    const std::string procPath = "/proc/self/fd/" + std::to_string(m_fd);
    if (access(procPath.c_str(), R_OK) == 0) {
        CleanupSignalsBlocked blocked;
        unlink(m_named.c_str());
        RemoveCleanupPath(m_slot);
        m_named.clear();
        m_path = procPath;
    } else {
        m_path = pattern;
    }
    std::string writeError;
    if (!WriteAllTo(m_fd, std::string(reinterpret_cast<const char*>(header), got), writeError)) {
        cause = "cannot spool standard input into " + dir + ": " + writeError;
        return false;
    }
    if (!CopyDescriptor(fd, m_fd)) {
        cause = "cannot spool standard input into " + dir + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

RunResult InjectToDescriptor(const std::string& inFile, InjectOptions options, int fd) {
    PrivateDirectory dir;
    std::string cause;
    if (!dir.Make(cause)) return RunResult::Failure(cause);
    options.report = false;
    options.outputDerived = true;  // a name of the program's own
    const RunResult result = InjectMetaData(inFile, dir.File(), options);
    if (!result || options.dryRun) return result;
    const int written = open(dir.File().c_str(), O_RDONLY | O_CLOEXEC);
    if (written < 0) return RunResult::Failure("cannot read the temporary output: " + ErrnoText(errno));
    unlink(dir.File().c_str());  // from here on only the descriptor holds it
    const bool copied = CopyDescriptor(written, fd);
    const int error = errno;
    close(written);
    if (!copied) return RunResult::Failure("cannot write standard output: " + ErrnoText(error));
    return RunResult::Success();
}

bool WriteAllTo(int fd, const std::string& text, std::string& cause) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            cause = ErrnoText(errno);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zavrin
