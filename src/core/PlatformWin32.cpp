// The platform layer on Windows: the locale's texts, the clock, wide names, and the safe
// replacement of output files through the Win32 file calls.
#include "core/PlatformWin32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "core/Exception.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/PlatformDetail.h"

namespace zavrin {

// ---------------------------------------------------------------------------------------------
// Wide texts and names

std::wstring WideText(const std::string& text) {
    const std::u16string wide = Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

std::string NarrowText(const wchar_t* text, size_t length) {
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

namespace {

// A name made whole, with the prefix past which the system neither folds "." and ".." nor limits
// the length; empty when it cannot be made whole.
std::wstring FullPath(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    if (n == 0 || (n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr)) == 0 || n >= full.size())
        return std::wstring();
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace

std::wstring WidePath(const std::string& name) {
    std::wstring wide = WideText(name);
    // Below this a directory name still leaves room for an 8.3 file name within MAX_PATH.
    constexpr size_t kShortEnough = 248;
    if (wide.size() < kShortEnough || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    std::wstring full = FullPath(wide);
    return full.empty() ? wide : full;
}

std::wstring FinalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n > 0 && n < path.size()) {
            path.resize(n);
            return path;
        }
        // Too small: Windows says how large it must be, Wine only that it is too small.
        if (n == 0 && GetLastError() != ERROR_MORE_DATA && GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        path.assign(std::max<size_t>(n + 1, 32768), L'\0');
    }
    return std::wstring();
}

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        default:
            return EIO;
    }
}

void SetErrnoFromLastError() {
    errno = ErrnoOf(GetLastError());
}

HANDLE HandleOf(int fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int DescriptorOf(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

HANDLE OpenForQuery(const std::wstring& path, bool followLinks) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

bool IsLinkHandle(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               IsReparseTagNameSurrogate(tag.ReparseTag);
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// Windows counts file times in 100 ns steps from 1601-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

FileIdentity IdentityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return FileIdentity{};
    FileIdentity id;
    id.exists = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const int64_t ticks =
        static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                             info.ftLastWriteTime.dwLowDateTime) -
        kUnixEpochTicks;
    id.modifiedSeconds = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
    id.modifiedNanoseconds = (ticks - id.modifiedSeconds * 10000000) * 100;
    return id;
}

FileIdentity IdentityAtPath(const std::wstring& path, bool followLinks) {
    const HANDLE handle = OpenForQuery(path, followLinks);
    if (handle == INVALID_HANDLE_VALUE) return FileIdentity{};
    const FileIdentity id = IdentityOfHandle(handle);
    CloseHandle(handle);
    return id;
}

FileFacts Missing(int error) {
    FileFacts facts;
    facts.error = error;
    return facts;
}

FileFacts FactsOfHandle(HANDLE handle, bool link) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return Missing(ErrnoOf(GetLastError()));
    FileFacts facts;
    facts.exists = true;
    facts.link = link;
    facts.directory = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    facts.regular = !link && !facts.directory && GetFileType(handle) == FILE_TYPE_DISK;
    facts.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        facts.occupied = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
    return facts;
}

}  // namespace

FileIdentity FileIdentity::OfName(const std::string& name) {
    return IdentityAtPath(WidePath(name), true);
}

FileIdentity FileIdentity::OfDescriptor(int fd) {
    return IdentityOfHandle(HandleOf(fd));
}

FileFacts FactsOfName(const std::string& name, bool followLinks) {
    const HANDLE handle = OpenForQuery(WidePath(name), followLinks);
    if (handle == INVALID_HANDLE_VALUE) return Missing(ErrnoOf(GetLastError()));
    const FileFacts facts = FactsOfHandle(handle, !followLinks && IsLinkHandle(handle));
    CloseHandle(handle);
    return facts;
}

FileFacts FactsOfOpened(const std::string& name) {
    const HANDLE handle = CreateFileW(WidePath(name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Missing(ErrnoOf(GetLastError()));
    const FileFacts facts = FactsOfHandle(handle, false);
    CloseHandle(handle);
    return facts;
}

namespace {

// Whether the file's access list grants this process rights: what access(2) asks on Linux, asked
// of the list itself, so that nothing is opened or made to find out. True where it cannot be told.
bool Granted(const std::wstring& path, DWORD rights) {
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    GetFileSecurityW(path.c_str(), kParts, nullptr, 0, &needed);
    if (needed == 0) return true;
    std::vector<char> descriptor(needed);
    if (!GetFileSecurityW(path.c_str(), kParts, descriptor.data(), needed, &needed)) return true;
    HANDLE process = nullptr, token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process)) return true;
    const bool duplicated = DuplicateToken(process, SecurityImpersonation, &token);
    CloseHandle(process);
    if (!duplicated) return true;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&rights, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges, granted = 0;
    BOOL allowed = TRUE;
    const bool checked = AccessCheck(descriptor.data(), token, rights, &mapping, &privileges, &privilegesSize,
                                     &granted, &allowed);
    CloseHandle(token);
    return !checked || allowed;
}

// A directory takes new files and the temporary's rename: add a file, and delete a child.
constexpr DWORD kDirectoryWrite = FILE_ADD_FILE | FILE_DELETE_CHILD;

}  // namespace

