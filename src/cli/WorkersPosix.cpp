#include "cli/Workers.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "cli/CliSignals.h"
#include "cli/StdStreams.h"
#include "cli/WorkerProtocol.h"
#include "core/Exception.h"
#include "core/Platform.h"
#include "engine/TextSink.h"

namespace zavrin {

namespace {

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

// The private directory of $TMPDIR where the texts of results are kept; removed with what it
// holds when the run ends, and by the signal handlers meanwhile.
class SpoolDirectory {
  public:
    SpoolDirectory() {
        std::string pattern = TemporaryDirectory() + "/zavrin-XXXXXX";
        CleanupSignalsBlocked blocked;
        if (!mkdtemp(pattern.data())) return;
        m_path = pattern;
        m_slot = AddCleanupPath(m_path, true);
    }
    ~SpoolDirectory() {
        if (m_path.empty()) return;
        CleanupSignalsBlocked blocked;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        RemoveCleanupPath(m_slot);
    }
    SpoolDirectory(const SpoolDirectory&) = delete;
    SpoolDirectory& operator=(const SpoolDirectory&) = delete;

    // The file of a job's text; empty without a directory.
    std::string File(size_t job) const {
        return m_path.empty() ? m_path : m_path + "/" + std::to_string(job);
    }

  private:
    std::string m_path;
    int m_slot = -1;
};

// A file of the text in the spool directory; false (and no file) when it cannot be written.
bool WriteSpoolFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, text.data(), text.size());
    if (close(fd) == 0 && written) return true;
    unlink(path.c_str());
    return false;
}

// What a worker's job writes for standard output: held up to kInlineResultBytes, then in the job's
// file of the spool directory. Without a directory (no $TMPDIR to be had), all of it is held and
// sent: the output is kept whole, if not the driver's memory small.
class ResultSpool : public TextSink {
  public:
    explicit ResultSpool(std::string path) : m_path(std::move(path)) {}
    ~ResultSpool() {
        if (m_fd >= 0) close(m_fd);
    }
    ResultSpool(const ResultSpool&) = delete;
    ResultSpool& operator=(const ResultSpool&) = delete;

    void Write(std::string_view text) override {
        if (m_fd < 0 && (m_text.size() + text.size() <= kInlineResultBytes || m_path.empty())) {
            m_text += text;
            return;
        }
        if (m_fd < 0) {
            m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd < 0) throw Exception("cannot create " + m_path + ": " + std::strerror(errno));
            Put(m_text);
            std::string().swap(m_text);
        }
        Put(text);
    }
    bool InFile() const { return m_fd >= 0; }
    std::string& Text() { return m_text; }

  private:
    void Put(std::string_view text) {
        if (!WriteAll(m_fd, text.data(), text.size()))
            throw Exception("cannot write " + m_path + ": " + std::strerror(errno));
    }

    const std::string m_path;
    std::string m_text;
    int m_fd = -1;
};

struct Worker {
    pid_t pid = -1;
    int jobs = -1;              // write end of its job pipe; -1 once closed
    int results = -1;           // read end of its result pipe
    std::optional<size_t> job;  // the job it runs
    std::string bytes;          // what has come and is not yet taken apart
    std::vector<std::string> temporaries;  // those its job has made
};

// The worker's result pipe, for the temporaries' observer.
int g_resultsPipe = -1;

// Tells the driver of a temporary the job has made, by its full path: the directory as the
// kernel names the descriptor. Built on the stack, without taking memory: a worker that is killed
// for want of memory is most likely killed while it takes some, and then the record had better
// be out already.
void SendTemporary(int dirFd, const char* name) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    char record[1 + 8 + PATH_MAX + 1 + NAME_MAX + 1];
    char* const path = record + 9;
    const ssize_t n = readlink(link, path, PATH_MAX);
    const size_t nameLength = std::strlen(name);
    if (n <= 0 || n >= PATH_MAX || path[0] != '/' || nameLength > NAME_MAX) return;
    size_t length = static_cast<size_t>(n);
    path[length++] = '/';
    std::memcpy(path + length, name, nameLength);
    length += nameLength;
    record[0] = kTemporaryRecord;
    for (int i = 0; i < 8; ++i) record[1 + i] = static_cast<char>(uint64_t{length} >> (8 * i) & 0xFF);
    WriteAll(g_resultsPipe, record, 9 + length);
}

