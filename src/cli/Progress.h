#pragma once
// The progress line on standard error: files and bytes done, the rate and the time left. Drawn
// only when the caller enables it (standard error is a terminal, the run is long, not quiet),
// at most five times a second and not before the run has taken half a second; erased before any
// other line is written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/StatErr.h"

namespace zavrin {

class ProgressMeter {
  public:
    // A meter that draws nothing.
    ProgressMeter() = default;
    ProgressMeter(int fd, bool enabled) : m_fd(fd), m_enabled(enabled) {}
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    bool Enabled() const { return m_enabled; }
    // The whole run: how many files and how many input bytes.
    void Begin(uint64_t files, uint64_t bytes);
    // How far file number job (any key unique in the run) has got, in its input bytes.
    void FileProgress(uint64_t job, uint64_t bytesDone);
    // File number job is finished; bytes is its whole input size.
    void FileDone(uint64_t job, uint64_t bytes);
    // Erases the line, so that the next text starts on an empty line; the next update draws it
    // again.
    void Clear();

    // The text of the line for these figures (for tests): "zavrin: 3/20 files, 1.2 GiB of 4.0 GiB,
    // 310 MiB/s, 0:09 left". With a width, it fits in width - 1 columns (so that the cursor never
    // wraps to a line the next erase would not reach): the least telling parts go first, the
    // rate, the prefix, the time left, the bytes; what is still too long is cut.
    static std::string Text(uint64_t filesDone, uint64_t files, uint64_t bytesDone, uint64_t bytes,
                            double seconds, size_t width = 0);
    // The columns of the terminal on fd (TIOCGWINSZ; on Windows the console's window), else
    // ColumnsVariable().
    static size_t TerminalWidth(int fd);
    // COLUMNS when it holds a width, else 80.
    static size_t ColumnsVariable();

    // Whether a run is long enough to show progress: several files, or one over 256 MiB.
    static bool LongRun(uint64_t files, uint64_t largestFile) {
        return files > 1 || largestFile > (256u << 20);
    }

  private:
    void Update(bool force = false);

    int m_fd = -1;
    bool m_enabled = false;
    bool m_shown = false;
    uint64_t m_files = 0, m_bytes = 0;
    uint64_t m_filesDone = 0, m_bytesDone = 0;
    std::map<uint64_t, uint64_t> m_running;  // job -> bytes done so far
    std::chrono::steady_clock::time_point m_start{}, m_lastDrawn{};
};

// Hands a run's progress (0 to 100 of the file being read) to a function; the run is given it as
// its progress display.
class ProgressForward : public IProgressDisplay {
  public:
    template <class F>
    explicit ProgressForward(F f) : m_forward(std::move(f)) {}
    ProgressForward(const ProgressForward&) = delete;
    ProgressForward& operator=(const ProgressForward&) = delete;
    void SetPosition(int position) override { m_forward(position); }

  private:
    std::function<void(int)> m_forward;
};

}  // namespace zavrin
