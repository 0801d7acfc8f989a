#pragma once
// What the portable part of the platform layer (Platform.cpp) and the system's part
// (PlatformPosix.cpp, PlatformWin32.cpp) share; not for callers outside the layer.
#include <cstdint>
#include <ctime>
#include <string>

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

}  // namespace zavrin