int WriteAccess(const std::string& name, bool directory) {
    const std::wstring path = WidePath(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoOf(GetLastError());
    // A directory's read-only mark does not keep names from being made in it; a file's does keep
    // it from being replaced.
    if (!directory && (attributes & FILE_ATTRIBUTE_READONLY)) return EACCES;
    return Granted(path, directory ? kDirectoryWrite : FILE_WRITE_DATA) ? 0 : EACCES;
}

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Where the last component of path begins: after the last separator, or after a drive ("C:x").
size_t LastComponentAt(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    if (slash != std::string::npos) return slash + 1;
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

std::string BaseOf(const std::string& path) {
    return path.substr(LastComponentAt(path));
}

}  // namespace

std::string DirectoryOfPath(const std::string& path) {
    const size_t at = LastComponentAt(path);
    if (at == 0) return ".";
    // A root keeps its separator ("\", "C:\"); a drive alone ("C:") is its current directory.
    if (at == 1 || (at == 3 && path[1] == ':' && IsSeparator(path[2]))) return path.substr(0, at);
    if (at == 2 && path[1] == ':' && !IsSeparator(path[0])) return path.substr(0, 2);
    // "\\?\C:\x" is in "\\?\C:\", not in the volume "\\?\C:".
    if (at >= 2 && path[at - 2] == ':') return path.substr(0, at);
    return path.substr(0, at - 1);
}

bool ListDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    std::wstring pattern = WidePath(directory);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty directory still has "." and "..": a failure here is one to report.
        SetErrnoFromLastError();
        return false;
    }
    do {
        const std::string name = NarrowText(found.cFileName, wcslen(found.cFileName));
        if (name == "." || name == "..") continue;
        FileFacts facts;
        facts.exists = true;
        // The reparse tag of an entry that has one is in dwReserved0.
        facts.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                     IsReparseTagNameSurrogate(found.dwReserved0);
        facts.directory = !facts.link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        facts.regular = !facts.link && !facts.directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
        facts.size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
        facts.occupied = facts.size;  // a listing does not tell the blocks; no caller of one asks
        entries.push_back({name, facts});
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = ErrnoOf(error);
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

std::thread StartThreadWithoutSignals(std::function<void()> fn) {
    // No signals here: the console's control events come on a thread of their own.
    return std::thread(std::move(fn));
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(__builtin_popcountll(process));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// ---------------------------------------------------------------------------------------------
// Locale

namespace {

std::string LocaleText(LCTYPE what) {
    wchar_t text[128];
    const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, what, text, static_cast<int>(std::size(text)));
    return n > 1 ? NarrowText(text, static_cast<size_t>(n - 1)) : std::string();
}

}  // namespace

// The locale's date and time pictures ("dd.MM.yyyy", "h:mm:ss tt") in the strftime form the
// settings hold: a field without leading zeros takes glibc's "-" flag ("%-d"), which RenderTime
// knows on both systems. Text in single quotes is kept as it is ('' is a quote); "%" is doubled.
std::string StrftimeFromPicture(const std::string& picture) {
    std::string out;
    for (size_t i = 0; i < picture.size();) {
        const char c = picture[i];
        size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        const auto pick = [&](std::initializer_list<const char*> forms) {
            out += *(forms.begin() + std::min(run, forms.size()) - 1);
        };
        switch (c) {
            case 'd':
                pick({"%-d", "%d", "%a", "%A"});
                break;
            case 'M':
                pick({"%-m", "%m", "%b", "%B"});
                break;
            case 'y':
                pick({"%-y", "%y", "%Y", "%Y", "%Y"});
                break;
            case 'h':
                pick({"%-I", "%I"});
                break;
            case 'H':
                pick({"%-H", "%H"});
                break;
            case 'm':
                pick({"%-M", "%M"});
                break;
            case 's':
                pick({"%-S", "%S"});
                break;
            case 't':
                out += "%p";  // the one-letter marker ("A", "P") has no strftime form
                break;
            case 'g':
                break;  // the era: none in the Gregorian calendar
            case '\'': {
                // Quoted text up to the next lone quote; a doubled quote is one quote.
                size_t j = i + 1;
                for (; j < picture.size(); ++j) {
                    if (picture[j] != '\'') {
                        out += picture[j] == '%' ? std::string("%%") : std::string(1, picture[j]);
                    } else if (j + 1 < picture.size() && picture[j + 1] == '\'') {
                        out += '\'';
                        ++j;
                    } else {
                        break;
                    }
                }
                run = j + 1 - i;
                break;
            }
            default:
                for (size_t k = 0; k < run; ++k) out += c == '%' ? "%%" : std::string(1, c);
        }
        i += run;
    }
    return out;
}

FormatSettings FormatSettings::FromUserLocale() {
    FormatSettings result;
    if (std::string decimal = LocaleText(LOCALE_SDECIMAL); !decimal.empty())
        result.DecimalSeparator = decimal;
    if (std::string date = LocaleText(LOCALE_SSHORTDATE); !date.empty())
        result.ShortDateFormat = StrftimeFromPicture(date);
    if (std::string time = LocaleText(LOCALE_STIMEFORMAT); !time.empty())
        result.LongTimeFormat = StrftimeFromPicture(time);
    return result;
}

namespace {

constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Appends value with at least width digits: padded with pad ('0' or ' '), or with none.
void Number(std::string& out, long long value, int width, char pad) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (pad != 0 && static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), pad);
    if (value < 0) out += '-';
    out += digits;
}

