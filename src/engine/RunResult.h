#pragma once
// The outcome of one per-file operation of the engine, with the cause of a failure as a text for
// the user: the library's own text, a refusal, or the system's text for an errno.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zavrin {

// The two forms of the documents the engine writes: the report and the dump.
enum class DocumentFormat { Xml, Json };

struct RunResult {
    bool ok = false;
    std::string cause;  // empty on success; one line, no control characters
    // Of a success: what the user should know though it did not fail the run, one line each.
    std::vector<std::string> warnings;

    explicit operator bool() const { return ok; }
    static RunResult Success() {
        RunResult result;
        result.ok = true;
        return result;
    }
    static RunResult Failure(std::string cause) {
        RunResult result;
        result.cause = std::move(cause);
        return result;
    }
};

// The cause of a failure of a run that read inFile, as one line. The library's texts come nested
// ("An error occured." + carriage return + the reason, sometimes twice): the innermost reason is
// kept. A file that cannot be opened gets the system's reason, found by opening it again (a
// missing file gives "No such file or directory"); a failed write gets the text of
// savedErrno, the errno seen when the failure was caught, when there is one.
std::string FailureCause(const std::exception& e, const std::string& inFile, int savedErrno);

// The same for a failure that is no std::exception.
inline constexpr const char* kUnknownFailure = "An error occured.";

class IProgressDisplay;
class StatErr;

// Makes a run's own status object what every per-file operation works with: batch mode on (an
// error fails the run instead of putting a question to anyone), and the caller's progress display,
// if any, attached. The operation owns it and hands it to the file it loads, so that runs never
// share a log, a process stack or a mode.
void PrepareRunStatus(StatErr& status, IProgressDisplay* progress);

}  // namespace zavrin
