// Several files at once on Windows: the workers are processes of the program itself, started with
// CreateProcessW and the driver's own arguments behind a worker argument that names the inherited
// ends of their two pipes. A worker plans the run from the same arguments as its driver did (so
// that job i is the same file for both; one that finds another number of files ends at once),
// then runs the jobs its driver hands it and answers as a forked worker does on Linux. The driver
// reads each worker's pipe on a thread of its own, which hands what came to the driver's loop.
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/CliSignals.h"
#include "cli/StdStreams.h"
#include "cli/WindowsFiles.h"
#include "cli/WorkerHandover.h"
#include "cli/WorkerProtocol.h"
#include "cli/Workers.h"
#include "core/Exception.h"
#include "core/Platform.h"
#include "engine/TextSink.h"

namespace zavrin {

namespace {

constexpr const char* kWorkerArgument = "--worker-process=";
// A worker's exit code when its plan of the run is not its driver's.
constexpr DWORD kOtherFiles = 0x5A560001;

// What a worker process was handed by its driver.
struct WorkerSetting {
    bool active = false;
    HANDLE jobs = nullptr;     // read end of its job pipe
    HANDLE results = nullptr;  // write end of its result pipe
    size_t count = 0;          // the jobs of the driver's run
    uint64_t plan = 0;         // the fingerprint of the driver's plan
    bool progress = false;     // the driver shows progress
    std::string spool;         // the driver's spool directory ("" for none)
};
WorkerSetting g_worker;
std::string g_plan;           // this process's plan of the run (SetWorkerPlan)
std::optional<std::string> g_driversPlan;  // in a worker: the plan its driver handed over
bool g_isProgram = false;

// The plan's fingerprint, which the worker argument carries: where the plan itself cannot be
// handed over, a worker that plans again tells by it whether it found the same.
uint64_t Fingerprint(const std::string& text) {
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211u;
    return hash;
}

// The file of the spool directory the plan is handed over in.
std::string PlanFile(const std::string& spool) {
    return spool + "\\plan";
}  // main() has spoken: this process is the program and can be started again

bool WriteAll(HANDLE handle, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, p, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &written, nullptr)) return false;
        p += written;
        size -= written;
    }
    return true;
}