void Render(std::string& out, const std::tm& tm, const char* pattern, int depth);

// One conversion of the C locale, as glibc's strftime renders it; flag is 0, '-', '_' or '0'.
void Convert(std::string& out, const std::tm& tm, char conversion, char flag, int depth) {
    const auto number = [&](long long value, int width, char pad = '0') {
        Number(out, value, width, flag == '-' ? 0 : flag == '_' ? ' ' : flag == '0' ? '0' : pad);
    };
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    const auto text = [&](const char* value, size_t length) {
        out.append(value, std::min(length, std::strlen(value)));
    };
    switch (conversion) {
        case 'a':
            return text(kDays[(tm.tm_wday % 7 + 7) % 7], 3);
        case 'A':
            return text(kDays[(tm.tm_wday % 7 + 7) % 7], 16);
        case 'b':
        case 'h':
            return text(kMonths[(tm.tm_mon % 12 + 12) % 12], 3);
        case 'B':
            return text(kMonths[(tm.tm_mon % 12 + 12) % 12], 16);
        case 'C':
            return number((tm.tm_year + 1900LL) / 100, 2);
        case 'd':
            return number(tm.tm_mday, 2);
        case 'e':
            return number(tm.tm_mday, 2, ' ');
        case 'H':
            return number(tm.tm_hour, 2);
        case 'I':
            return number(hour12, 2);
        case 'k':
            return number(tm.tm_hour, 2, ' ');
        case 'l':
            return number(hour12, 2, ' ');
        case 'j':
            return number(tm.tm_yday + 1, 3);
        case 'm':
            return number(tm.tm_mon + 1, 2);
        case 'M':
            return number(tm.tm_min, 2);
        case 'S':
            return number(tm.tm_sec, 2);
        case 'y':
            return number(((tm.tm_year + 1900LL) % 100 + 100) % 100, 2);
        case 'Y':
            return number(tm.tm_year + 1900LL, 1);
        case 'u':
            return number(tm.tm_wday == 0 ? 7 : tm.tm_wday, 1);
        case 'w':
            return number(tm.tm_wday, 1);
        case 'p':
            out += tm.tm_hour < 12 ? "AM" : "PM";
            return;
        case 'P':
            out += tm.tm_hour < 12 ? "am" : "pm";
            return;
        case 'n':
            out += '\n';
            return;
        case 't':
            out += '\t';
            return;
        case '%':
            out += '%';
            return;
        default:
            break;
    }
    // Conversions made of others; the depth bounds what a pattern cannot make recursive anyway.
    const char* composite = nullptr;
    switch (conversion) {
        case 'D':
        case 'x':
            composite = "%m/%d/%y";
            break;
        case 'F':
            composite = "%Y-%m-%d";
            break;
        case 'T':
        case 'X':
            composite = "%H:%M:%S";
            break;
        case 'R':
            composite = "%H:%M";
            break;
        case 'r':
            composite = "%I:%M:%S %p";
            break;
        case 'c':
            composite = "%a %b %e %H:%M:%S %Y";
            break;
        default:
            break;
    }
    if (composite && depth < 2) return Render(out, tm, composite, depth + 1);
    // Unknown conversions are written as they stand, as glibc does.
    out += '%';
    if (flag) out += flag;
    out += conversion;
}

void Render(std::string& out, const std::tm& tm, const char* pattern, int depth) {
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out += *p;
            continue;
        }
        char flag = 0;
        if (p[1] == '-' || p[1] == '_' || p[1] == '0') flag = *++p;
        if (p[1] == '\0') {
            out += '%';
            if (flag) out += flag;
            break;
        }
        Convert(out, tm, *++p, flag, depth);
    }
}

}  // namespace

