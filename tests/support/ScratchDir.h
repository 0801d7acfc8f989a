#pragma once
// A fresh directory for one test's files, removed with everything in it when the test ends.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#ifdef _WIN32
#include <random>
#endif
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zavrin::test {

class ScratchDir {
public:
    // In the system's temporary directory ($TMPDIR, else /tmp), or under parent when one is given.
    explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only when the directory could be made under it.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const std::filesystem::path candidate = parent / ("zavrin-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) m_path = candidate;
        }
        if (m_path.empty()) throw std::runtime_error("no directory could be made under " + parent.string());
#else
        std::string pattern = (parent / "zavrin-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + parent.string());
        m_path = pattern;
#endif
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Dir() const { return m_path; }
    std::string Path(const std::string& name) const { return (m_path / name).string(); }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& content) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return path;
    }
    // The names of the entries of the directory (a leftover temporary file shows up here).
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_path))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace zavrin::test
