#include "cli/Workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <vector>

#include "cli/CliSignals.h"
#include "core/Platform.h"

namespace zavrin {

namespace {

// The driver hands a worker one job at a time: its index, 8 bytes, through the worker's job pipe;
// closing that pipe tells the worker to end. The worker answers through its result pipe with
// records: 'P' and one byte (a percentage of the job it runs), any number of them, then 'R', the
// status byte and the two texts, each behind its length as 8 bytes (little-endian).
constexpr char kProgressRecord = 'P';
constexpr char kResultRecord = 'R';
constexpr size_t kResultHead = 2 + 8;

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

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void AppendNumber(std::string& record, uint64_t number) {
    for (int i = 0; i < 8; ++i) record += static_cast<char>(number >> (8 * i) & 0xFF);
}

uint64_t NumberAt(const std::string& bytes, size_t at) {
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return number;
}

struct Worker {
    pid_t pid = -1;
    int jobs = -1;              // write end of its job pipe; -1 once closed
    int results = -1;           // read end of its result pipe
    std::optional<size_t> job;  // the job it runs
    std::string bytes;          // what has come and is not yet taken apart
};

[[noreturn]] void WorkerLoop(int jobs, int results,
                             const std::function<JobResult(size_t, const PercentSink&)>& run,
                             bool withProgress) {
    const PercentSink progress = [results](int percent) {
        const char record[2] = {kProgressRecord, static_cast<char>(percent)};
        WriteAll(results, record, sizeof record);
    };
    for (;;) {
        char index[8];
        if (!ReadAll(jobs, index, sizeof index)) break;
        uint64_t job = 0;
        for (int i = 0; i < 8; ++i) job |= uint64_t{static_cast<uint8_t>(index[i])} << (8 * i);
        JobResult result;
        try {
            result = run(job, withProgress ? progress : PercentSink());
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
        AppendNumber(record, result.out.size());
        record += result.out;
        AppendNumber(record, result.err.size());
        record += result.err;
        if (!WriteAll(results, record.data(), record.size())) break;
    }
    // Nothing is taken apart: the process ends, and its memory with it.
    _exit(0);
}

// Takes the records a worker has sent off the front of its bytes: progress goes on at once, a
// whole result ends its job.
std::optional<JobResult> TakeRecords(Worker& worker, const std::function<void(size_t, int)>& progress) {
    std::string& b = worker.bytes;
    size_t at = 0;
    std::optional<JobResult> done;
    while (at < b.size() && !done) {
        if (b[at] == kProgressRecord) {
            if (b.size() - at < 2) break;
            if (progress && worker.job) progress(*worker.job, static_cast<uint8_t>(b[at + 1]));
            at += 2;
            continue;
        }
        if (b.size() - at < kResultHead) break;
        const uint64_t outLength = NumberAt(b, at + 2);
        if (b.size() - at - kResultHead < outLength + 8) break;
        const uint64_t errLength = NumberAt(b, at + kResultHead + outLength);
        if (b.size() - at - kResultHead - outLength - 8 < errLength) break;
        JobResult result;
        result.status = static_cast<uint8_t>(b[at + 1]);
        result.out = b.substr(at + kResultHead, outLength);
        result.err = b.substr(at + kResultHead + outLength + 8, errLength);
        at += kResultHead + outLength + 8 + errLength;
        done = std::move(result);
    }
    b.erase(0, at);
    return done;
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status))
        return "the worker process was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "the worker process ended without a result (exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

}  // namespace

size_t RunInWorkers(size_t count, unsigned workers, bool failFast,
                    const std::function<JobResult(size_t index, const PercentSink& progress)>& run,
                    const std::function<void(size_t index, JobResult& result)>& deliver,
                    const std::function<void(size_t index, int percent)>& progress) {
    workers = static_cast<unsigned>(std::min<size_t>(std::max(workers, 1u), count));
    std::deque<Worker> pool;  // grows by a replacement without moving the others
    std::vector<std::optional<JobResult>> results(count);
    size_t next = 0, delivered = 0;
    bool stop = false;

    // A worker of its own process, or false when none can be had.
    const auto start = [&]() -> bool {
        int jobs[2], answers[2];
        if (pipe2(jobs, O_CLOEXEC) != 0) return false;
        if (pipe2(answers, O_CLOEXEC) != 0) {
            close(jobs[0]);
            close(jobs[1]);
            return false;
        }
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
        if (pid == 0) {
            // Only its own ends: another worker's job pipe must close when the driver closes it.
            for (const Worker& other : pool) {
                if (other.jobs >= 0) close(other.jobs);
                close(other.results);
            }
            close(jobs[1]);
            close(answers[0]);
            WorkerLoop(jobs[0], answers[1], run, static_cast<bool>(progress));
        }
        close(jobs[0]);
        close(answers[1]);
        if (pid < 0) {
            close(jobs[1]);
            close(answers[0]);
            return false;
        }
        Worker worker;
        worker.pid = pid;
        worker.jobs = jobs[1];
        worker.results = answers[0];
        pool.push_back(std::move(worker));
        return true;
    };

    const auto fail = [&](size_t index, const std::string& cause) {
        JobResult failed;
        failed.status = 1;
        failed.err = cause;
        if (failFast) stop = true;
        results[index] = std::move(failed);
    };

    // The next job for a worker that is free, or the end of its work.
    const auto dispatch = [&](Worker& worker) {
        if (worker.jobs < 0) return;
        if (stop || next >= count) {
            close(worker.jobs);
            worker.jobs = -1;
            return;
        }
        char index[8];
        for (int i = 0; i < 8; ++i) index[i] = static_cast<char>(next >> (8 * i) & 0xFF);
        if (!WriteAll(worker.jobs, index, sizeof index)) {
            close(worker.jobs);
            worker.jobs = -1;
            return;
        }
        worker.job = next++;
    };

    for (unsigned i = 0; i < workers; ++i)
        if (!start()) break;
    if (pool.empty()) {
        // No process to be had: every file fails like any other, with the reason.
        const std::string cause = std::string("cannot start a worker process: ") + std::strerror(errno);
        for (; next < count && !stop; ++next) fail(next, cause);
    }
    for (Worker& worker : pool) dispatch(worker);

    for (;;) {
        while (delivered < next && results[delivered]) {
            deliver(delivered, *results[delivered]);
            results[delivered].reset();
            ++delivered;
        }
        std::vector<pollfd> fds;
        std::vector<Worker*> polled;
        for (Worker& worker : pool)
            if (worker.results >= 0) {
                fds.push_back({worker.results, POLLIN, 0});
                polled.push_back(&worker);
            }
        if (fds.empty()) break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Worker& worker = *polled[i];
            char buffer[65536];
            const ssize_t n = read(worker.results, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0) {
                worker.bytes.append(buffer, static_cast<size_t>(n));
                if (std::optional<JobResult> result = TakeRecords(worker, progress)) {
                    if (failFast && result->status == 1) stop = true;
                    results[*worker.job] = std::move(*result);
                    worker.job.reset();
                    dispatch(worker);
                }
                continue;
            }
            // The worker has ended: after its last job, or in the middle of one.
            close(worker.results);
            worker.results = -1;
            if (worker.jobs >= 0) {
                close(worker.jobs);
                worker.jobs = -1;
            }
            int status = 0;
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            {
                CleanupSignalsBlocked held;
                RemoveWorker(worker.pid);
            }
            if (worker.job) {
                fail(*worker.job, HowItEnded(status));
                worker.job.reset();
                // The other files still get their run: another worker takes this one's place.
                if (!stop && next < count && start()) dispatch(pool.back());
            }
        }
    }
    return delivered;
}

}  // namespace zavrin