// The C runtime's strftime knows fewer conversions and stops the program on the others: the C
// locale's forms are rendered here instead.
std::string RenderTime(const std::tm& tm, const std::string& pattern) {
    std::string out;
    Render(out, tm, pattern.c_str(), 0);
    // Linux renders into 256 bytes and gives nothing for a longer text: the same here.
    return out.size() < 256 ? out : std::string();
}

// ---------------------------------------------------------------------------------------------
// Clock

double Clock::Now() const {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const int64_t days = DaysFromCivil(now.wYear, now.wMonth, now.wDay) + kUnixEpochDay;
    const double ms = ((now.wHour * 60.0 + now.wMinute) * 60.0 + now.wSecond) * 1000.0 + now.wMilliseconds;
    return static_cast<double>(days) + ms / kMsPerDay;
}

int32_t Clock::Bias() const {
    // The zone's base bias: neither the standard nor the daylight-saving one is added.
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    return static_cast<int32_t>(zone.Bias);
}

// ---------------------------------------------------------------------------------------------
// Temporaries removed on Ctrl+C, Ctrl+Break and the console's closing

namespace {

// The console's control events come on a thread of their own, which may run while the program
// is in the middle of anything: the table and every step that must not be cut apart are under
// one lock, which the handler takes and never gives back, as the process ends in its hands.
CRITICAL_SECTION& CleanupLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        return section;
    }();
    return *lock;
}

constexpr int kTemporarySlots = 16;
std::wstring g_temporaries[kTemporarySlots];
bool g_live[kTemporarySlots] = {};
TemporaryObserver g_temporaryObserver = nullptr;

// Called with the lock held; -1 when the table is full.
int RegisterTemporary(const std::wstring& path) {
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (g_live[i]) continue;
        g_temporaries[i] = path;
        g_live[i] = true;
        return i;
    }
    return -1;
}

void UnregisterTemporary(int slot) {
    if (slot >= 0) g_live[slot] = false;
}

BOOL WINAPI RemoveTemporariesAndEnd(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    EnterCriticalSection(&CleanupLock());
    for (int i = 0; i < kTemporarySlots; ++i)
        if (g_live[i]) DeleteFileW(g_temporaries[i].c_str());
    // Ended as Windows ends a program on Ctrl+C, without running what the interrupted thread
    // would need to finish first.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

}  // namespace

void SetTemporaryObserver(TemporaryObserver observer) {
    g_temporaryObserver = observer;
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    EnterCriticalSection(&CleanupLock());
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
    LeaveCriticalSection(&CleanupLock());
}

void InstallSignalCleanup() {
    // Handlers installed later run first; the command line's return FALSE and so end up here.
    // A program started with Ctrl+C ignored is not sent it, so that stays ignored.
    SetConsoleCtrlHandler(RemoveTemporariesAndEnd, TRUE);
}

// ---------------------------------------------------------------------------------------------
// Files removed once unmapped

namespace {

struct PendingRemoval {
    std::wstring path;
    FileIdentity file;
};
std::mutex g_removalsLock;
std::vector<PendingRemoval> g_removals;

void RemoveAtExit() {
    std::vector<FileIdentity> files;
    {
        const std::lock_guard<std::mutex> lock(g_removalsLock);
        for (const PendingRemoval& removal : g_removals) files.push_back(removal.file);
    }
    // Nothing reads a view any more once the program is ending.
    for (const FileIdentity& file : files) TMemoryMappedFile::UnmapViewsOf(file);
    RetryRemovals();
}

}  // namespace

void RemoveWhenUnmapped(const std::wstring& path) {
    const FileIdentity file = IdentityAtPath(path, false);
    if (!file.exists) return;
    static const bool registered = std::atexit(RemoveAtExit) == 0;
    (void)registered;
    const std::lock_guard<std::mutex> lock(g_removalsLock);
    g_removals.push_back({path, file});
}

void RetryRemovals() noexcept {
    const std::lock_guard<std::mutex> lock(g_removalsLock);
    // Only while the name still leads to the file it was noted with.
    std::erase_if(g_removals, [](const PendingRemoval& removal) {
        return !IdentityAtPath(removal.path, false).SameFile(removal.file) ||
               DeleteFileW(removal.path.c_str());
    });
}

// ---------------------------------------------------------------------------------------------
// Safe replacement

