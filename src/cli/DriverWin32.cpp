// The drivers' questions to the file system, on Windows.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/Driver.h"
#include "cli/FileQueries.h"
#include "cli/WindowsFiles.h"

namespace zavrin {

bool PathExists(const std::string& path) {
    return !path.empty() && FactsOfName(path, false).exists;
}

bool IsDirectory(const std::string& path) {
    return !path.empty() && FactsOfName(path).directory;
}

// The entry itself, not what a link or junction points at: a link planted among the inputs would
// otherwise have a file elsewhere rewritten in place.
bool IsRegularFileNotLink(const std::string& path) {
    return FactsOfName(path, false).regular;
}

uint64_t FileBytes(const std::string& path) {
    const FileFacts facts = FactsOfName(path);
    return facts.regular ? facts.size : 0;
}

std::string WhyNoDirectory(const std::string& path) {
    const FileFacts facts = FactsOfName(path);
    return std::strerror(facts.exists ? ENOTDIR : facts.error);
}

// On Windows an absolute path begins with a drive or "\", never with "/e": such an argument is
// always the option.
bool SpellsPath(const std::string&) {
    return false;
}

bool DirectoryNames(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    std::vector<DirectoryEntry> entries;
    if (!ListDirectory(directory, entries)) return false;
    for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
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
