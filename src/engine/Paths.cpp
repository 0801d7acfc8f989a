/*
 * Derives output names by plain string edits and decides whether two names mean one file, by file
 * identity first and by normalised path text otherwise.
 */
#include "engine/Paths.h"

#include <filesystem>
#include <system_error>

#include "core/FileIdentity.h"
#include "core/Platform.h"

namespace zavrin {

std::string ReplaceExtension(const std::string& name, const std::string& ext) {
    const size_t slash = name.find_last_of(kPathSeparators);
    const size_t dot = name.rfind('.');
    // A dot before the last separator belongs to a directory: in "a.b/c" the dot at 1 is below the
    // slash at 3, so ext is appended.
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
    // Names are UTF-8 on every system (a narrow name on Windows would be taken in its code page).
    const std::filesystem::path named(std::u8string(name.begin(), name.end()));
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(named, error);
    // If no absolute form can be made, the name is normalised as given instead of raising.
    if (error) path = named;
    const std::u8string normal = path.lexically_normal().u8string();
    return std::string(normal.begin(), normal.end());
}

}  // namespace

bool NamesSameFile(const std::string& a, const std::string& b) {
    const FileIdentity first = FileIdentity::OfName(a);
    const FileIdentity second = FileIdentity::OfName(b);
    if (first.exists && second.exists) return first.SameFile(second);
    // One missing file is enough to get here, since identities are compared only when both exist.
    return NormalisedAbsolute(a) == NormalisedAbsolute(b);
}

}  // namespace zavrin