namespace {

// A name for the temporary that no other writer picks (see TemporaryNameFrom).
std::string TemporaryName(const std::string& base, unsigned attempt) {
    static std::mt19937_64 random = [] {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        std::random_device device;
        return std::mt19937_64(static_cast<uint64_t>(counter.QuadPart) ^ GetCurrentProcessId() ^
                               (static_cast<uint64_t>(device()) << 32));
    }();
    return TemporaryNameFrom(base, random() ^ attempt);
}

// The file a link names, when name is one (symbolic links and junctions); the name itself
// otherwise. A link whose file cannot be opened is refused like any target that cannot be made.
std::string FinalLinkTarget(const std::string& name) {
    const std::wstring wide = WidePath(name);
    const HANDLE own = OpenForQuery(wide, false);
    if (own == INVALID_HANDLE_VALUE) return name;
    const bool link = IsLinkHandle(own);
    CloseHandle(own);
    if (!link) return name;
    const HANDLE target = OpenForQuery(wide, true);
    if (target == INVALID_HANDLE_VALUE) throw Exception("Error 1011 " + name);
    std::wstring path = FinalPathOf(target);
    CloseHandle(target);
    if (path.empty()) throw Exception("Error 1011 " + name);
    return NarrowText(path.data(), path.size());
}

// A directory held open so that it cannot be renamed or removed while the handle lives: opened to
// list it (a right that sharing counts), shared with everything but deletion.
HANDLE OpenHeldDirectory(const std::wstring& path, bool followLinks) {
    return CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

bool IsDirectoryHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The names the directories held here were opened by, for where the system cannot tell a
// handle's name (Wine, past MAX_PATH): by the directory's identity, checked again when used.
std::mutex g_directoryNamesLock;
std::map<std::pair<uint64_t, uint64_t>, std::wstring> g_directoryNames;

void NoteDirectoryName(HANDLE directory, const std::wstring& path) {
    const FileIdentity id = IdentityOfHandle(directory);
    const std::wstring full = FullPath(path);
    if (!id.exists || full.empty()) return;
    const std::lock_guard<std::mutex> lock(g_directoryNamesLock);
    g_directoryNames[{id.device, id.inode}] = full;
}

}  // namespace

std::wstring DirectoryPathOf(HANDLE directory) {
    std::wstring path = FinalPathOf(directory);
    if (path.empty()) {
        const FileIdentity id = IdentityOfHandle(directory);
        {
            const std::lock_guard<std::mutex> lock(g_directoryNamesLock);
            if (const auto found = g_directoryNames.find({id.device, id.inode});
                found != g_directoryNames.end())
                path = found->second;
        }
        if (!IdentityAtPath(path, true).SameFile(id)) path.clear();
    }
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

namespace {

int DuplicateDescriptor(int fd) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), HandleOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return -1;
    return DescriptorOf(copy);
}

const char* const kTargetChanged = "File changed while it was being replaced: ";

}  // namespace

SafeFileWriter::SafeFileWriter(const std::string& name, bool overwrite, LinkPolicy links, bool discard)
    : m_displayName(name), m_discard(discard), m_links(links) {
    const std::string target = links == LinkPolicy::Follow ? FinalLinkTarget(name) : name;
    m_name = target;
    m_base = BaseOf(target);
    if (m_base.empty()) throw Exception("Error 1011 " + name);
    const std::wstring directoryName = WidePath(DirectoryOfPath(target));
    const HANDLE directory = OpenHeldDirectory(directoryName, true);
    if (directory == INVALID_HANDLE_VALUE || !IsDirectoryHandle(directory)) {
        if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
        throw Exception("Error 1011 " + name);
    }
    NoteDirectoryName(directory, directoryName);
    m_dirPath = DirectoryPathOf(directory);
    m_dirFd = DescriptorOf(directory);
    if (m_dirFd < 0 || m_dirPath.empty()) {
        Abort();
        throw Exception("Error 1011 " + name);
    }
    Open(overwrite);
}

SafeFileWriter::SafeFileWriter(int directoryFd, const std::string& base, const std::string& displayName,
                               bool overwrite, bool discard)
    : m_name(displayName),
      m_base(base),
      m_displayName(displayName),
      m_discard(discard),
      m_links(LinkPolicy::Refuse) {
    if (m_base.empty() || m_base == "." || m_base == ".." || m_base.find_first_of("/\\") != std::string::npos)
        throw Exception("Error 1011 " + displayName);
    if (discard && directoryFd < 0) {
        OpenDiscarding();
        return;
    }
    m_dirFd = DuplicateDescriptor(directoryFd);
    if (m_dirFd < 0) throw Exception("Error 1011 " + displayName);
    m_dirPath = DirectoryPathOf(HandleOf(m_dirFd));
    if (m_dirPath.empty()) {
        Abort();
        throw Exception("Error 1011 " + displayName);
    }
    Open(overwrite);
}

namespace {

std::wstring Below(const std::wstring& directory, const std::string& base) {
    return directory + L'\\' + WideText(base);
}

}  // namespace

