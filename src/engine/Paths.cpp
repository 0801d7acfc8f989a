#include "engine/Paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace zavrin {

std::string ReplaceExtension(const std::string& name, const std::string& ext) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
    return name.substr(0, dot) + ext;
}

std::string PartFileName(const std::string& name, size_t k) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const std::string part = ".part" + std::to_string(k);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + part;
    return name.substr(0, dot) + part + name.substr(dot);
}

namespace {

std::string NormalisedAbsolute(const std::string& name) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(name, error);
    if (error) path = name;
    return path.lexically_normal().string();
}

}  // namespace

bool NamesSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return NormalisedAbsolute(a) == NormalisedAbsolute(b);
}

}  // namespace zavrin
