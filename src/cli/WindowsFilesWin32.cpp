/*
 * Words system error codes for a cause, and makes and removes temporaries under random names.
 * MakeNew picks the names and leaves the creating to its callback, which has to fail on a name
 * already taken; MakePrivateDirectory is that loop with CreateDirectoryW. Paths come in narrow and
 * are widened for the system calls, and a failed creation comes back as an error code that
 * SystemErrorText can word.
 */
#include "cli/WindowsFiles.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>


namespace zavrin {

std::string SystemErrorText(DWORD error) {
    // A file another program holds open keeps the system's words, which say so.
    if (const int number = ErrnoOf(error);
        number != EIO && number != EINVAL && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
        return std::strerror(number);
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address through the cast pointer, so LocalFree
    // has to release it. Placeholders in the message are left alone, as no arguments are passed
    // for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length ? NarrowText(text, length) : "";
    if (text) LocalFree(text);
    // The system's sentences end in a full stop and a line end; a cause here is part of a line.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words.empty() ? "system error " + std::to_string(error) : words;
}

std::string MakeNew(const std::string& parent, const std::string& prefix,
                    const std::function<bool(const std::wstring& name)>& make, DWORD& error) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ GetCurrentProcessId() ^ GetTickCount64());
    const bool separated = !parent.empty() && (parent.back() == '\\' || parent.back() == '/');
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = parent + (separated ? "" : "\\") + prefix;
        // The array's closing zero is left out, which gives 62 characters to pick from.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        if (make(WidePath(name))) return name;
        error = GetLastError();
        // Only a taken name is worth another try; other errors, such as a missing parent, end the
        // loop at once.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return "";
    }
    return "";
}

std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix, DWORD& error) {
    return MakeNew(parent, prefix, [](const std::wstring& name) { return CreateDirectoryW(name.c_str(), nullptr) != 0; },
                   error);
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(WidePath(path).c_str()) != 0;
}

void RemoveDirectoryAndFiles(const std::string& path) {
    const std::wstring directory = WidePath(path);
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // This also passes over the entries . and .., which are directories.
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((directory + L"\\" + entry.cFileName).c_str());
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    // Works only on an empty directory, so one that still holds a subdirectory stays.
    RemoveDirectoryW(directory.c_str());
}

}  // namespace zavrin