void SafeFileWriter::Open(bool overwrite) {
    const std::string& name = m_displayName;
    const std::wstring target = Below(m_dirPath, m_base);
    const HANDLE existing = OpenForQuery(target, false);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {  // a name too long, one the system refuses, ...
            Abort();
            throw Exception("Error 1011 " + name);
        }
    } else {
        const bool link = IsLinkHandle(existing);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = GetFileInformationByHandle(existing, &info);
        m_targetAtStart = IdentityOfHandle(existing);
        CloseHandle(existing);
        if (link) {
            Abort();
            throw Exception(kLinkRefused + name);
        }
        if (!overwrite) {
            Abort();
            throw Exception("Error 1010 " + name);
        }
        if (!known || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
            Abort();
            throw Exception("Error 1011 " + name);
        }
        m_replacing = true;
    }
    if (m_discard) {
        // Where the temporary would be made.
        if (!Granted(m_dirPath, kDirectoryWrite)) {
            Abort();
            throw Exception("Error 1011 " + name);
        }
        OpenDiscarding();
        return;
    }
    {
        CleanupSignalsBlocked blocked;
        for (unsigned attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            std::string candidate = TemporaryName(m_base, attempt);
            if (g_temporaryObserver) g_temporaryObserver(m_dirFd, candidate.c_str());
            const std::wstring path = Below(m_dirPath, candidate);
            // Shared for reading and renaming only: nobody writes into it meanwhile.
            const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                m_fd = DescriptorOf(file);
                m_tempBase = std::move(candidate);
                m_slot = RegisterTemporary(path);
                if (m_fd < 0) break;
            } else if (const DWORD error = GetLastError();
                       error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                SetErrnoFromLastError();
                break;
            }
        }
    }
    if (m_fd < 0) {
        FailCommit("Error 1011 " + name);
    }
    // There are no kernel copies between files: the bytes go through one buffer.
    m_copyWay = CopyWay::Read;
}

void SafeFileWriter::OpenDiscarding() {
    const HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    m_fd = DescriptorOf(null);
    if (m_fd < 0) {
        Abort();
        throw Exception("Error 1011 " + m_displayName);
    }
    m_sync = m_writeBehind = false;
    m_copyWay = CopyWay::Read;
}

SafeFileWriter::~SafeFileWriter() {
    if (!m_committed) Abort();
}

void SafeFileWriter::Abort() noexcept {
    if (m_fd >= 0) {
        _close(m_fd);
        m_fd = -1;
    }
    if (!m_tempBase.empty()) {
        CleanupSignalsBlocked blocked;
        DeleteFileW(Below(m_dirPath, m_tempBase).c_str());
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    if (m_dirFd >= 0) {
        _close(m_dirFd);
        m_dirFd = -1;
    }
}

void SafeFileWriter::Write(const void* data, size_t size) {
    if (m_fd < 0) throw Exception("Error 1012" + m_displayName);
    const char* p = static_cast<const char*>(data);
    const HANDLE file = HandleOf(m_fd);
    while (size > 0) {
        const DWORD step = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, p, step, &written, nullptr) || written == 0) {
            SetErrnoFromLastError();
            FailCommit("Error 1012" + m_displayName);
        }
        p += written;
        size -= written;
        Appended(written);
    }
}

void SafeFileWriter::Appended(uint64_t bytes) {
    m_appended += bytes;
}

uint64_t SafeFileWriter::CopyStep(uint64_t rest) const {
    return rest;
}

uint32_t SafeFileWriter::BlockSize() const {
    return 4096;
}

// Windows has no call that gives one file the blocks of another.
uint32_t SafeFileWriter::ShareBlocksWith(int) {
    return 0;
}

bool SafeFileWriter::ShareRange(int, uint64_t, uint64_t) {
    return false;
}

uint64_t SafeFileWriter::CopyFrom(int fd, uint64_t offset, uint64_t size) {
    if (m_fd < 0) throw Exception("Error 1012" + m_displayName);
    return CopyBytes(fd, offset, size);
}

uint64_t SafeFileWriter::CopyBytes(int fd, uint64_t offset, uint64_t size) {
    constexpr size_t kCopyBuffer = 1u << 20;
    if (size > 0 && !m_copyBuffer) m_copyBuffer = std::make_unique<char[]>(kCopyBuffer);
    const HANDLE source = HandleOf(fd);
    uint64_t copied = 0;
    while (copied < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + copied);
        at.OffsetHigh = static_cast<DWORD>((offset + copied) >> 32);
        DWORD got = 0;
        const DWORD step = static_cast<DWORD>(std::min<uint64_t>(size - copied, kCopyBuffer));
        if (!ReadFile(source, m_copyBuffer.get(), step, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return copied;
            SetErrnoFromLastError();
            FailCommit("Error 1012" + m_displayName);
        }
        if (got == 0) return copied;
        Write(m_copyBuffer.get(), got);
        copied += got;
    }
    return copied;
}

void SafeFileWriter::Reserve(uint64_t) {
    // Nothing lives in memory here: a disk file system allocates as it writes.
}

