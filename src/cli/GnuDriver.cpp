// The GNU interface's run: the files a command line names, where each output goes, the runs
// (here, or in worker processes with -j), and the lines they print.
#include "cli/GnuDriver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cli/CliSignals.h"
#include "cli/Driver.h"
#include "cli/Progress.h"
#include "cli/StdStreams.h"
#include "cli/Workers.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/CheckMetaData.h"
#include "engine/MetaDump.h"
#include "engine/Paths.h"
#include "engine/XmlReport.h"
#include "repair/RepairLedger.h"

namespace zavrin {

namespace {

constexpr const char* kTryHelp = "Try 'zavrin --help' for more information.";

// One file of the run.
struct GnuJob {
    std::string name;        // as the lines show it: as given, or found under a directory given; "-"
    std::string input;       // the name the engine reads it by
    std::string output;      // the FLV (inject) or document (dump) written; empty for none
    std::string report;      // the report beside output (inject with -x)
    std::string outputRoot;  // the -o directory below which missing subdirectories are made
    bool toStandardOutput = false;
    bool outputDerived = false;  // a name of the program's own: a link there is refused
    std::string refusal;         // not run: fails with this cause
    uint64_t bytes = 0;
};

bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The .flv files of a directory as names relative to it, in byte order; with recursive, those of
// its subdirectories too (symbolic links to directories are not followed). False with errno set
// when a directory cannot be read.
bool ListRelative(const std::string& root, const std::string& relative, bool recursive,
                  std::vector<std::string>& files) {
    std::vector<std::string> here;
    if (!ListFlvFiles(AbsoluteDirectory(Joined(root, relative)), here)) return false;
    for (const std::string& path : here)
        files.push_back(relative.empty() ? LastComponent(path) : relative + "/" + LastComponent(path));
    if (!recursive) return true;
    const std::string directory = Joined(root, relative);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return false;
    std::vector<std::string> subdirectories;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0) return false;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat(Joined(directory, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            subdirectories.push_back(name);
    }
    std::sort(subdirectories.begin(), subdirectories.end());
    for (const std::string& name : subdirectories)
        if (!ListRelative(root, relative.empty() ? name : relative + "/" + name, true, files)) return false;
    return true;
}

// What tells two names of files apart: the file itself where it exists, the normal absolute
// path where it does not yet.
std::string FileKey(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0)
        return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(name, error);
    if (error) path = name;
    return "p" + path.lexically_normal().string();
}

// Makes the directories between root and the directory of path that are missing. Refuses a
// component that exists as anything but a directory (a symbolic link included).
bool MakeParents(const std::string& root, const std::string& path, std::string& cause) {
    if (root.empty()) return true;
    const std::string rootWithSlash = root.back() == '/' ? root : root + "/";
    if (path.compare(0, rootWithSlash.size(), rootWithSlash) != 0) return true;
    size_t at = rootWithSlash.size();
    for (;;) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) return true;
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
            cause = "cannot make " + directory + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            cause = directory + " is not a directory";
            return false;
        }
        at = slash + 1;
    }
}

class GnuRun {
  public:
    GnuRun(const GnuOptions& options, std::ostream& out, std::ostream& err, const GnuEnvironment& env)
        : m_options(options), m_out(out), m_err(err), m_env(env) {}

    int Run();

  private:
    bool Plan(std::vector<GnuJob>& jobs);
    bool PlanOutputs(std::vector<GnuJob>& jobs, const std::vector<bool>& fromDirectory, size_t operands,
                     bool anyDirectory);
    void Warnings(bool anyDirectory);
    JobResult RunJob(const GnuJob& job, const PercentSink& progress, KeptFile* keep);
    void Print(const JobResult& result);
    int Usage(const std::string& message) {
        m_err << "zavrin: " << message << "\n" << kTryHelp << "\n";
        m_err.flush();
        return kGnuUsage;
    }
    void Warn(const std::string& text) {
        if (!m_options.quiet) m_err << "zavrin: warning: " << text << "\n";
    }

    const GnuOptions& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    const GnuEnvironment& m_env;
    StandardInputSpool m_spool;
    ProgressMeter* m_progress = nullptr;
    bool m_outputLost = false;
};

