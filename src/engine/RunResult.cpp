#include "engine/RunResult.h"

#include <cerrno>
#include <cstring>

#include "core/Platform.h"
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
    const FileFacts file = FactsOfOpened(name);
    if (!file.exists) return ErrnoText(file.error);
    if (file.directory) return ErrnoText(EISDIR);
    if (!file.regular) return "Not a regular file";
    if (file.size == 0) return "Empty file";
    return std::string(kOpenFailed) + name;
}

// Why a file cannot be created or replaced: the directory it goes into, then the file itself.
std::string CreateCause(const std::string& name, int savedErrno) {
    const std::string dir = DirectoryOfPath(name);
    const FileFacts directory = FactsOfName(dir);
    if (!directory.exists) return ErrnoText(directory.error);
    if (!directory.directory) return ErrnoText(ENOTDIR);
    const FileFacts target = FactsOfName(name, false);
    if (target.directory) return ErrnoText(EISDIR);
    if (const int error = WriteAccess(dir, true)) return ErrnoText(error);
    if (target.exists)
        if (const int error = WriteAccess(name, false)) return ErrnoText(error);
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
