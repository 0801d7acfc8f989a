// The GNU driver's questions to the file system, on Linux.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "cli/FileQueries.h"

namespace zavrin {

int Subdirectories(const std::string& directory, Bypass& bypass, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return errno;
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (!entry) return errno;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat((prefix + name).c_str(), &st) != 0) {
            // A name that went meanwhile is no loss; a directory that can be listed but not
            // searched (r without x) hides all it holds.
            if (errno == ENOENT) continue;
            return errno;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (bypass.active && st.st_dev == bypass.device && st.st_ino == bypass.inode) {
            bypass.passed = true;
            continue;
        }
        names.push_back(name);
    }
}

bool DescriptorIsRegularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

unsigned OnlineProcessors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace zavrin
