#include "core/Platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "core/Exception.h"
#include "core/PlatformDetail.h"

namespace zavrin {

// ---------------------------------------------------------------------------------------------
// Locale

namespace {

std::optional<FormatSettings>& CurrentSettings() {
    static std::optional<FormatSettings> settings;
    return settings;
}

}  // namespace

const FormatSettings& FormatSettings::Current() {
    auto& settings = CurrentSettings();
    if (!settings) settings = FromUserLocale();
    return *settings;
}

void FormatSettings::SetCurrent(const FormatSettings& settings) {
    CurrentSettings() = settings;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// Splits a day count the way the day-count convention does: the whole part is the date, the
// magnitude of the fraction the time of day (so -1.25 is 1899-12-29 06:00).
bool SplitDateTime(double dateTime, int64_t& day, int64_t& msOfDay) {
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e9) return false;
    double whole = std::trunc(dateTime);
    day = static_cast<int64_t>(whole);
    msOfDay = std::llround(std::fabs(dateTime - whole) * kMsPerDay);
    if (msOfDay >= static_cast<int64_t>(kMsPerDay)) msOfDay = static_cast<int64_t>(kMsPerDay) - 1;
    return true;
}

}  // namespace

void DecodeTime(double dateTime, int& hours, int& minutes, int& seconds) {
    int64_t day = 0, ms = 0;
    if (!SplitDateTime(dateTime, day, ms)) {
        hours = minutes = seconds = 0;
        return;
    }
    hours = static_cast<int>(ms / 3600000);
    minutes = static_cast<int>(ms / 60000 % 60);
    seconds = static_cast<int>(ms / 1000 % 60);
}

std::string FormatDateTime(double dateTime, const std::string& pattern) {
    int64_t day = 0, ms = 0;
    if (!SplitDateTime(dateTime, day, ms)) return std::string();
    int64_t y = 0;
    unsigned m = 0, d = 0;
    const int64_t unixDay = day - kUnixEpochDay;
    CivilFromDays(unixDay, y, m, d);
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(ms / 3600000);
    tm.tm_min = static_cast<int>(ms / 60000 % 60);
    tm.tm_sec = static_cast<int>(ms / 1000 % 60);
    tm.tm_wday = static_cast<int>(((unixDay % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(unixDay - DaysFromCivil(y, 1, 1));
    tm.tm_isdst = -1;
    return RenderTime(tm, pattern);
}

// ---------------------------------------------------------------------------------------------
// Clock

namespace {
const Clock*& InstalledClock() {
    static const Clock* clock = nullptr;
    return clock;
}
}  // namespace

const Clock& Clock::Current() {
    static const Clock systemClock;
    const Clock* installed = InstalledClock();
    return installed ? *installed : systemClock;
}

void Clock::SetCurrent(const Clock* clock) {
    InstalledClock() = clock;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

std::u16string Utf8ToUtf16(std::string_view bytes, bool* ok) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    auto fail = [&]() {
        if (ok) *ok = false;
        return std::u16string();
    };
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra;
        char32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return fail();
        }
        if (n - i <= static_cast<size_t>(extra)) return fail();
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return fail();
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    if (ok) *ok = true;
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Fatal messages

namespace {
FatalHook& InstalledFatalHook() {
    static FatalHook hook;
    return hook;
}
}  // namespace

void FatalMessage(const std::string& text) {
    if (auto& hook = InstalledFatalHook()) hook(text);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(4);
}

void SetFatalHook(FatalHook hook) {
    InstalledFatalHook() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Names of the safe replacement and of held directories

std::function<void(int)>& InstalledSyncHook() {
    static std::function<void(int)> hook;
    return hook;
}

void SetSyncHook(std::function<void(int)> hook) {
    InstalledSyncHook() = std::move(hook);
}

std::string TemporaryNameFrom(const std::string& base, uint64_t bits) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Appended piece by piece: g++ 12 warns falsely about `"." + string` at -O2 (-Wrestrict).
    std::string name(1, '.');
    name.append(base, 0, 200);
    name += ".tmp-";
    for (int i = 0; i < 6; ++i, bits /= 62) name += kLetters[bits % 62];
    return name;
}

std::string JoinedName(const std::string& directory, const std::string& name) {
    if (directory.empty() || std::strchr(kPathSeparators, directory.back())) return directory + name;
    return directory + kPathSeparators[0] + name;
}

std::vector<std::string> PathComponents(const std::string& relative) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= relative.size();) {
        size_t slash = relative.find_first_of(kPathSeparators, at);
        if (slash == std::string::npos) slash = relative.size();
        std::string part = relative.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = slash + 1;
    }
    return parts;
}

void SafeFileWriter::Commit(const ReplacedCheck& check) {
    Place(check);
    Settle();
}

HeldDirectory::HeldDirectory(int rootFd, const std::string& rootName, const std::string& relative, bool make,
                             bool dryRun)
    : m_rootFd(rootFd), m_rootName(rootName), m_relative(relative) {
    std::string cause, reached;
    m_fd = WalkBelow(rootFd, rootName, relative, make, cause, make && dryRun ? &reached : nullptr);
    if (m_fd < 0) throw Exception(cause);
    if (make && dryRun && PathComponents(reached) != PathComponents(relative)) {
        m_relative = reached;  // what Unmoved walks again
        m_complete = false;
    }
}

HeldDirectory::HeldDirectory(const std::string& name) : m_rootName(name) {
    m_fd = OpenNamedDirectory(name);
    if (m_fd < 0) throw Exception(name + ": " + std::strerror(errno));
}

HeldDirectory::~HeldDirectory() {
    if (m_fd >= 0) CloseDescriptor(m_fd);
}

bool HeldDirectory::Unmoved(std::string& cause) const {
    if (m_rootFd < 0) return true;  // what the name led to when it was opened is what it means
    const int fd = WalkBelow(m_rootFd, m_rootName, m_relative, false, cause);
    if (fd < 0) return false;
    const bool same = FileIdentity::OfDescriptor(fd).SameFile(FileIdentity::OfDescriptor(m_fd));
    CloseDescriptor(fd);
    if (!same) cause = JoinedName(m_rootName, m_relative) + " was replaced while it was written into";
    return same;
}

}  // namespace zavrin
