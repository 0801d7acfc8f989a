// The drivers' questions to the file system, on Windows.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/Driver.h"
#include "cli/FileQueries.h"
#include "cli/WindowsFiles.h"

namespace zavrin {

namespace {

// What the name leads to, links followed: false when it cannot be opened.
bool FollowedInformation(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (path.empty()) return false;
    const HANDLE file = CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &info) != 0 && GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return known;
}

}  // namespace

bool PathExists(const std::string& path) {
    return !path.empty() && GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    return FollowedInformation(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The entry itself, not what a link or junction points at: a link planted among the inputs would
// otherwise have a file elsewhere rewritten in place.
bool IsRegularFileNotLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

uint64_t FileBytes(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!FollowedInformation(path, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
}

std::string WhyNoDirectory(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (FollowedInformation(path, info)) return std::strerror(ENOTDIR);
    return SystemErrorText(GetLastError());
}

// On Windows an absolute path begins with a drive or "\", never with "/e": such an argument is
// always the option.
bool SpellsPath(const std::string&) {
    return false;
}

bool DirectoryNames(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    std::wstring pattern = WidePath(directory);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The root of a drive that holds nothing has no "." either: nothing matches.
        if (error == ERROR_FILE_NOT_FOUND && IsDirectory(directory)) return true;
        errno = ErrnoOf(error);
        return false;
    }
    do {
        const std::string name = NarrowText(entry.cFileName, wcslen(entry.cFileName));
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &entry));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        errno = ErrnoOf(error);
        return false;
    }
    return true;
}

// The directory as Windows writes it: "\" between the components and at the end, the drive in
// front.
std::string AbsoluteDirectory(const std::string& name) {
    const std::filesystem::path given(reinterpret_cast<const char8_t*>(name.c_str()));
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(given, ec);
    if (ec) path = given;
    std::string text = NarrowText(path.lexically_normal().wstring());
    if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
    return text;
}

}  // namespace zavrin