bool ReadAll(HANDLE handle, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        DWORD n = 0;
        if (!ReadFile(handle, p, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

// The private directory of the temporary directory where the texts of results are kept; removed
// with what it holds when the run ends, and by the console control handler meanwhile. A worker
// uses its driver's, by its name, and leaves it alone.
class SpoolDirectory {
  public:
    SpoolDirectory() {
        DWORD error = 0;
        CleanupSignalsBlocked blocked;
        m_path = MakePrivateDirectory(TemporaryDirectory(), "zavrin-", error);
        if (!m_path.empty()) m_slot = AddCleanupPath(m_path, true);
    }
    explicit SpoolDirectory(std::string driversOwn) : m_path(std::move(driversOwn)), m_owned(false) {}
    ~SpoolDirectory() {
        if (m_path.empty() || !m_owned) return;
        CleanupSignalsBlocked blocked;
        RemoveDirectoryAndFiles(m_path);
        RemoveCleanupPath(m_slot);
    }
    SpoolDirectory(const SpoolDirectory&) = delete;
    SpoolDirectory& operator=(const SpoolDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    // The file of a job's text; empty without a directory.
    std::string File(size_t job) const { return m_path.empty() ? m_path : m_path + "\\" + std::to_string(job); }

  private:
    std::string m_path;
    bool m_owned = true;
    int m_slot = -1;
};

HANDLE CreateSpoolFile(const std::string& path) {
    return CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY,
                       nullptr);
}

// A file of the text in the spool directory; false (and no file) when it cannot be written.
bool WriteSpoolFile(const std::string& path, const std::string& text) {
    const HANDLE file = CreateSpoolFile(path);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool written = WriteAll(file, text.data(), text.size());
    if (CloseHandle(file) && written) return true;
    RemoveFile(path);
    return false;
}

// What a worker's job writes for standard output: held up to kInlineResultBytes, then in the job's
// file of the spool directory. Without a directory, all of it is held and sent.
class ResultSpool : public TextSink {
  public:
    explicit ResultSpool(std::string path) : m_path(std::move(path)) {}
    ~ResultSpool() {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    ResultSpool(const ResultSpool&) = delete;
    ResultSpool& operator=(const ResultSpool&) = delete;

    void Write(std::string_view text) override {
        if (m_file == INVALID_HANDLE_VALUE && (m_text.size() + text.size() <= kInlineResultBytes || m_path.empty())) {
            m_text += text;
            return;
        }
        if (m_file == INVALID_HANDLE_VALUE) {
            m_file = CreateSpoolFile(m_path);
            if (m_file == INVALID_HANDLE_VALUE)
                throw Exception("cannot create " + m_path + ": " + SystemErrorText(GetLastError()));
            Put(m_text);
            std::string().swap(m_text);
        }
        Put(text);
    }
    bool InFile() const { return m_file != INVALID_HANDLE_VALUE; }
    std::string& Text() { return m_text; }

  private:
    void Put(std::string_view text) {
        if (!WriteAll(m_file, text.data(), text.size()))
            throw Exception("cannot write " + m_path + ": " + SystemErrorText(GetLastError()));
    }

    const std::string m_path;
    std::string m_text;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

// Tells the driver of a temporary the job has made, by its full path: the directory as the system
// names the handle.
void SendTemporary(int dirFd, const char* name) {
    if (dirFd < 0) return;
    std::wstring buffer = DirectoryPathOf(HandleOf(dirFd));
    if (buffer.empty()) return;
    // \\?\C:\dir is C:\dir again, \\?\UNC\server\share is \\server\share: the names the rest of
    // the program speaks.
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0)
        buffer.replace(0, 8, L"\\\\");
    else if (buffer.rfind(L"\\\\?\\", 0) == 0)
        buffer.erase(0, 4);
    const std::string path = NarrowText(buffer) + "\\" + name;
    std::string record(1, kTemporaryRecord);
    AppendNumber(record, path.size());
    record += path;
    WriteAll(g_worker.results, record.data(), record.size());
}

using RunFunction = std::function<JobResult(size_t, const PercentSink&, TextSink&)>;
using FailedFunction = std::function<JobResult(size_t, const std::string&)>;

// One job's run, its text for standard output in out (or its file); what went wrong is the job's
// failure.
JobResult RunOneJob(size_t job, const RunFunction& run, const FailedFunction& failed, const PercentSink& progress,
                    ResultSpool& out, bool& inFile) {
    JobResult result;
    inFile = false;
    try {
        result = run(job, progress, out);
        if (!result.out.empty()) out.Write(result.out);
        inFile = out.InFile();
        result.out = inFile ? std::string() : std::move(out.Text());
    } catch (const std::exception& e) {
        result = failed(job, e.what());
    } catch (...) {
        result = failed(job, "An error occured.");
    }
    return result;
}

[[noreturn]] void WorkerLoop(size_t count, const RunFunction& run, const FailedFunction& failed) {
    if (count != g_worker.count || Fingerprint(g_plan) != g_worker.plan) _exit(static_cast<int>(kOtherFiles));
    const SpoolDirectory spool(g_worker.spool);
    SetTemporaryObserver(SendTemporary);
    const PercentSink progress = [](int percent) {
        const char record[2] = {kProgressRecord, static_cast<char>(percent)};
        WriteAll(g_worker.results, record, sizeof record);
    };
    for (;;) {
        char index[8];
        if (!ReadAll(g_worker.jobs, index, sizeof index)) break;
        uint64_t job = 0;
        for (int i = 0; i < 8; ++i) job |= uint64_t{static_cast<uint8_t>(index[i])} << (8 * i);
        if (job >= count) break;
        JobResult result;
        bool inFile = false;
        {
            ResultSpool out(spool.File(job));
            result = RunOneJob(job, run, failed, g_worker.progress ? progress : PercentSink(), out, inFile);
            if (out.InFile() && !inFile) RemoveFile(spool.File(job));
        }
        const std::string record = ResultRecord(result, inFile);
        if (!WriteAll(g_worker.results, record.data(), record.size())) break;
    }
    // Nothing is taken apart: the process ends, and its memory with it.
    _exit(0);
}

// Where no worker process can be started as the program (a test's process), the jobs run here,
// one after the other, with the same results.
size_t RunHere(size_t count, bool failFast, const RunFunction& run, const FailedFunction& failed,
               const std::function<void(size_t index, JobResult& result)>& deliver,
               const std::function<void(size_t index, int percent)>& progress) {
    size_t delivered = 0;
    for (size_t job = 0; job < count; ++job) {
        ResultSpool out("");
        bool inFile = false;
        const PercentSink percent =
            progress ? PercentSink([&, job](int p) { progress(job, p); }) : PercentSink();
        JobResult result = RunOneJob(job, run, failed, percent, out, inFile);
        deliver(job, result);
        ++delivered;
        if (failFast && result.status == 1) break;
    }
    return delivered;
}

std::string HowItEnded(DWORD code) {
    if (code == kOtherFiles)
        return "the worker process found other files to run than the driver (a directory changed meanwhile)";
    char number[16];
    // Codes from 0x80000000 on are the system's (0xC0000005: an access violation), best read in hex.
    std::snprintf(number, sizeof number, code >= 0x80000000u ? "0x%08lX" : "%lu", static_cast<unsigned long>(code));
    return std::string("the worker process ended without a result (exit code ") + number + ")";
}

// An argument as the C runtime of the started program splits it off its command line again.
std::wstring Quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted += arg[i];
    }
    return quoted + L"\"";
}

// The driver's own arguments as it got them: its command line without the program's name.
std::wstring OwnArguments() {
    const wchar_t* line = GetCommandLineW();
    // The name ends at the next quote when it begins with one, else at the first blank; the
    // runtime takes no backslash escapes in it.
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"";
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

struct Worker {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE jobs = nullptr;     // write end of its job pipe; nullptr once closed
    HANDLE results = nullptr;  // read end of its result pipe
    std::thread reader;        // reads results into the driver's inbox
    bool open = true;          // its result pipe has not ended yet
    std::optional<size_t> job;
    std::string bytes;
    std::vector<std::string> temporaries;
};

// What the reader threads have read, for the driver's loop; an empty chunk with ended set is the
// end of a worker's pipe.
struct Chunk {
    Worker* worker;
    std::string bytes;
    bool ended = false;
};

class Inbox {
  public:
    void Put(Chunk chunk) {
        {
            std::lock_guard<std::mutex> held(m_lock);
            m_chunks.push_back(std::move(chunk));
        }
        m_ready.notify_one();
    }
    Chunk Take() {
        std::unique_lock<std::mutex> held(m_lock);
        m_ready.wait(held, [&] { return !m_chunks.empty(); });
        Chunk chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        return chunk;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Chunk> m_chunks;
};

void CloseIfOpen(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// An inheritable copy of a standard stream's handle for a worker; nullptr when there is none.
HANDLE InheritableStandardHandle(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || handle == -2) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Starts a worker process with the two pipe ends (and the standard streams: it looks at them as
// its driver did when it plans the run) as the only handles it inherits. False when it cannot.
bool StartWorker(Worker& worker, const std::wstring& commandTail, const SpoolDirectory& spool, size_t count,
                 bool withProgress) {
    HANDLE jobsRead = nullptr, jobsWrite = nullptr, resultsRead = nullptr, resultsWrite = nullptr;
    if (!CreatePipe(&jobsRead, &jobsWrite, nullptr, 0)) return false;
    if (!CreatePipe(&resultsRead, &resultsWrite, nullptr, 0)) {
        CloseHandle(jobsRead);
        CloseHandle(jobsWrite);
        return false;
    }
    SetHandleInformation(jobsRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(resultsWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    HANDLE standard[3] = {InheritableStandardHandle(0), InheritableStandardHandle(1), InheritableStandardHandle(2)};
    std::vector<HANDLE> inherited = {jobsRead, resultsWrite};
    for (HANDLE h : standard)
        if (h) inherited.push_back(h);

    char setting[160];
    std::snprintf(setting, sizeof setting, "%s%llu,%llu,%llu,%llu,%d|", kWorkerArgument,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(jobsRead)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(resultsWrite)),
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(Fingerprint(g_plan)),
                  withProgress ? 1 : 0);
    // The two names end the argument, split by "|", which no Windows name holds.
    const std::string argument = std::string(setting) + spool.Path() + "|" + SpooledInputName();
    const std::wstring program = ProgramPath();
    const std::u16string wideArgument = Utf8ToUtf16(argument);
    std::wstring line = Quoted(program) + L" " + Quoted(std::wstring(wideArgument.begin(), wideArgument.end()));
    if (!commandTail.empty()) line += L" " + commandTail;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<char[]> attributes(new char[size]);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.get());
    bool started = false;
    PROCESS_INFORMATION info{};
    if (!program.empty() && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            STARTUPINFOEXW startup{};
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = standard[0];
            startup.StartupInfo.hStdOutput = standard[1];
            startup.StartupInfo.hStdError = standard[2];
            startup.lpAttributeList = list;
            CleanupSignalsBlocked held;  // the handler's table names every worker from its start
            started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                     EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                     &startup.StartupInfo, &info) != 0;
            if (started && !AddWorker(static_cast<pid_t>(info.dwProcessId))) {
                // More than the handler's table holds.
                TerminateProcess(info.hProcess, 1);
                CloseHandle(info.hProcess);
                CloseHandle(info.hThread);
                started = false;
            }
        }
        DeleteProcThreadAttributeList(list);
    }
    const DWORD error = GetLastError();
    CloseHandle(jobsRead);
    CloseHandle(resultsWrite);
    for (HANDLE h : standard)
        if (h) CloseHandle(h);
    if (!started) {
        CloseHandle(jobsWrite);
        CloseHandle(resultsRead);
        SetLastError(error);
        return false;
    }
    CloseHandle(info.hThread);
    worker.process = info.hProcess;
    worker.pid = info.dwProcessId;
    worker.jobs = jobsWrite;
    worker.results = resultsRead;
    return true;
}

}  // namespace

bool TakeWorkerArgument(std::vector<std::string>& args) {
    g_isProgram = true;
    if (args.empty() || args[0].rfind(kWorkerArgument, 0) != 0) return false;
    const std::string setting = args[0].substr(std::strlen(kWorkerArgument));
    args.erase(args.begin());
    unsigned long long jobs = 0, results = 0, count = 0, plan = 0;
    int progress = 0, consumed = 0;
    const bool parsed = std::sscanf(setting.c_str(), "%llu,%llu,%llu,%llu,%d|%n", &jobs, &results, &count, &plan,
                                    &progress, &consumed) >= 5 &&
                        consumed > 0;
    g_worker.jobs = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(jobs));
    g_worker.results = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(results));
    // Typed by hand, the argument names no pipes of a driver: nothing is read or written then.
    if (!parsed || GetFileType(g_worker.jobs) != FILE_TYPE_PIPE || GetFileType(g_worker.results) != FILE_TYPE_PIPE) {
        std::fputs("zavrin: --worker-process is the program's own, for the workers of -j\n", stderr);
        _exit(2);
    }
    const std::string names = setting.substr(static_cast<size_t>(consumed));
    const size_t bar = names.find('|');
    g_worker.active = true;
    g_worker.count = static_cast<size_t>(count);
    g_worker.plan = plan;
    g_worker.progress = progress != 0;
    g_worker.spool = names.substr(0, bar);
    if (!g_worker.spool.empty()) {
        std::ostringstream plan;
        if (CopyFileToStream(PlanFile(g_worker.spool), plan)) g_driversPlan = plan.str();
    }
    if (bar != std::string::npos && bar + 1 < names.size()) AdoptSpooledInput(names.substr(bar + 1));
    return true;
}

bool InWorkerProcess() {
    return g_worker.active;
}

void SetWorkerPlan(std::string plan) {
    g_plan = std::move(plan);
}

const std::string* WorkerPlan() {
    return g_driversPlan ? &*g_driversPlan : nullptr;
}

bool CopyFileToStream(const std::string& path, std::ostream& out) {
    const HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    constexpr DWORD kBlock = 64u << 10;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    bool complete = false;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer.get(), kBlock, &n, nullptr)) break;
        if (n == 0) {
            complete = true;
            break;
        }
        out.write(buffer.get(), n);
    }
    CloseHandle(file);
    return complete;
}

