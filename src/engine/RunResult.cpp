/*
 * Sets up a run's status object and turns a caught exception into one line for the user.
 * FailureCause keeps the text after the last carriage return and picks a branch by how it begins.
 * For open and create errors the helpers probe the file system again, so their answer describes
 * its state at that moment, which may differ from the state at the failure.
 */
#include "engine/RunResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/StatErr.h"

namespace zavrin {

void PrepareRunStatus(StatErr& status, IProgressDisplay* progress) {
    status.SetBatch(true);
    if (progress) status.AttachProgressDisplay(progress);
}

namespace {

constexpr const char* kOpenFailed = "Cannot open file ";
constexpr const char* kBadSignature = "Bad FLV Signature.";
constexpr const char* kNotFlv = "Not a FLV file.";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Why a file the loader could not open or map is refused, found by trying again.
std::string OpenCause(const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ErrnoText(errno);
    struct stat st {};
    const int statted = fstat(fd, &st);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    if (statted != 0) return ErrnoText(error);
    if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    if (st.st_size == 0) return "Empty file";
    // The retry found a regular, non-empty file that opens, so only the general text is left.
    return std::string(kOpenFailed) + name;
}

std::string DirectoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    // "a.xml" gives ".", "/a.xml" gives "/", "/tmp/a.xml" gives "/tmp".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Why a file cannot be created or replaced: the directory it goes into, then the file itself.
std::string CreateCause(const std::string& name, int savedErrno) {
    const std::string dir = DirectoryOf(name);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return ErrnoText(errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoText(ENOTDIR);
    if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return ErrnoText(errno);
    if (lstat(name.c_str(), &st) == 0 && access(name.c_str(), W_OK) != 0) return ErrnoText(errno);
    // The caller's errno comes after the probes, which can tell a directory problem from one with
    // the file itself.
    if (savedErrno != 0) return ErrnoText(savedErrno);
    return "cannot be created";
}

}  // namespace

std::string FailureCause(const std::exception& e, const std::string& inFile, int savedErrno) {
    const std::string text = e.what();
    const size_t cr = text.rfind('\r');
    std::string reason = cr == std::string::npos ? text : text.substr(cr + 1);
    if (reason.empty()) reason = kUnknownFailure;
    if (reason == kBadSignature) return kNotFlv;
    if (StartsWith(reason, kOpenFailed)) return OpenCause(inFile);
    // The safe replacement's file errors: "Error 1011 " + name (create), "Error 1012" + name
    // (write), "Error 1013 " + name (finish: flush, rename), "Error 1010 " + name (exists).
    if (StartsWith(reason, "Error 101") && reason.size() >= 10) {
        // In "Error 1011 a.xml" the digit at index 9 is the code "1", and the rest from index 10,
        // less its space, is "a.xml".
        std::string name = reason.substr(10);
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        const char code = reason[9];
        if (code == '1') return "cannot create " + name + ": " + CreateCause(name, savedErrno);
        if (code == '2' || code == '3') {
            const char* verb = code == '2' ? "cannot write " : "cannot complete ";
            return verb + name + (savedErrno != 0 ? ": " + ErrnoText(savedErrno) : std::string());
        }
        if (code == '0') return name + " exists";
    }
    // Codes other than 0 to 3 also end here.
    return StatErr::CleanText(reason);
}

}  // namespace zavrin