using RunFunction = std::function<JobResult(size_t, const PercentSink&, TextSink&)>;
using FailedFunction = std::function<JobResult(size_t, const std::string&)>;

[[noreturn]] void WorkerLoop(int jobs, int results, const SpoolDirectory& spool, const RunFunction& run,
                             const FailedFunction& failed, bool withProgress) {
    g_resultsPipe = results;
    SetTemporaryObserver(SendTemporary);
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
        bool inFile = false;
        {
            ResultSpool out(spool.File(job));
            try {
                result = run(job, withProgress ? progress : PercentSink(), out);
                if (!result.out.empty()) out.Write(result.out);
                inFile = out.InFile();
                result.out = inFile ? std::string() : std::move(out.Text());
            } catch (const std::exception& e) {
                result = failed(job, e.what());
            } catch (...) {
                result = failed(job, "An error occured.");
            }
            if (out.InFile() && !inFile) unlink(spool.File(job).c_str());
        }
        const std::string record = ResultRecord(result, inFile);
        if (!WriteAll(results, record.data(), record.size())) break;
    }
    // Nothing is taken apart: the process ends, and its memory with it.
    _exit(0);
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status))
        return "the worker process was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "the worker process ended without a result (exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

}  // namespace

bool CopyFileToStream(const std::string& path, std::ostream& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t kBlock = 64u << 10;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    bool complete = false;
    for (;;) {
        const ssize_t n = read(fd, buffer.get(), kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        out.write(buffer.get(), n);
    }
    close(fd);
    return complete;
}

size_t RunInWorkers(size_t count, unsigned workers, bool failFast, const RunFunction& run,
                    const FailedFunction& failed,
                    const std::function<void(size_t index, JobResult& result)>& deliver,
                    const std::function<void(size_t index, int percent)>& progress) {
    workers = static_cast<unsigned>(std::min<size_t>(std::clamp(workers, 1u, kMaxWorkers), count));
    SpoolDirectory spool;
    std::deque<Worker> pool;  // grows by a replacement without moving the others
    ResultsInOrder results(count);
    // A text that waits for an earlier job's goes into the job's file of the spool directory once
    // those held are many.
    const ResultsInOrder::Keep keep = [&](size_t job, const std::string& text) {
        return !spool.File(job).empty() && WriteSpoolFile(spool.File(job), text) ? spool.File(job) : std::string();
    };
    const ResultsInOrder::Remove remove = [](const std::string& file) { unlink(file.c_str()); };
    size_t next = 0;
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
            WorkerLoop(jobs[0], answers[1], spool, run, failed, static_cast<bool>(progress));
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
        if (failFast) stop = true;
        results.Put(index, failed(index, cause));  // a failure may have text for standard output too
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
        results.Deliver(next, deliver, remove);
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
                if (std::optional<JobResult> result = TakeRecords(worker, spool, progress)) {
                    if (failFast && result->status == 1) stop = true;
                    results.Put(*worker.job, std::move(*result), keep);
                    worker.job.reset();
                    worker.temporaries.clear();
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
            {
                // Reaped and taken off the handlers' table at once: a signal never goes to the
                // number of a process that has ended.
                CleanupSignalsBlocked held;
                while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
                }
                RemoveWorker(worker.pid);
            }
            if (worker.job) {
                // What its run left: the temporaries of its outputs, the text it had begun to keep.
                for (const std::string& path : worker.temporaries) unlink(path.c_str());
                worker.temporaries.clear();
                if (!spool.File(*worker.job).empty()) unlink(spool.File(*worker.job).c_str());
                fail(*worker.job, HowItEnded(status));
                worker.job.reset();
                // The other files still get their run: another worker takes this one's place.
                if (!stop && next < count && start()) dispatch(pool.back());
            }
        }
    }
    return results.Delivered();
}

// A worker is forked, inside RunInWorkers.
bool TakeWorkerArgument(std::vector<std::string>&) {
    return false;
}

bool InWorkerProcess() {
    return false;
}

void SetWorkerPlan(std::string) {}

const std::string* WorkerPlan() {
    return nullptr;
}

}  // namespace zavrin