void SafeFileWriter::Finish() {
    if (m_finished) return;
    if (m_fd < 0) throw Exception("Error 1013 " + m_displayName);
    // On disk before the rename, as on Linux: a crash right after it must not leave an empty file.
    if (m_sync && !FlushFileBuffers(HandleOf(m_fd))) {
        SetErrnoFromLastError();
        FailCommit("Error 1013 " + m_displayName);
    }
    if (m_sync && InstalledSyncHook()) InstalledSyncHook()(m_fd);
    const int fd = std::exchange(m_fd, -1);
    if (_close(fd) != 0) FailCommit("Error 1013 " + m_displayName);
    m_finished = true;
}

uint64_t SafeFileWriter::Occupied() const {
    FILE_STANDARD_INFO standard{};
    if (m_fd < 0 ||
        !GetFileInformationByHandleEx(HandleOf(m_fd), FileStandardInfo, &standard, sizeof standard))
        return 0;
    return static_cast<uint64_t>(standard.AllocationSize.QuadPart);
}

void SafeFileWriter::FailCommit(const std::string& cause) {
    const int error = errno;  // for the cause of an "Error 1013"
    Abort();
    errno = error;
    throw Exception(cause);
}

// ReplaceFileW moves the replaced file to a backup name of ours, so that, as with an exchange of
// names on Linux, the file that left the name can be checked afterwards and put back.
bool SafeFileWriter::RenameIntoPlace(const ReplacedCheck& check) {
    const std::wstring target = Below(m_dirPath, m_base);
    const std::wstring temp = Below(m_dirPath, m_tempBase);
    if (!m_replacing) {
        // Without MOVEFILE_REPLACE_EXISTING: a file that took the name meanwhile stays.
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
        const DWORD error = GetLastError();
        errno = ErrnoOf(error);
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            FailCommit(kTargetChanged + m_displayName);
        FailCommit("Error 1013 " + m_displayName);
    }
    // Checked right before: a target gone or replaced fails like any other change.
    if (std::string cause = check(IdentityAtPath(target, false)); !cause.empty()) FailCommit(cause);
    std::string backup;
    std::wstring backupPath;
    for (unsigned attempt = 0; attempt < 100 && backup.empty(); ++attempt) {
        std::string candidate = TemporaryName(m_base, attempt);
        backupPath = Below(m_dirPath, candidate);
        if (GetFileAttributesW(backupPath.c_str()) == INVALID_FILE_ATTRIBUTES) backup = std::move(candidate);
    }
    if (backup.empty()) FailCommit("Error 1013 " + m_displayName);
    if (g_temporaryObserver) g_temporaryObserver(m_dirFd, backup.c_str());
    // Keeps the replaced file's attributes and access list on the new one; where they cannot be
    // given (no right to set them), the file is replaced without them.
    if (!ReplaceFileW(target.c_str(), temp.c_str(), backupPath.c_str(),
                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        // The replaced file already went to the backup name, the new one did not follow.
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
            MoveFileExW(backupPath.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
        errno = ErrnoOf(error);
        FailCommit("Error 1013 " + m_displayName);
    }
    // The temporary's name is free now; the backup is what a signal, or Settle, removes.
    UnregisterTemporary(std::exchange(m_slot, RegisterTemporary(backupPath)));
    m_tempBase = std::move(backup);
    return true;
}

void SafeFileWriter::Place(const ReplacedCheck& check) {
    if (m_placed || m_committed) return;
    if (m_discard) throw Exception("Error 1013 " + m_displayName);  // a dry run's writer places nothing
    Finish();
    CleanupSignalsBlocked blocked;
    const std::wstring target = Below(m_dirPath, m_base);
    // A link put in the target's place since the start is refused as it would have been then.
    if (m_links == LinkPolicy::Refuse) {
        const HANDLE existing = OpenForQuery(target, false);
        if (existing != INVALID_HANDLE_VALUE) {
            const bool link = IsLinkHandle(existing);
            CloseHandle(existing);
            if (link) {
                Abort();
                throw Exception(kLinkRefused + m_displayName);
            }
        }
    }
    const ReplacedCheck unchanged = [this](const FileIdentity& replaced) {
        return replaced.SameFileUnchanged(m_targetAtStart) ? std::string() : kTargetChanged + m_displayName;
    };
    const ReplacedCheck& judge = check ? check : unchanged;
    m_placedFile = IdentityAtPath(Below(m_dirPath, m_tempBase), false);
    m_exchanged = RenameIntoPlace(judge);
    if (m_exchanged) {
        // What came out is what this commit replaced, whoever put it there.
        const std::wstring backup = Below(m_dirPath, m_tempBase);
        if (std::string cause = judge(IdentityAtPath(backup, false)); !cause.empty()) {
            // Put back over ours, which goes with it; failing that, ours stays in place and what
            // it replaced is left under the backup's name.
            if (!MoveFileExW(backup.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                UnregisterTemporary(std::exchange(m_slot, -1));
                m_tempBase.clear();
            }
            FailCommit(cause);
        }
    } else {
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    m_placed = true;
}

void SafeFileWriter::Settle() {
    if (!m_placed || m_committed) return;
    // The file replaced goes. Windows refuses to remove a file while a view of it is mapped, as
    // the input of an in-place run still is: that one goes once its views are unmapped.
    if (!m_tempBase.empty()) {
        CleanupSignalsBlocked blocked;
        const std::wstring replaced = Below(m_dirPath, m_tempBase);
        if (!DeleteFileW(replaced.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            RemoveWhenUnmapped(replaced);
        UnregisterTemporary(std::exchange(m_slot, -1));
        m_tempBase.clear();
    }
    SyncDirectory();
    Abort();
    m_committed = true;
}

void SafeFileWriter::TakeBack() noexcept {
    if (!m_placed || m_committed) return;
    CleanupSignalsBlocked blocked;
    const std::wstring target = Below(m_dirPath, m_base);
    // Only our file is taken away: one that replaced it meanwhile stays.
    const bool ours = IdentityAtPath(target, false).SameFile(m_placedFile);
    if (m_exchanged && ours) {
        const std::wstring backup = Below(m_dirPath, m_tempBase);
        if (!MoveFileExW(backup.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            UnregisterTemporary(std::exchange(m_slot, -1));  // the replaced file stays where it is
            m_tempBase.clear();
        }
    } else if (!m_exchanged && ours && !m_replacing) {
        DeleteFileW(target.c_str());
    }
    m_placed = false;
    Abort();
}

// A directory cannot be synced on Windows: the moves are made with MOVEFILE_WRITE_THROUGH.
bool SafeFileWriter::SyncDirectory() noexcept {
    return true;
}

// Extended attributes have no counterpart here; ReplaceFileW keeps attributes and access lists.
void SafeFileWriter::CopyAttributes() {}

int OpenNamedDirectory(const std::string& name) {
    const std::wstring wide = WidePath(name);
    const HANDLE directory = OpenHeldDirectory(wide, true);
    if (directory == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return -1;
    }
    if (!IsDirectoryHandle(directory)) {
        CloseHandle(directory);
        errno = ENOTDIR;
        return -1;
    }
    NoteDirectoryName(directory, wide);
    return DescriptorOf(directory);
}

namespace {

std::string ErrorText(DWORD error) {
    return std::strerror(ErrnoOf(error));
}

}  // namespace

// Opens relative below rootFd one component at a time, never through a link or junction; each
// directory is held (see OpenHeldDirectory) until the next is, the last one for the caller. The
// descriptor, or -1 with the cause. With reached (a dry run's walk, make set), nothing is made:
// the walk stops at the first component missing, and reached holds the components walked.
int WalkBelow(int rootFd, const std::string& rootName, const std::string& relative, bool make,
              std::string& cause, std::string* reached) {
    int fd = DuplicateDescriptor(rootFd);
    std::wstring path = fd >= 0 ? DirectoryPathOf(HandleOf(fd)) : std::wstring();
    if (fd < 0 || path.empty()) {
        cause = rootName + ": " + ErrorText(GetLastError());
        if (fd >= 0) _close(fd);
        return -1;
    }
    std::string shown = rootName;
    for (const std::string& part : PathComponents(relative)) {
        shown = JoinedName(shown, part);
        if (part == "..") {
            cause = shown + " leads out of " + rootName;
            _close(fd);
            return -1;
        }
        const std::wstring next = Below(path, part);
        if (make && reached && GetFileAttributesW(next.c_str()) == INVALID_FILE_ATTRIBUTES &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            if (Granted(path, FILE_ADD_SUBDIRECTORY)) return fd;
            cause = "cannot make " + shown + ": " + std::strerror(EACCES);
            _close(fd);
            return -1;
        }
        if (make && !reached && !CreateDirectoryW(next.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            cause = "cannot make " + shown + ": " + ErrorText(GetLastError());
            _close(fd);
            return -1;
        }
        const HANDLE directory = OpenHeldDirectory(next, false);
        if (directory == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            cause =
                error == ERROR_DIRECTORY ? shown + " is not a directory" : shown + ": " + ErrorText(error);
            _close(fd);
            return -1;
        }
        if (IsLinkHandle(directory) || !IsDirectoryHandle(directory)) {
            cause = IsLinkHandle(directory) ? kLinkRefused + shown : shown + " is not a directory";
            CloseHandle(directory);
            _close(fd);
            return -1;
        }
        NoteDirectoryName(directory, next);
        _close(fd);
        fd = DescriptorOf(directory);
        if (fd < 0) {
            cause = shown + ": " + std::strerror(errno);
            return -1;
        }
        path = next;
        if (reached) *reached = JoinedName(*reached, part);
    }
    return fd;
}

void CloseDescriptor(int fd) noexcept {
    _close(fd);
}

}  // namespace zavrin
