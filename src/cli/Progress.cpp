/*
 * Keeps the figures of a run and redraws them as one terminal line. Begin sets the totals and the
 * start time, from which the rate and the first draw are reckoned, so it has to come before the
 * progress calls. FileProgress and FileDone change the counts and go through Update, which limits
 * how often a line is drawn, has Text compose it and writes it over the old one. Clear takes the
 * line away before other output.
 */
#include "cli/Progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr const char* kErase = "\r\033[K";

void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) return;  // a progress line is not worth a failure
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Bytes in the largest unit that keeps the number at or above 1, one decimal.
std::string Bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string Duration(double seconds) {
    // Rounded before it is split, so that 3599.6 seconds become 3600 and print as 1:00:00, not as
    // 59:60.
    const auto total = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

}  // namespace

std::string ProgressMeter::Text(uint64_t filesDone, uint64_t files, uint64_t bytesDone, uint64_t bytes,
                                double seconds, size_t width) {
    std::string prefix = "zavrin: ", rate, left;
    std::string count = std::to_string(filesDone) + "/" + std::to_string(files) + " files";
    std::string amount = ", " + Bytes(static_cast<double>(bytesDone)) + " of " + Bytes(static_cast<double>(bytes));
    // No elapsed time or no bytes means no rate to divide by, so both parts stay empty.
    if (seconds > 0 && bytesDone > 0) {
        const double perSecond = static_cast<double>(bytesDone) / seconds;
        rate = ", " + Bytes(perSecond) + "/s";
        // The counts are unsigned: the comparison keeps a count past the total from wrapping round
        // to a huge time.
        const double time = bytes > bytesDone ? static_cast<double>(bytes - bytesDone) / perSecond : 0;
        left = ", " + Duration(time) + " left";
    }
    const auto text = [&] { return prefix + count + amount + rate + left; };
    if (width == 0) return text();
    const size_t room = width > 1 ? width - 1 : 0;
    // With 62 characters and width 50 the room is 49: dropping a 13-character rate leaves 49, and
    // the loop stops. The file count is not in the list, so it can only be cut.
    for (std::string* part : {&rate, &prefix, &left, &amount}) {
        if (text().size() <= room) break;
        part->clear();
    }
    std::string fitted = text();
    if (fitted.size() > room) fitted.resize(room);
    return fitted;
}

size_t ProgressMeter::ColumnsVariable() {
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // The whole value has to be a number in range: 120 is taken, while 120x, 0 and 10001 give
        // 80.
        if (end != columns && *end == '\0' && value > 0 && value <= 10000) return static_cast<size_t>(value);
    }
    return 80;
}

void ProgressMeter::Begin(uint64_t files, uint64_t bytes) {
    m_files = files;
    m_bytes = bytes;
    m_start = Clock::now();
}

void ProgressMeter::FileProgress(uint64_t job, uint64_t bytesDone) {
    if (!m_enabled) return;
    m_running[job] = bytesDone;
    Update();
}

void ProgressMeter::FileDone(uint64_t job, uint64_t bytes) {
    if (!m_enabled) return;
    // The partial count goes before the full size is added, or the sum in Update would hold this
    // file twice.
    m_running.erase(job);
    ++m_filesDone;
    m_bytesDone += bytes;
    Update();
}

void ProgressMeter::Clear() {
    if (!m_shown) return;
    WriteAll(m_fd, kErase);
    // With no line shown, the next Update need not wait out kRedraw.
    m_shown = false;
}

void ProgressMeter::Update(bool force) {
    const auto now = Clock::now();
    if (!force && (now - m_start < kFirstDraw || (m_shown && now - m_lastDrawn < kRedraw))) return;
    uint64_t done = m_bytesDone;
    for (const auto& [job, bytes] : m_running) done += bytes;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    // The width is asked for at every draw (at most five a second), as the window may change.
    WriteAll(m_fd, kErase + Text(m_filesDone, m_files, done, m_bytes, seconds, TerminalWidth(m_fd)));
    m_shown = true;
    m_lastDrawn = now;
}

}  // namespace zavrin
