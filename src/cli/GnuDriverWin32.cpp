// The GNU driver's questions to the file system, on Windows.

#include <cerrno>
#include <cstring>

#include "cli/FileQueries.h"
#include "cli/WindowsFiles.h"
#include "core/FileIdentity.h"

namespace zavrin {

int Subdirectories(const std::string& directory, Bypass& bypass, std::vector<std::string>& names) {
    std::vector<DirectoryEntry> entries;
    if (!ListDirectory(directory, entries)) return errno;
    const std::string prefix =
        directory.empty() || std::strchr(kPathSeparators, directory.back()) ? directory : directory + "/";
    for (const DirectoryEntry& entry : entries) {
        // A link or junction to a directory is not followed, as a symbolic link is not on Linux.
        if (!entry.facts.directory || entry.facts.link) continue;
        if (bypass.active) {
            const FileIdentity found = FileIdentity::OfName(prefix + entry.name);
            if (found.exists && found.device == bypass.device && found.inode == bypass.inode) {
                bypass.passed = true;
                continue;
            }
        }
        names.push_back(entry.name);
    }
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