size_t RunInWorkers(size_t count, unsigned workers, bool failFast, const RunFunction& run,
                    const FailedFunction& failed,
                    const std::function<void(size_t index, JobResult& result)>& deliver,
                    const std::function<void(size_t index, int percent)>& progress) {
    if (g_worker.active) WorkerLoop(count, run, failed);
    if (!g_isProgram) return RunHere(count, failFast, run, failed, deliver, progress);
    workers = static_cast<unsigned>(std::min<size_t>(std::clamp(workers, 1u, kMaxWorkers), count));
    SpoolDirectory spool;
    // The workers take the plan from here rather than planning again; where it cannot be written
    // they plan again, and check what they found against its fingerprint.
    if (!spool.Path().empty()) WriteSpoolFile(PlanFile(spool.Path()), g_plan);
    const std::wstring commandTail = OwnArguments();
    std::deque<Worker> pool;  // grows by a replacement without moving the others
    Inbox inbox;
    ResultsInOrder results(count);
    // A text that waits for an earlier job's goes into the job's file of the spool directory once
    // those held are many.
    const ResultsInOrder::Keep keep = [&](size_t job, const std::string& text) {
        return !spool.File(job).empty() && WriteSpoolFile(spool.File(job), text) ? spool.File(job) : std::string();
    };
    const ResultsInOrder::Remove remove = [](const std::string& file) { RemoveFile(file); };
    size_t next = 0;
    bool stop = false;

    const auto start = [&]() -> bool {
        // Whatever the driver has buffered goes out before the worker starts.
        std::cout.flush();
        std::cerr.flush();
        Worker& worker = pool.emplace_back();
        if (!StartWorker(worker, commandTail, spool, count, static_cast<bool>(progress))) {
            pool.pop_back();
            return false;
        }
        worker.reader = std::thread([&inbox, &worker] {
            char buffer[65536];
            for (;;) {
                DWORD n = 0;
                if (!ReadFile(worker.results, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
                inbox.Put({&worker, std::string(buffer, n)});
            }
            inbox.Put({&worker, std::string(), true});
        });
        return true;
    };

    const auto fail = [&](size_t index, const std::string& cause) {
        if (failFast) stop = true;
        results.Put(index, failed(index, cause));  // a failure may have text for standard output too
    };

    const auto dispatch = [&](Worker& worker) {
        if (!worker.jobs) return;
        if (stop || next >= count) {
            CloseIfOpen(worker.jobs);
            return;
        }
        char index[8];
        for (int i = 0; i < 8; ++i) index[i] = static_cast<char>(next >> (8 * i) & 0xFF);
        if (!WriteAll(worker.jobs, index, sizeof index)) {
            CloseIfOpen(worker.jobs);
            return;
        }
        worker.job = next++;
    };

    for (unsigned i = 0; i < workers; ++i)
        if (!start()) break;
    if (pool.empty()) {
        // No process to be had: every file fails like any other, with the reason.
        const std::string cause = "cannot start a worker process: " + SystemErrorText(GetLastError());
        for (; next < count && !stop; ++next) fail(next, cause);
    }
    for (Worker& worker : pool) dispatch(worker);

    size_t open = pool.size();
    for (;;) {
        results.Deliver(next, deliver, remove);
        if (open == 0) break;
        Chunk chunk = inbox.Take();
        Worker& worker = *chunk.worker;
        if (!chunk.ended) {
            worker.bytes += chunk.bytes;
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
        --open;
        worker.reader.join();
        CloseIfOpen(worker.results);
        CloseIfOpen(worker.jobs);
        DWORD code = 0;
        WaitForSingleObject(worker.process, INFINITE);
        GetExitCodeProcess(worker.process, &code);
        {
            CleanupSignalsBlocked held;
            RemoveWorker(static_cast<pid_t>(worker.pid));
        }
        CloseIfOpen(worker.process);
        if (worker.job) {
            // What its run left: the temporaries of its outputs, the text it had begun to keep.
            for (const std::string& path : worker.temporaries) RemoveFile(path);
            worker.temporaries.clear();
            if (!spool.File(*worker.job).empty()) RemoveFile(spool.File(*worker.job));
            fail(*worker.job, HowItEnded(code));
            worker.job.reset();
            if (code == kOtherFiles) {
                // A new worker would find the same: the files not yet handed out fail alike.
                for (; next < count && !stop; ++next) fail(next, HowItEnded(code));
            } else if (!stop && next < count && start()) {
                // The other files still get their run: another worker takes this one's place.
                ++open;
                dispatch(pool.back());
            }
        }
    }
    return results.Delivered();
}

}  // namespace zavrin
