#pragma once
// Helpers of the command-line tests: the banner text, file helpers and a runner for the built
// program that keeps its standard output and standard error apart.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavrin::test {

inline const std::string kBanner =
    "\nKorvanel Zavrin 2.9\nCopyright (c) 2008-2011 Korvanel. All rights reserved.\n\n";
inline const std::string kUsage = "usage: zavrin inFile [outFile] [/v] [/s] [/x] [/k] [/l] [/eExtraData]\n";

// What the legacy directory mode puts between a directory and its files, and after a directory.
#ifdef _WIN32
inline const std::string kDirectorySeparator = "\\";
#else
inline const std::string kDirectorySeparator = "/";
#endif

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A small real FLV file of the test data.
// An FLV file with the run's date (the eight-byte number and two-byte zone after metadatadate)
// zeroed.
inline std::string WithoutRunDate(std::string flv) {
    const std::string key = std::string("\x00\x0cmetadatadate\x0b", 15);
    const size_t at = flv.find(key);
    if (at != std::string::npos && at + key.size() + 10 <= flv.size())
        flv.replace(at + key.size(), 10, std::string(10, '\0'));
    return flv;
}

inline std::string SampleFlvPath() {
    return std::string(ZAVRIN_TEST_DATA) + "/a_mp3_11k_mono.flv";
}

inline void CopySample(const std::string& to) {
    std::filesystem::copy_file(SampleFlvPath(), to, std::filesystem::copy_options::overwrite_existing);
}

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

#ifdef _WIN32
// Windows has neither: the settings that take them are refused by RunZavrin there.
using rlim_t = uint64_t;
using uid_t = unsigned;
#endif

struct RunSettings {
    std::string workingDirectory;         // "" keeps the test's own
    std::optional<rlim_t> fileSizeLimit;  // writes beyond this size raise SIGXFSZ, which the program ignores
    std::string standardOutput;           // a file to write standard output into instead of the pipe
    std::string standardInput;            // a file to read standard input from ("": the test's own)
    bool closeStandardOutput = false;     // the program starts with standard output closed
    std::optional<uid_t> runAs;           // user and group id for the program
    std::string program;                  // "" runs the built zavrin
};

inline RunSettings InDirectory(const std::string& path) {
    RunSettings settings;
    settings.workingDirectory = path;
    return settings;
}

#ifdef _WIN32
inline std::wstring WideText(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                      static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

// One argument of a command line as the C runtime's parser splits it again: in quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
inline std::wstring QuotedArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// Runs the built zavrin.exe with args and waits for it to end. Standard input is the null device
// unless a file is given.
inline ProgramRun RunZavrin(const std::vector<std::string>& args, const RunSettings& settings = {}) {
    if (settings.fileSizeLimit || settings.closeStandardOutput || settings.runAs)
        throw std::runtime_error("RunZavrin: file-size limits, a closed standard output and other users "
                                 "have no Windows form");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const std::wstring inputName = settings.standardInput.empty() ? L"NUL" : WideText(settings.standardInput);
    HANDLE input = CreateFileW(inputName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = outWrite;
    if (!settings.standardOutput.empty()) {
        output = CreateFileW(WideText(settings.standardOutput).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                             0, nullptr);
        if (output == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + settings.standardOutput);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errWrite;
    const std::wstring program = WideText(settings.program.empty() ? ZAVRIN_BINARY : settings.program);
    std::wstring commandLine = QuotedArgument(program);
    for (const std::string& arg : args) commandLine += L" " + QuotedArgument(WideText(arg));
    const std::wstring directory = WideText(settings.workingDirectory);
    PROCESS_INFORMATION process{};
    const bool started =
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup, &process);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (output != outWrite) CloseHandle(output);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    ProgramRun run;
    auto drain = [](HANDLE pipe, std::string& sink) {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
        CloseHandle(pipe);
    };
    std::thread errors(drain, errRead, std::ref(run.err));
    drain(outRead, run.out);
    errors.join();
    if (!started) return run;  // exitCode -1, as for a program that could not be started
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}
#else
// Runs the built zavrin with args and waits for it to end.
inline ProgramRun RunZavrin(const std::vector<std::string>& args, const RunSettings& settings = {}) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!settings.standardOutput.empty()) {
            const int fd = open(settings.standardOutput.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
            close(fd);
        }
        if (!settings.standardInput.empty()) {
            const int fd = open(settings.standardInput.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
            close(fd);
        }
        if (settings.closeStandardOutput) close(1);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        if (!settings.workingDirectory.empty() && chdir(settings.workingDirectory.c_str()) != 0) _exit(127);
        if (settings.fileSizeLimit) {
            // The signal keeps its default action: the program itself must keep it from ending
            // the process, so that the write fails with EFBIG like any other failed write.
            signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{*settings.fileSizeLimit, *settings.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (settings.runAs && (setgid(*settings.runAs) != 0 || setuid(*settings.runAs) != 0)) _exit(127);
        std::vector<char*> argv;
        std::string program = settings.program.empty() ? ZAVRIN_BINARY : settings.program;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
#endif

}  // namespace zavrin::test
