#pragma once
// What the portable part of the platform layer (Platform.cpp) and the system's part
// (PlatformPosix.cpp, PlatformWin32.cpp) share; not for callers outside the layer.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zavrin {

constexpr double kMsPerDay = 86400000.0;
constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Renders a broken-down time with a strftime pattern, the same way whatever the process locale is.
std::string RenderTime(const std::tm& tm, const std::string& pattern);

// The hook of SetSyncHook.
std::function<void(int fd)>& InstalledSyncHook();
// A temporary's name in the target's directory: a dot, the target's name (cut to stay within the
// name limit) and six letters made of bits, which the system's part draws at random.
std::string TemporaryNameFrom(const std::string& base, uint64_t bits);
// directory and name with a separator between them where directory ends in none.
std::string JoinedName(const std::string& directory, const std::string& name);
// The components of a relative path, empty ones and "." left out.
std::vector<std::string> PathComponents(const std::string& relative);
// Opens relative below rootFd one component at a time, never through a link; the descriptor, or
// -1 with the cause. With reached (a dry run's walk, make set), nothing is made: the walk stops
// at the first component missing, once the directory it would be made in takes new entries, and
// reached is left holding the components walked. The system's part.
int WalkBelow(int rootFd, const std::string& rootName, const std::string& relative, bool make,
              std::string& cause, std::string* reached = nullptr);
void CloseDescriptor(int fd) noexcept;

}  // namespace zavrin