bool GnuRun::Plan(std::vector<GnuJob>& jobs) {
    std::vector<bool> fromDirectory;
    bool stdinSeen = false, anyDirectory = false;
    for (const std::string& operand : m_options.files) {
        if (operand == "-") {
            if (stdinSeen) {
                Usage("- (standard input) is named more than once");
                return false;
            }
            stdinSeen = true;
            if (m_env.inputIsTerminal) {
                Usage("- (standard input) is a terminal; give the FLV file through a pipe or < FILE");
                return false;
            }
            GnuJob job;
            job.name = "-";
            std::string cause;
            if (!m_spool.Fill(0, cause)) {
                job.refusal = cause;
            } else {
                job.input = m_spool.Path();
                job.bytes = FileBytes(job.input);
            }
            jobs.push_back(job);
            fromDirectory.push_back(false);
        } else if (IsDirectory(operand)) {
            anyDirectory = true;
            std::vector<std::string> files;
            errno = 0;
            if (!ListRelative(operand, "", m_options.recursive, files)) {
                GnuJob job;
                job.name = operand;
                job.refusal = errno != 0 ? std::strerror(errno) : "cannot be read";
                jobs.push_back(job);
                fromDirectory.push_back(true);
                continue;
            }
            for (const std::string& file : files) {
                GnuJob job;
                job.name = job.input = Joined(operand, file);
                job.output = file;  // relative for now
                job.bytes = FileBytes(job.input);
                jobs.push_back(job);
                fromDirectory.push_back(true);
            }
        } else {
            GnuJob job;
            job.name = job.input = operand;
            job.output = LastComponent(operand);
            job.bytes = FileBytes(job.input);
            jobs.push_back(job);
            fromDirectory.push_back(false);
        }
    }
    if (!PlanOutputs(jobs, fromDirectory, m_options.files.size(), anyDirectory)) return false;
    Warnings(anyDirectory);
    return true;
}

bool GnuRun::PlanOutputs(std::vector<GnuJob>& jobs, const std::vector<bool>& fromDirectory, size_t operands,
                         bool anyDirectory) {
    const GnuMode mode = m_options.mode;
    const std::optional<std::string>& o = m_options.output;
    const bool single = operands == 1 && !anyDirectory;
    const bool toStandardOutput = o && *o == "-";
    const bool toDirectory = o && !toStandardOutput && IsDirectory(*o);
    if (mode != GnuMode::Check && o && !toStandardOutput && !toDirectory && !single) {
        Usage("-o " + *o +
              ": no such directory (more than one file, or a directory, needs an existing "
              "directory to write into)");
        return false;
    }
    if (mode == GnuMode::Inject && toStandardOutput && !single) {
        Usage("-o - (standard output) takes one FILE, not a directory");
        return false;
    }
    const bool stdoutIsFlv =
        mode == GnuMode::Inject && (toStandardOutput || (!o && single && m_options.files[0] == "-"));
    if (stdoutIsFlv && m_env.outputIsTerminal) {
        Usage("standard output is a terminal; an FLV file is written to it only through a pipe or > FILE");
        return false;
    }
    const std::string extension = m_options.dumpFormat == DocumentFormat::Json ? ".json" : ".xml";
    for (size_t i = 0; i < jobs.size(); ++i) {
        GnuJob& job = jobs[i];
        std::string relative = job.output;
        if (job.name == "-") relative = "stdin.flv";
        job.output.clear();
        if (mode == GnuMode::Check) continue;
        if (mode == GnuMode::Dump) {
            if (!o || toStandardOutput) {
                job.toStandardOutput = true;
            } else if (toDirectory) {
                job.output = Joined(*o, ReplaceExtension(relative, extension));
                job.outputRoot = *o;
                job.outputDerived = true;
            } else {
                job.output = *o;
            }
            continue;
        }
        // Inject.
        if (toStandardOutput || (!o && job.name == "-")) {
            job.toStandardOutput = true;
        } else if (!o) {
            job.output = job.input;  // in place
            job.outputDerived = fromDirectory[i];
        } else if (toDirectory) {
            job.output = Joined(*o, relative);
            job.outputRoot = *o;
            job.outputDerived = true;
        } else {
            job.output = *o;
        }
        if (m_options.report && !job.output.empty())
            job.report = ReportFileName(job.output, m_options.reportFormat);
    }
    // No file is written twice in one run, and none is read by one file's run while another's
    // writes it: the later file fails instead (with -j they would run at the same time).
    std::map<std::string, size_t> inputs, written;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (!jobs[i].input.empty()) inputs.emplace(FileKey(jobs[i].input), i);
    for (size_t i = 0; i < jobs.size(); ++i) {
        GnuJob& job = jobs[i];
        for (const std::string* name : {&job.output, &job.report}) {
            if (name->empty() || !job.refusal.empty()) continue;
            const std::string key = FileKey(*name);
            const auto earlier = written.find(key);
            const auto read = inputs.find(key);
            if (earlier != written.end()) {
                job.refusal =
                    *name + " is written in this run for " + jobs[earlier->second].name + " already";
            } else if (read != inputs.end() && read->second != i) {
                job.refusal = *name + " is an input of this run (" + jobs[read->second].name + ")";
            } else {
                written.emplace(key, i);
            }
        }
    }
    return true;
}

