#include "cli/Workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "cli/CliSignals.h"
#include "core/Platform.h"

namespace zavrin {

namespace {

// A worker's pipe carries records: 'P' and one byte (a percentage), any number of them, then one
// 'R', the status byte, and the two texts, each behind its length as 8 bytes (little-endian).
constexpr char kProgressRecord = 'P';
constexpr char kResultRecord = 'R';

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void AppendLength(std::string& record, uint64_t length) {
    for (int i = 0; i < 8; ++i) record += static_cast<char>(length >> (8 * i) & 0xFF);
}

uint64_t LengthAt(const std::string& bytes, size_t at) {
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return length;
}

struct Worker {
    pid_t pid = -1;
    size_t index = 0;
    std::string bytes;     // what has come through the pipe and is not yet taken apart
    size_t parsed = 0;     // bytes of progress records already handled
    bool resultSeen = false;
};

// Takes the progress records off the front of what a worker sent; stops at the result record.
void HandleProgress(Worker& worker, const std::function<void(size_t, int)>& progress) {
    while (!worker.resultSeen && worker.parsed < worker.bytes.size()) {
        const char kind = worker.bytes[worker.parsed];
        if (kind == kResultRecord) {
            worker.resultSeen = true;
            break;
        }
        if (worker.parsed + 2 > worker.bytes.size()) break;
        if (kind == kProgressRecord && progress)
            progress(worker.index, static_cast<uint8_t>(worker.bytes[worker.parsed + 1]));
        worker.parsed += 2;
    }
}

// The result a worker sent, or the failure of a worker that sent none.
JobResult ResultOf(const Worker& worker, int status) {
    const std::string& b = worker.bytes;
    size_t at = worker.parsed;
    if (worker.resultSeen && b.size() >= at + 2 + 8) {
        JobResult result;
        result.status = static_cast<uint8_t>(b[at + 1]);
        at += 2;
        const uint64_t outLength = LengthAt(b, at);
        at += 8;
        if (b.size() - at >= outLength + 8) {
            result.out = b.substr(at, outLength);
            at += outLength;
            const uint64_t errLength = LengthAt(b, at);
            at += 8;
            if (b.size() - at == errLength) {
                result.err = b.substr(at, errLength);
                return result;
            }
        }
    }
    JobResult failed;
    failed.status = 1;
    if (WIFSIGNALED(status)) {
        failed.err = std::string("the worker process was ended by signal ") + std::to_string(WTERMSIG(status)) +
                     " (" + strsignal(WTERMSIG(status)) + ")";
    } else {
        failed.err = "the worker process ended without a result (exit status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    }
    return failed;
}

[[noreturn]] void RunInChild(size_t index, int fd,
                             const std::function<JobResult(size_t, const PercentSink&)>& run, bool withProgress) {
    const PercentSink progress = [fd](int percent) {
        const char record[2] = {kProgressRecord, static_cast<char>(percent)};
        WriteAll(fd, record, sizeof record);
    };
    JobResult result;
    try {
        result = run(index, withProgress ? progress : PercentSink());
    } catch (const std::exception& e) {
        result.status = 1;
        result.err = e.what();
    } catch (...) {
        result.status = 1;
        result.err = "An error occured.";
    }
    std::string record;
    record += kResultRecord;
    record += static_cast<char>(result.status);
    AppendLength(record, result.out.size());
    record += result.out;
    AppendLength(record, result.err.size());
    record += result.err;
    WriteAll(fd, record.data(), record.size());
    // Nothing is taken apart: the process ends, and its memory with it.
    _exit(0);
}

}  // namespace

size_t RunInWorkers(size_t count, unsigned workers, bool failFast,
                    const std::function<JobResult(size_t index, const PercentSink& progress)>& run,
                    const std::function<void(size_t index, JobResult& result)>& deliver,
                    const std::function<void(size_t index, int percent)>& progress) {
    if (workers < 1) workers = 1;
    std::map<int, Worker> active;  // by the read end of its pipe
    std::vector<std::optional<JobResult>> results(count);
    size_t next = 0, delivered = 0;
    bool stop = false;

    const auto start = [&](size_t index) -> bool {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        // Whatever the driver has buffered goes out before the fork, not twice.
        std::cout.flush();
        std::cerr.flush();
        pid_t pid;
        {
            CleanupSignalsBlocked held;  // the handlers' table names every worker from its start
            pid = fork();
            if (pid == 0) {
                RestorePlatformSignalHandlers();
            } else if (pid > 0) {
                AddWorker(pid);
            }
        }
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (pid == 0) {
            close(fds[0]);
            for (const auto& [fd, worker] : active) close(fd);
            RunInChild(index, fds[1], run, static_cast<bool>(progress));
        }
        close(fds[1]);
        Worker worker;
        worker.pid = pid;
        worker.index = index;
        active.emplace(fds[0], std::move(worker));
        return true;
    };

    const auto finish = [&](int fd) {
        Worker& worker = active.at(fd);
        close(fd);
        int status = 0;
        while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            CleanupSignalsBlocked held;
            RemoveWorker(worker.pid);
        }
        HandleProgress(worker, progress);
        JobResult result = ResultOf(worker, status);
        if (failFast && result.status == 1) stop = true;
        results[worker.index] = std::move(result);
        active.erase(fd);
    };

    for (;;) {
        while (!stop && active.size() < workers && next < count) {
            if (!start(next)) {
                // No process to be had: this file fails like any other, the run goes on.
                JobResult failed;
                failed.status = 1;
                failed.err = std::string("cannot start a worker process: ") + std::strerror(errno);
                if (failFast) stop = true;
                results[next] = std::move(failed);
            }
            ++next;
        }
        while (delivered < next && results[delivered]) {
            deliver(delivered, *results[delivered]);
            results[delivered].reset();
            ++delivered;
        }
        if (active.empty()) break;

        std::vector<pollfd> fds;
        fds.reserve(active.size());
        for (const auto& [fd, worker] : active) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            Worker& worker = active.at(p.fd);
            char buffer[65536];
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                worker.bytes.append(buffer, static_cast<size_t>(n));
                HandleProgress(worker, progress);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                finish(p.fd);
            }
        }
    }
    return delivered;
}

}  // namespace zavrin
