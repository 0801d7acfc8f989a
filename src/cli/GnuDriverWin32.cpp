// The GNU driver's questions to the file system, on Windows.

#include <cerrno>

#include "cli/FileQueries.h"
#include "cli/WindowsFiles.h"
#include "core/FileIdentity.h"

namespace zavrin {

int Subdirectories(const std::string& directory, Bypass& bypass, std::vector<std::string>& names) {
    std::wstring pattern = WidePath(directory);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return 0;
        return ErrnoOf(error);
    }
    const std::string prefix =
        directory.empty() || directory.find_last_of(kPathSeparators) == directory.size() - 1 ? directory
                                                                                               : directory + "/";
    do {
        const std::string name = NarrowText(entry.cFileName, wcslen(entry.cFileName));
        if (name == "." || name == "..") continue;
        // A link or junction to a directory is not followed, as a symbolic link is not on Linux.
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (bypass.active) {
            const FileIdentity found = FileIdentity::OfName(prefix + name);
            if (found.exists && found.device == bypass.device && found.inode == bypass.inode) {
                bypass.passed = true;
                continue;
            }
        }
        names.push_back(name);
    } while (FindNextFileW(find, &entry));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) return ErrnoOf(error);
    return 0;
}

bool DescriptorIsRegularFile(int fd) {
    const HANDLE file = HandleOf(fd);
    BY_HANDLE_FILE_INFORMATION info;
    return file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

unsigned OnlineProcessors() {
    const DWORD online = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace zavrin
