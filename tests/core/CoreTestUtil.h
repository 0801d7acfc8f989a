#pragma once
// Small helpers shared by the core tests.
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/oBase.h"

namespace zavrin::test {

// The message of the exception f raises, or "" when it raises none.
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zavrin-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string Path(const std::string& name) const { return (m_path / name).string(); }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary) << content;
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

// A test object that counts its Done calls and destructions, to prove reference counting.
class Counted : public oBase {
public:
    static inline int doneCalls = 0;
    static inline int destroyed = 0;
    static void ResetCounts() { doneCalls = destroyed = 0; }
    ~Counted() override { ++destroyed; }
    void Done() override {
        ++doneCalls;
        oBase::Done();
    }
};

}  // namespace zavrin::test