void GnuRun::Warnings(bool anyDirectory) {
    const GnuMode mode = m_options.mode;
    const auto given = [&](const char* option) {
        return std::find(m_options.given.begin(), m_options.given.end(), option) != m_options.given.end();
    };
    if (mode != GnuMode::Inject) {
        const char* modeName = mode == GnuMode::Dump ? "--dump" : "--check";
        for (const char* option : {"-k", "-l", "-e", "-x"})
            if (given(option)) Warn(std::string(option) + " has no effect with " + modeName);
        if (mode == GnuMode::Check && given("-o")) Warn("-o has no effect with --check (nothing is written)");
    } else if (given("-x")) {
        const bool toStandardOutput =
            (m_options.output && *m_options.output == "-") ||
            (!m_options.output && m_options.files.size() == 1 && m_options.files[0] == "-");
        if (toStandardOutput) Warn("-x has no effect when the output is standard output");
    }
    if (given("-r") && !anyDirectory) Warn("-r has no effect without a directory among the files");
    if (mode == GnuMode::Dump && m_options.repair) Warn("--repair has no effect with --dump");
}

JobResult GnuRun::RunJob(const GnuJob& job, const PercentSink& progress, KeptFile* keep) {
    JobResult result;
    const auto fail = [&](std::string cause) {
        // Causes name the file as the user knows it, not the spool it is read from.
        if (job.input != job.name && !job.input.empty())
            for (size_t at; (at = cause.find(job.input)) != std::string::npos;)
                cause.replace(at, job.input.size(), job.name);
        result.status = kGnuFailed;
        result.err = "zavrin: " + job.name + ": " + cause + "\n";
        return result;
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    std::string cause;
    if (!job.output.empty() && !MakeParents(job.outputRoot, job.output, cause)) return fail(cause);
    std::unique_ptr<ProgressForward> forward;
    if (progress) forward = std::make_unique<ProgressForward>(progress);

    switch (m_options.mode) {
        case GnuMode::Inject: {
            InjectOptions options;
            options.report = m_options.report && !job.report.empty();
            options.reportFormat = m_options.reportFormat;
            options.lastSecond = m_options.lastSecond;
            options.keyframeIndex = m_options.keyframes;
            options.extraData = m_options.extra;
            options.outputDerived = job.outputDerived;
            options.keepFile = keep;
            options.progress = forward.get();
            RepairLedger ledger;
            options.repair = m_options.repair;
            options.ledger = &ledger;
            // What a repair changed: one line on standard error, after the run's own.
            const auto repaired = [&] {
                const std::string summary = ledger.Summary();
                if (!m_options.quiet && !summary.empty()) result.err = "zavrin: " + job.name + ": " + summary + "\n";
            };
            if (job.toStandardOutput) {
                m_out.flush();
                const RunResult run = InjectToDescriptor(job.input, options, m_env.outputFd);
                if (!run) return fail(run.cause);
                repaired();
                return result;
            }
            const RunResult run = InjectMetaData(job.input, job.output, options);
            if (!run) return fail(run.cause);
            repaired();
            if (!m_options.quiet)
                result.out =
                    job.name + " -> " + job.output + (options.report ? ", " + job.report : "") + "\n";
            return result;
        }
        case GnuMode::Dump: {
            std::string text;
            const RunResult run = DumpMetaDataText(job.input, m_options.dumpFormat, text, forward.get());
            if (!run) return fail(run.cause);
            if (job.toStandardOutput) {
                result.out = std::move(text);
                return result;
            }
            if (NamesSameFile(job.output, job.input))
                return fail("the dump " + job.output + " would replace the input");
            try {
                WriteTextTemporary(text, job.output,
                                   job.outputDerived ? LinkPolicy::Refuse : LinkPolicy::Follow)
                    ->Commit();
            } catch (const std::exception& e) {
                return fail(FailureCause(e, job.input, errno));
            }
            if (!m_options.quiet) result.out = job.name + " -> " + job.output + "\n";
            return result;
        }
        case GnuMode::Check: {
            std::vector<Disagreement> disagreements;
            const RunResult run = CheckMetaData(job.input, disagreements, forward.get(), m_options.repair);
            if (!run) return fail(run.cause);
            if (disagreements.empty()) {
                if (!m_options.quiet) result.out = job.name + ": OK\n";
                return result;
            }
            for (const Disagreement& d : disagreements) result.out += job.name + ": " + d.Line() + "\n";
            result.status = kGnuDisagrees;
            return result;
        }
    }
    return result;
}

void GnuRun::Print(const JobResult& result) {
    if (m_progress) m_progress->Clear();
    if (!result.out.empty()) {
        m_out << result.out;
        m_out.flush();
        if (!m_out) m_outputLost = true;
    }
    if (!result.err.empty()) {
        m_err << result.err;
        m_err.flush();
    }
}

int GnuRun::Run() {
    std::vector<GnuJob> jobs;
    if (!Plan(jobs)) return kGnuUsage;
    m_err.flush();

    uint64_t total = 0, largest = 0;
    for (const GnuJob& job : jobs) {
        total += job.bytes;
        largest = std::max(largest, job.bytes);
    }
    ProgressMeter meter(
        2, m_env.errorIsTerminal && !m_options.quiet && ProgressMeter::LongRun(jobs.size(), largest));
    if (meter.Enabled()) {
        meter.Begin(jobs.size(), total);
        m_progress = &meter;
    }

    int worst = kGnuSuccess;
    const auto account = [&](const JobResult& result) {
        if (result.status == kGnuFailed || (result.status == kGnuDisagrees && worst == kGnuSuccess))
            worst = result.status;
    };
    unsigned workers = m_options.jobs;
    if (workers == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        workers = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    if (workers > 1 && jobs.size() > 1) {
        // What every run reads once per process (the locale's texts, the time zone, the status
        // object) is read here, before the fork, and not again in each worker.
        FormatSettings::Current();
        Clock::Current().Bias();
        StatErr::Instance();
        RunInWorkers(
            jobs.size(), workers, m_options.failFast,
            [&](size_t index, const PercentSink& progress) {
                static KeptFile kept;  // released by the worker's next file; the last one never is
                return RunJob(jobs[index], progress, &kept);
            },
            [&](size_t index, JobResult& result) {
                if (m_progress) m_progress->FileDone(index, jobs[index].bytes);
                Print(result);
                account(result);
            },
            m_progress ? std::function<void(size_t, int)>([&](size_t index, int percent) {
                m_progress->FileProgress(index, jobs[index].bytes * static_cast<uint64_t>(percent) / 100);
            })
                       : std::function<void(size_t, int)>());
    } else {
        for (size_t i = 0; i < jobs.size(); ++i) {
            const PercentSink progress = m_progress ? PercentSink([&, i](int percent) {
                m_progress->FileProgress(i, jobs[i].bytes * static_cast<uint64_t>(percent) / 100);
            })
                                                    : PercentSink();
            const JobResult result = RunJob(jobs[i], progress, m_env.keepFile);
            if (m_progress) m_progress->FileDone(i, jobs[i].bytes);
            Print(result);
            account(result);
            if (m_options.failFast && result.status == kGnuFailed) break;
        }
    }
    if (m_progress) m_progress->Clear();
    if (worst == kGnuSuccess && (m_outputLost || m_env.outputLost)) return kGnuFailed;
    return worst;
}

}  // namespace

int RunGnuDriver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const GnuEnvironment& env) {
    InstallCliSignalHandlers();
    GnuOptions options;
    std::string error;
    if (!ParseGnuArguments(args, options, error)) {
        err << "zavrin: " << error << "\n" << kTryHelp << "\n";
        return kGnuUsage;
    }
    if (options.help) {
        out << GnuHelpText();
        out.flush();
        return out && !env.outputLost ? kGnuSuccess : kGnuFailed;
    }
    if (options.version) {
        out << "zavrin " << ZAVRIN_VERSION << "\n";
        out.flush();
        return out && !env.outputLost ? kGnuSuccess : kGnuFailed;
    }
    GnuRun run(options, out, err, env);
    return run.Run();
}

}  // namespace zavrin
