// Standard input and output as FLV files, on Windows. A file that is open cannot lose its name
// there: the spool of standard input is made to be deleted when its last handle closes, which the
// system does however the program ends; the output for standard output is written into a private
// directory, removed when it has been copied (and by the console control handler meanwhile).
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/CliSignals.h"
#include "cli/StdStreams.h"
#include "cli/WindowsFiles.h"
#include "cli/WorkerHandover.h"
#include "core/Exception.h"
#include "core/Platform.h"
#include "flv/FlvFormat.h"
#include "flv/oFlv.h"

namespace zavrin {

namespace {

constexpr size_t kCopyBuffer = 1u << 20;

std::string g_spooled;  // the spool of this process, or the driver's in a worker
bool g_adopted = false;

// Writes all of the bytes to a handle; false with the error code set when that fails.
bool WriteAllToHandle(HANDLE handle, const char* p, size_t left, DWORD& error) {
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
        if (!WriteFile(handle, p, chunk, &written, nullptr)) {
            error = GetLastError();
            return false;
        }
        p += written;
        left -= written;
    }
    return true;
}

bool WriteAllBytes(int fd, const char* p, size_t left, std::string& cause) {
    while (left > 0) {
        const int n = _write(fd, p, static_cast<unsigned>(std::min<size_t>(left, 1u << 30)));
        if (n < 0) {
            cause = std::strerror(errno);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Copies from descriptor in to its end into the handle out; the cause in words when it fails.
bool CopyInto(int in, HANDLE out, std::string& cause) {
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    for (;;) {
        const int n = _read(in, buffer.get(), kCopyBuffer);
        if (n == 0) return true;
        if (n < 0) {
            cause = std::strerror(errno);
            return false;
        }
        DWORD error = 0;
        if (!WriteAllToHandle(out, buffer.get(), static_cast<size_t>(n), error)) {
            cause = SystemErrorText(error);
            return false;
        }
    }
}

// A private directory of the temporary directory for the output of one run, removed with what
// it holds when the object goes (and by the console control handler meanwhile).
class PrivateDirectory {
  public:
    bool Make(std::string& cause) {
        DWORD error = 0;
        CleanupSignalsBlocked blocked;
        m_path = MakePrivateDirectory(TemporaryDirectory(), "zavrin-", error);
        if (m_path.empty()) {
            cause = "cannot make a temporary directory in " + TemporaryDirectory() + ": " + SystemErrorText(error);
            return false;
        }
        m_slot = AddCleanupPath(m_path, true);  // with the files the run writes into it
        return true;
    }
    std::string File() const { return m_path + "\\out.flv"; }
    ~PrivateDirectory() {
        if (m_path.empty()) return;
        CleanupSignalsBlocked blocked;
        RemoveDirectoryAndFiles(m_path);
        RemoveCleanupPath(m_slot);
    }

  private:
    std::string m_path;
    int m_slot = -1;
};

}  // namespace

std::string SpooledInputName() {
    return g_adopted ? std::string() : g_spooled;
}

void AdoptSpooledInput(const std::string& name) {
    g_spooled = name;
    g_adopted = true;
}

// $TMPDIR when set and not empty (as on Linux, so that one setting serves both), else the
// system's directory for temporaries (TMP, TEMP, the user's profile).
std::string TemporaryDirectory() {
    if (const wchar_t* dir = _wgetenv(L"TMPDIR"); dir && *dir) return NarrowText(dir, wcslen(dir));
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return ".";
    std::string dir = NarrowText(buffer, length);
    if (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':') dir.pop_back();
    return dir;
}

StandardInputSpool::~StandardInputSpool() {
    if (m_fd >= 0) _close(m_fd);
}

bool StandardInputSpool::Fill(int fd, std::string& cause) {
    if (g_adopted) {
        m_path = g_spooled;  // the driver's, which it removes
        return !m_path.empty();
    }
    uint8_t header[kFlvHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        const int n = _read(fd, header + got, static_cast<unsigned>(sizeof header - got));
        if (n == 0) break;
        if (n < 0) {
            cause = std::string("cannot read standard input: ") + std::strerror(errno);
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
    // The spool goes when its last handle closes, whatever ends the program: this process holds
    // one until the spool is destroyed, and the readers (the mapping, the workers of -j) open it
    // with deleting shared, as they always do. Nothing is left for the handler to remove.
    HANDLE spool = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    m_path = MakeNew(
        dir, "zavrin-stdin-",
        [&](const std::wstring& name) {
            spool = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            return spool != INVALID_HANDLE_VALUE;
        },
        error);
    if (m_path.empty()) {
        cause = "cannot spool standard input into " + dir + ": " + SystemErrorText(error);
        return false;
    }
    m_fd = DescriptorOf(spool);
    g_spooled = m_path;
    std::string copyError;
    const bool written = WriteAllToHandle(spool, reinterpret_cast<const char*>(header), got, error);
    if (!written) copyError = SystemErrorText(error);
    const bool copied = written && CopyInto(fd, spool, copyError);
    if (!copied) {
        cause = "cannot spool standard input into " + dir + ": " + copyError;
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
    const HANDLE written = CreateFileW(WidePath(dir.File()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (written == INVALID_HANDLE_VALUE)
        return RunResult::Failure("cannot read the temporary output: " + SystemErrorText(GetLastError()));
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    std::string failure;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(written, buffer.get(), kCopyBuffer, &n, nullptr)) {
            failure = "cannot read the temporary output: " + SystemErrorText(GetLastError());
            break;
        }
        if (n == 0) break;
        std::string writeError;
        if (!WriteAllBytes(fd, buffer.get(), n, writeError)) {
            failure = "cannot write standard output: " + writeError;
            break;
        }
    }
    CloseHandle(written);
    return failure.empty() ? RunResult::Success() : RunResult::Failure(failure);
}

bool WriteAllTo(int fd, const std::string& text, std::string& cause) {
    return WriteAllBytes(fd, text.data(), text.size(), cause);
}

}  // namespace zavrin
