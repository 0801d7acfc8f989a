// The drivers' questions to the file system, on Linux.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/Driver.h"
#include "cli/FileQueries.h"

namespace zavrin {

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry itself, not what a link points at: a link planted among the inputs would otherwise
// have a file elsewhere rewritten in place.
bool IsRegularFileNotLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string WhyNoDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? std::strerror(errno) : std::strerror(ENOTDIR);
}

// "/e..." is also how an absolute path under /etc, /export, ... begins. Such an argument is a
// name when it names something that is there, or something in a directory that is there.
bool SpellsPath(const std::string& arg) {
    if (PathExists(arg)) return true;
    const size_t slash = arg.rfind('/');
    return slash != std::string::npos && slash > 0 && IsDirectory(arg.substr(0, slash));
}

bool DirectoryNames(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
}

std::string AbsoluteDirectory(const std::string& name) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(name, ec);
    if (ec) path = name;
    std::string text = path.lexically_normal().string();
    if (!text.empty() && text.back() != '/') text += '/';
    return text;
}

}  // namespace zavrin
