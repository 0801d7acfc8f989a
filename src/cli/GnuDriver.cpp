// The GNU interface's run: the files a command line names, where each output goes, the runs
// (here, or in worker processes with -j), and the lines they print.
#include "cli/GnuDriver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cli/CliSignals.h"
#include "cli/Driver.h"
#include "cli/FileQueries.h"
#include "cli/JsonResults.h"
#include "cli/Progress.h"
#include "cli/StdStreams.h"
#include "cli/Workers.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "engine/CheckMetaData.h"
#include "engine/MetaDump.h"
#include "engine/Paths.h"
#include "engine/TextSink.h"
#include "engine/XmlReport.h"
#include "flv/oFlv.h"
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
    // The directory the output is written below, reached from it through names that are never
    // links: the -o directory (its missing subdirectories are made), or the directory FILE the
    // input was found in (in place). Empty for a name the user gave.
    std::string outputRoot;
    std::string outputBelow;  // the output's directory, relative to outputRoot
    bool makeParents = false;
    std::string root;  // the directory FILE it was found in, if any
    bool toStandardOutput = false;
    bool fromStandardInput = false;  // "-": read from the spool once the command line is checked
    bool outputDerived = false;      // a name of the program's own: a link there is refused
    std::string refusal;             // not run: fails with this cause
    uint64_t bytes = 0;
};

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || std::strchr(kPathSeparators, directory.back())) return directory + name;
    return directory + "/" + name;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file found below a directory FILE, or a directory there that cannot be read (failure set).
struct Found {
    std::string relative;  // to the directory FILE; "" for itself
    std::string failure;
};

// -r passes by the -o directory (a Bypass), so that the outputs of one run are not the inputs of
// the next (v/fixed/fixed/a.flv).

// The .flv files of a directory as names relative to it, in byte order; with recursive, those of
// its subdirectories too (symbolic links to directories are not followed, nor the bypassed one).
// A directory that cannot be read, or whose entries cannot be looked at, is found as a failure in
// the place of its files, and the others are still listed.
void ListRelative(const std::string& root, const std::string& relative, bool recursive, Bypass& bypass,
                  std::vector<Found>& found) {
    const auto failed = [&](int error) {
        found.push_back({relative, error != 0 ? std::strerror(error) : "cannot be read"});
    };
    std::vector<std::string> here;
    errno = 0;
    if (!ListFlvFiles(AbsoluteDirectory(Joined(root, relative)), here)) return failed(errno);
    std::vector<std::string> subdirectories;
    if (recursive) {
        if (const int error = Subdirectories(Joined(root, relative), bypass, subdirectories)) return failed(error);
    }
    for (const std::string& path : here)
        found.push_back({relative.empty() ? LastComponent(path) : relative + "/" + LastComponent(path), ""});
    std::sort(subdirectories.begin(), subdirectories.end());
    for (const std::string& name : subdirectories)
        ListRelative(root, relative.empty() ? name : relative + "/" + name, true, bypass, found);
}

// What tells two names of files apart: the file itself where it exists, the normal absolute
// path where it does not yet.
std::string FileKey(const std::string& name) {
    if (const FileIdentity file = FileIdentity::OfName(name); file.exists)
        return "i" + std::to_string(file.device) + ":" + std::to_string(file.inode);
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(name, error);
    if (error) path = name;
    return "p" + path.lexically_normal().string();
}

// The directory part of a relative path ("" for none).
std::string ParentOf(const std::string& relative) {
    const size_t slash = relative.find_last_of(kPathSeparators);
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// Why --min-age leaves a file alone: it was modified fewer than minAge seconds ago (or, by its
// time, after now: a clock of a file server ahead of this one), so that it may still be being
// written. Empty when it is old enough, or cannot be looked at (its run then says why).
std::string TooRecent(const std::string& input, uint64_t minAge) {
    const FileIdentity file = FileIdentity::OfName(input);
    if (!file.exists) return "";
    constexpr int64_t kNano = 1000000000;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t age = now - (file.modifiedSeconds * kNano + file.modifiedNanoseconds);
    if (age >= static_cast<int64_t>(minAge) * kNano) return "";
    const std::string when =
        age >= 0 ? std::to_string(age / kNano) + " s ago" : std::to_string(-age / kNano) + " s in the future";
    return "skipped, modified " + when + " (--min-age " + std::to_string(minAge) + ")";
}

// The cause in words for a legacy "Error 10xx" text (the legacy interface shows the code, as it
// always did). Most codes are faults of the program itself, not of the file: those keep their
// number, for a report of the fault. Any other cause is returned as it is.
std::string CauseInWords(const std::string& cause) {
    if (cause.size() < 10 || cause.compare(0, 8, "Error 10") != 0) return cause;
    static const std::map<std::string, std::string> kWords = {
        {"1000", "there is nothing to read"},
        {"1001", "internal error 1001: a borrowed buffer cannot change its size"},
        {"1002", "internal error 1002: a buffer is too small for what is written into it"},
        {"1003", "internal error 1003: a position outside the data"},
        {"1004", "the data ends inside a field of bits"},
        {"1006", "internal error 1006: more than 32 bits read at once"},
        {"1007", "internal error 1007: bytes written in the middle of a byte"},
        {"1008", "internal error 1008: bytes read in the middle of a byte"},
        {"1009", "the file is too short to be an FLV file"},
        {"1010", "exists"},
        {"1011", "cannot be created"},
        {"1012", "cannot be written"},
        {"1013", "cannot be completed (flushed and renamed into place)"},
        {"1022", "internal error 1022: a byte outside the data"},
        {"1039", "internal error 1039: an item outside a list"},
        {"1041", "internal error 1041: an insertion outside a list"},
        {"1042", "internal error 1042: an item outside a list"},
    };
    const std::string code = cause.substr(6, 4);
    const auto words = kWords.find(code);
    // Only the file errors carry a name after the code ("Error 1012NAME" has no blank).
    const bool named = code >= "1010" && code <= "1013";
    if (words == kWords.end() || (cause.size() > 10 && !named)) return cause;
    std::string name = cause.substr(10);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    return name.empty() ? words->second : name + ": " + words->second;
}

// A JSON document on one line, as it is written: the blanks and line feeds between its tokens
// dropped (a string holds none unescaped); the caller ends the line.
class OneLineSink : public TextSink {
  public:
    explicit OneLineSink(TextSink& to) : m_to(to) {}
    void Write(std::string_view text) override {
        std::string line;
        line.reserve(text.size());
        for (const char c : text) {
            if (m_inString) {
                if (m_escaped)
                    m_escaped = false;
                else if (c == '\\')
                    m_escaped = true;
                else if (c == '"')
                    m_inString = false;
            } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                continue;
            } else if (c == '"') {
                m_inString = true;
            }
            line += c;
        }
        m_to.Write(line);
    }

  private:
    TextSink& m_to;
    bool m_inString = false, m_escaped = false;
};

// The descriptors of the directories outputs are written below, each opened once for the run
// (before any worker starts, which inherits them), as the user named it.
class OutputRoots {
  public:
    OutputRoots() = default;
    OutputRoots(const OutputRoots&) = delete;
    OutputRoots& operator=(const OutputRoots&) = delete;
    ~OutputRoots() {
        for (const auto& [name, fd] : m_fds)
            if (fd >= 0) close(fd);
    }
    void Open(const std::string& name) {
        if (!name.empty() && m_fds.count(name) == 0) {
            const int fd = OpenNamedDirectory(name);
            m_fds.emplace(name, fd >= 0 ? fd : -errno);
        }
    }
    // The descriptor, or -errno when it could not be opened.
    int Fd(const std::string& name) const { return m_fds.at(name); }

  private:
    std::map<std::string, int> m_fds;
};

// The file a dump goes into, made when the document's first bytes are there: an input that cannot
// be read fails with its own cause and leaves nothing behind. One that would replace the input
// takes nothing, so that the input is read (and a read failure reported) first, then refused.
class DumpFile : public TextSink {
  public:
    DumpFile(std::function<std::unique_ptr<SafeFileWriter>()> make, bool replacesInput)
        : m_make(std::move(make)), m_replacesInput(replacesInput) {}
    void Write(std::string_view text) override {
        if (!m_replacesInput) Writer().Write(text.data(), text.size());
    }
    SafeFileWriter& Writer() {
        if (!m_writer) m_writer = m_make();
        return *m_writer;
    }

  private:
    const std::function<std::unique_ptr<SafeFileWriter>()> m_make;
    const bool m_replacesInput;
    std::unique_ptr<SafeFileWriter> m_writer;
};

// Where a dry run's dump to standard output goes.
class NullSink : public TextSink {
  public:
    void Write(std::string_view) override {}
};

// Standard output of the runs made in this process: the progress line goes before the first text.
class StandardOutputSink : public TextSink {
  public:
    StandardOutputSink(std::ostream& out, ProgressMeter* progress) : m_out(out), m_progress(progress) {}
    void Write(std::string_view text) override {
        if (m_progress) m_progress->Clear();
        m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

  private:
    std::ostream& m_out;
    ProgressMeter* m_progress;
};

// The plan of a run as text, for worker processes started anew (Windows), which take it instead of
// planning again from a directory that may have changed meanwhile: each field behind its length.
std::string EncodePlan(const std::vector<GnuJob>& jobs, bool jsonLines) {
    std::string plan = std::to_string(jobs.size()) + (jsonLines ? "j" : "-");
    const auto put = [&](const std::string& text) { plan += std::to_string(text.size()) + ":" + text; };
    for (const GnuJob& job : jobs) {
        for (const std::string* text : {&job.name, &job.input, &job.output, &job.report, &job.outputRoot,
                                        &job.outputBelow, &job.root, &job.refusal})
            put(*text);
        for (const bool flag : {job.makeParents, job.toStandardOutput, job.fromStandardInput, job.outputDerived})
            plan += flag ? '1' : '0';
        put(std::to_string(job.bytes));
    }
    return plan;
}

bool DecodePlan(const std::string& plan, std::vector<GnuJob>& jobs, bool& jsonLines) {
    size_t at = 0;
    const auto number = [&](uint64_t& value) {
        const size_t start = at;
        value = 0;
        while (at < plan.size() && plan[at] >= '0' && plan[at] <= '9') value = value * 10 + (plan[at++] - '0');
        return at > start;
    };
    const auto take = [&](std::string& text) {
        uint64_t length = 0;
        if (!number(length) || at >= plan.size() || plan[at++] != ':' || plan.size() - at < length) return false;
        text = plan.substr(at, length);
        at += length;
        return true;
    };
    uint64_t count = 0;
    if (!number(count) || at >= plan.size()) return false;
    jsonLines = plan[at++] == 'j';
    jobs.clear();
    for (uint64_t i = 0; i < count; ++i) {
        GnuJob job;
        for (std::string* text : {&job.name, &job.input, &job.output, &job.report, &job.outputRoot,
                                  &job.outputBelow, &job.root, &job.refusal})
            if (!take(*text)) return false;
        if (plan.size() - at < 4) return false;
        for (bool* flag : {&job.makeParents, &job.toStandardOutput, &job.fromStandardInput, &job.outputDerived})
            *flag = plan[at++] == '1';
        std::string bytes;
        if (!take(bytes)) return false;
        job.bytes = std::strtoull(bytes.c_str(), nullptr, 10);
        jobs.push_back(std::move(job));
    }
    return at == plan.size();
}

class GnuRun {
  public:
    GnuRun(const GnuOptions& options, std::ostream& out, std::ostream& err, const GnuEnvironment& env)
        : m_options(options), m_out(out), m_err(err), m_env(env) {}

    int Run();

  private:
    bool Plan(std::vector<GnuJob>& jobs);
    // A worker process started anew takes its driver's plan where it was handed one.
    bool TakeDriversPlan(std::vector<GnuJob>& jobs) {
        const std::string* plan = WorkerPlan();
        if (!plan || !DecodePlan(*plan, jobs, m_jsonLines)) return false;
        for (const GnuJob& job : jobs) m_roots.Open(job.outputRoot);
        return true;
    }
    bool PlanOutputs(std::vector<GnuJob>& jobs, const std::vector<bool>& fromDirectory, size_t operands,
                     bool anyDirectory);
    void RefuseInputsThatAreStandardOutput(std::vector<GnuJob>& jobs);
    void Warnings(bool anyDirectory);
    // Text for standard output goes to out, or into the result's out (after what out got). With
    // --json, the result is the file's JSON line instead, with what it holds set in record.
    JobResult RunJob(const GnuJob& job, const PercentSink& progress, KeptFile* keep, TextSink& out);
    JobResult RunFile(const GnuJob& job, const PercentSink& progress, KeptFile* keep, TextSink& out,
                      FileRecord& record);
    // What the JSON line of a file holds before its run.
    FileRecord RecordOf(const GnuJob& job) const;
    // The failure of a file: "zavrin: NAME: cause" and a line feed (--json: its JSON line).
    JobResult Failed(const GnuJob& job, std::string cause) const;
    // A file --min-age leaves alone, for the reason given.
    JobResult Skipped(const GnuJob& job, const std::string& reason) const;
    // The writer of a file the run writes itself (the dump's): in directory when one is held.
    std::unique_ptr<SafeFileWriter> OutputWriter(const GnuJob& job, const HeldDirectory* directory) const;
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
    OutputRoots m_roots;
    ProgressMeter* m_progress = nullptr;
    bool m_outputLost = false;
    bool m_jsonLines = false;  // dumps of several files to standard output: one JSON object a line
};

bool GnuRun::Plan(std::vector<GnuJob>& jobs) {
    std::vector<bool> fromDirectory;
    bool stdinSeen = false, anyDirectory = false;
    Bypass bypass;
    if (m_options.recursive && m_options.mode != GnuMode::Check && m_options.output &&
        *m_options.output != "-" && IsDirectory(*m_options.output)) {
        const FileIdentity outputDirectory = FileIdentity::OfName(*m_options.output);
        bypass.active = outputDirectory.exists;
        bypass.device = outputDirectory.device;
        bypass.inode = outputDirectory.inode;
    }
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
            job.fromStandardInput = true;
            jobs.push_back(job);
            fromDirectory.push_back(false);
        } else if (IsDirectory(operand)) {
            anyDirectory = true;
            std::vector<Found> found;
            ListRelative(operand, "", m_options.recursive, bypass, found);
            // A directory that gives nothing to do is said to be one, not passed over in silence.
            if (found.empty())
                found.push_back({"", m_options.recursive ? "no .flv files"
                                                         : "no .flv files (subdirectories need -r)"});
            for (const Found& file : found) {
                GnuJob job;
                job.name = file.relative.empty() ? operand : Joined(operand, file.relative);
                if (file.failure.empty()) {
                    job.input = job.name;
                    job.output = file.relative;  // relative for now
                    job.root = operand;
                    job.bytes = FileBytes(job.input);
                } else {
                    job.refusal = file.failure;
                }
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
    for (const GnuJob& job : jobs) m_roots.Open(job.outputRoot);
    Warnings(anyDirectory);
    if (bypass.passed) Warn("-r does not descend into the output directory " + *m_options.output);
    // Standard input is read only now that the command line holds: a usage error reads none of
    // it, and a stream that is no FLV file is refused after its header.
    for (GnuJob& job : jobs) {
        if (!job.fromStandardInput || !job.refusal.empty()) continue;
        std::string cause;
        if (!m_spool.Fill(m_env.inputFd, cause)) {
            job.refusal = cause;
        } else {
            job.input = m_spool.Path();
            job.bytes = FileBytes(job.input);
        }
    }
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
    const bool stdinNamed =
        std::find(m_options.files.begin(), m_options.files.end(), "-") != m_options.files.end();
    if (mode == GnuMode::Inject && stdinNamed && !single && !o) {
        // Its FLV would go to standard output among the other files' result lines.
        Usage("- (standard input) among other FILEs needs -o DIR to write its FLV into");
        return false;
    }
    if (mode == GnuMode::Dump && !single && (!o || toStandardOutput)) {
        // Several XML documents in one stream would be no XML document; JSON objects, one a line,
        // are a stream that readers of JSON lines take as it is.
        if (m_options.dumpFormat == DocumentFormat::Xml) {
            Usage("--dump of several files writes XML only into -o DIR (one document per file); "
                  "--dump=json writes one object per line");
            return false;
        }
        m_jsonLines = true;
    }
    const bool stdoutIsFlv =
        mode == GnuMode::Inject && (toStandardOutput || (!o && single && m_options.files[0] == "-"));
    if (stdoutIsFlv && m_options.split) {
        Usage("--split writes its parts as files, not to standard output; give -o");
        return false;
    }
    if (stdoutIsFlv && m_env.outputIsTerminal) {
        Usage("standard output is a terminal; an FLV file is written to it only through a pipe or > FILE");
        return false;
    }
    const std::string extension = m_options.dumpFormat == DocumentFormat::Json ? ".json" : ".xml";
    for (size_t i = 0; i < jobs.size(); ++i) {
        GnuJob& job = jobs[i];
        std::string relative = job.output;
        if (job.fromStandardInput) relative = "stdin.flv";
        job.output.clear();
        if (mode == GnuMode::Check) continue;
        if (mode == GnuMode::Dump) {
            if (!o || toStandardOutput) {
                job.toStandardOutput = true;
            } else if (toDirectory) {
                job.output = Joined(*o, ReplaceExtension(relative, extension));
                job.outputRoot = *o;
                job.outputBelow = ParentOf(relative);
                job.makeParents = true;
                job.outputDerived = true;
            } else {
                job.output = *o;
            }
            continue;
        }
        // Inject.
        if (toStandardOutput || (!o && job.fromStandardInput)) {
            job.toStandardOutput = true;
        } else if (!o) {
            job.output = job.input;  // in place
            job.outputDerived = fromDirectory[i];
            job.outputRoot = job.root;
            job.outputBelow = ParentOf(relative);
        } else if (toDirectory) {
            job.output = Joined(*o, relative);
            job.outputRoot = *o;
            job.outputBelow = ParentOf(relative);
            job.makeParents = true;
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
    RefuseInputsThatAreStandardOutput(jobs);
    return true;
}

// Standard output that is a file among the inputs (zavrin -k a.flv -o - >> a.flv) would be
// written into while it is read, as cat refuses too: those inputs fail before anything is read,
// whatever goes to standard output (the FLV, a dump, result lines).
void GnuRun::RefuseInputsThatAreStandardOutput(std::vector<GnuJob>& jobs) {
    if (!DescriptorIsRegularFile(m_env.outputFd)) return;
    const FileIdentity out = FileIdentity::OfDescriptor(m_env.outputFd);
    for (GnuJob& job : jobs) {
        if (!job.refusal.empty()) continue;
        const FileIdentity in =
            job.fromStandardInput ? FileIdentity::OfDescriptor(m_env.inputFd) : FileIdentity::OfName(job.input);
        if (in.SameFile(out)) job.refusal = "standard output is this input file";
    }
}

void GnuRun::Warnings(bool anyDirectory) {
    const GnuMode mode = m_options.mode;
    const auto given = [&](const char* option) {
        return std::find(m_options.given.begin(), m_options.given.end(), option) != m_options.given.end();
    };
    if (mode != GnuMode::Inject) {
        const char* modeName = mode == GnuMode::Dump ? "--dump" : "--check";
        for (const char* option : {"-k", "-l", "-e", "-x"})
            if (given(option) && !(mode == GnuMode::Check && std::string(option) == "-k"))
                Warn(std::string(option) + " has no effect with " + modeName);
        if (mode == GnuMode::Check && given("-o")) Warn("-o has no effect with --check (nothing is written)");
        if (mode == GnuMode::Check && m_options.dryRun) Warn("--dry-run has no effect with --check");
    } else if (given("-x")) {
        const bool toStandardOutput =
            (m_options.output && *m_options.output == "-") ||
            (!m_options.output && m_options.files.size() == 1 && m_options.files[0] == "-");
        if (toStandardOutput) Warn("-x has no effect when the output is standard output");
    }
    if (given("-r") && !anyDirectory) Warn("-r has no effect without a directory among the files");
    if (mode == GnuMode::Dump && m_options.repair) Warn("--repair has no effect with --dump");
}

FileRecord GnuRun::RecordOf(const GnuJob& job) const {
    FileRecord record;
    record.input = job.name;
    if (job.toStandardOutput) {
        record.output = "-";
    } else if (!job.output.empty()) {
        record.output = job.output;
    }
    if (!job.report.empty()) record.report = job.report;
    record.dryRun = m_options.dryRun;
    return record;
}

JobResult GnuRun::RunJob(const GnuJob& job, const PercentSink& progress, KeptFile* keep, TextSink& out) {
    FileRecord record = RecordOf(job);
    JobResult result = RunFile(job, progress, keep, out, record);
    // A failure's line is made by Failed, which a worker that died calls too.
    if (m_options.json && result.status != kGnuFailed) {
        if (result.status == kGnuDisagrees) record.status = "disagrees";
        result.out = JsonLine(record);
        result.err.clear();
    }
    return result;
}

JobResult GnuRun::RunFile(const GnuJob& job, const PercentSink& progress, KeptFile* keep, TextSink& out,
                          FileRecord& record) {
    JobResult result;
    const std::string dryRun = m_options.dryRun ? " (dry run)" : "";
    const auto fail = [&](const std::string& cause) { return Failed(job, cause); };
    if (!job.refusal.empty()) return fail(job.refusal);
    std::unique_ptr<HeldDirectory> directory;
    if (!job.output.empty() && !job.outputRoot.empty()) {
        const int root = m_roots.Fd(job.outputRoot);
        if (root < 0) return fail(job.outputRoot + ": " + std::strerror(-root));
        try {
            directory = std::make_unique<HeldDirectory>(root, job.outputRoot, job.outputBelow,
                                                        job.makeParents, m_options.dryRun);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    const auto warn = [&](const std::vector<std::string>& warnings) {
        record.warnings.insert(record.warnings.end(), warnings.begin(), warnings.end());
        if (m_options.quiet) return;
        for (const std::string& warning : warnings)
            result.err += "zavrin: warning: " + job.output + ": " + warning + "\n";
    };
    std::unique_ptr<ProgressForward> forward;
    if (progress) forward = std::make_unique<ProgressForward>(progress);

    switch (m_options.mode) {
        case GnuMode::Inject: {
            InjectOptions options;
            options.report = m_options.report && !job.report.empty();
            options.reportFormat = m_options.reportFormat;
            options.lastSecond = m_options.lastSecond;
            options.keyframeIndex = m_options.keyframes;
            options.entries = m_options.entries;
            options.extraData = m_options.extra;
            options.outputDerived = job.outputDerived;
            options.keepFile = keep;
            options.progress = forward.get();
            options.outputDirectory = directory.get();
            options.sync = !m_options.noSync;
            RepairLedger ledger;
            options.repair = m_options.repair;
            options.maxGapMs = m_options.maxGapMs;
            options.split = m_options.split;
            options.ledger = &ledger;
            // What a repair changed: one line on standard error, after the run's own.
            const auto repaired = [&] {
                if (!options.repair) return;
                record.repair = ledger.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                const std::string summary = ledger.Summary();
                if (!m_options.quiet && !summary.empty()) result.err += "zavrin: " + job.name + ": " + summary + "\n";
            };
            // Standard output is no file whose blocks could be shared: padded only when asked.
            options.shareBlocks = job.toStandardOutput && m_options.shareBlocks == ShareBlocks::Auto
                                      ? ShareBlocks::Never
                                      : m_options.shareBlocks;
            options.dryRun = m_options.dryRun;
            std::string entries;
            if (m_options.json) options.writtenEntries = &entries;
            // With --repair, the ledger of what the repair stage did goes into record.repair (a
            // JSON value as text), and its summary into the result lines.
            if (job.toStandardOutput) {
                m_out.flush();
                const RunResult run = InjectToDescriptor(job.input, options, m_env.outputFd);
                if (!run) return fail(run.cause);
                repaired();
                if (!entries.empty()) record.entries = std::move(entries);
                if (m_options.dryRun && !m_options.quiet) result.out = job.name + " -> -" + dryRun + "\n";
                return result;
            }
            const RunResult run = InjectMetaData(job.input, job.output, options);
            if (!run) return fail(run.cause);
            warn(run.warnings);
            repaired();
            if (!entries.empty()) record.entries = std::move(entries);
            if (!m_options.quiet) {
                result.out = job.name + " -> " + job.output + (options.report ? ", " + job.report : "");
                // The other parts of a file cut into parts, each with its report.
                for (size_t k = 1; k < ledger.parts.size(); ++k)
                    result.out +=
                        ", " + ledger.parts[k].name +
                        (options.report ? ", " + ReportFileName(ledger.parts[k].name, options.reportFormat)
                                        : "");
                result.out += dryRun + "\n";
            }
            return result;
        }
        case GnuMode::Dump: {
            if (job.toStandardOutput) {
                NullSink nowhere;
                OneLineSink line(out);
                TextSink& document = m_options.dryRun ? nowhere : m_jsonLines ? line : out;
                const RunResult run =
                    DumpMetaDataText(job.input, m_options.dumpFormat, document, forward.get());
                if (!run) return fail(run.cause);
                if (m_jsonLines && !m_options.dryRun) out.Write("\n");
                if (m_options.dryRun && !m_options.quiet) result.out = job.name + " -> -" + dryRun + "\n";
                return result;
            }
            const bool replacesInput = NamesSameFile(job.output, job.input);
            DumpFile file([&] { return OutputWriter(job, directory.get()); }, replacesInput);
            const RunResult run = DumpMetaDataText(job.input, m_options.dumpFormat, file, forward.get());
            if (!run) return fail(run.cause);
            if (replacesInput) return fail("the dump " + job.output + " would replace the input");
            try {
                SafeFileWriter& writer = file.Writer();
                writer.Finish();
                if (std::string moved; directory && !directory->Unmoved(moved)) return fail(moved);
                if (!m_options.dryRun) writer.Commit();
                warn(writer.Warnings());
            } catch (const std::exception& e) {
                return fail(FailureCause(e, job.input, errno));
            }
            if (!m_options.quiet) result.out = job.name + " -> " + job.output + dryRun + "\n";
            return result;
        }
        case GnuMode::Check: {
            std::vector<Disagreement> disagreements;
            RepairLedger ledger;
            const CheckOptions check{.strict = m_options.checkStrict,
                                     .requireIndex = m_options.keyframes,
                                     .repair = m_options.repair,
                                     .maxGapMs = m_options.maxGapMs,
                                     .split = m_options.split,
                                     // Standard input's parts as a run with -o DIR names them.
                                     .partsNamedAfter = job.fromStandardInput ? "stdin.flv" : job.name,
                                     .ledger = &ledger};
            const RunResult run = CheckMetaData(job.input, disagreements, forward.get(), check);
            if (!run) return fail(run.cause);
            record.disagreements = disagreements;
            if (m_options.repair)
                record.repair =
                    ledger.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

std::unique_ptr<SafeFileWriter> GnuRun::OutputWriter(const GnuJob& job,
                                                     const HeldDirectory* directory) const {
    const bool dryRun = m_options.dryRun;
    std::unique_ptr<SafeFileWriter> writer =
        directory
            ? std::make_unique<SafeFileWriter>(directory->Complete() ? directory->Fd() : -1,
                                               LastComponent(job.output), job.output, true, dryRun)
            : std::make_unique<SafeFileWriter>(
                  job.output, true, job.outputDerived ? LinkPolicy::Refuse : LinkPolicy::Follow, dryRun);
    if (m_options.noSync) writer->SkipSync();
    return writer;
}

JobResult GnuRun::Failed(const GnuJob& job, std::string cause) const {
    // Causes name the file as the user knows it, not the spool it is read from.
    if (job.input != job.name && !job.input.empty())
        for (size_t at; (at = cause.find(job.input)) != std::string::npos;)
            cause.replace(at, job.input.size(), job.name);
    JobResult result;
    result.status = kGnuFailed;
    if (m_options.json) {
        FileRecord record = RecordOf(job);
        record.status = "failed";
        record.cause = CauseInWords(cause);
        result.out = JsonLine(record);
    } else {
        result.err = "zavrin: " + job.name + ": " + CauseInWords(cause) + "\n";
    }
    return result;
}

JobResult GnuRun::Skipped(const GnuJob& job, const std::string& reason) const {
    JobResult result;
    if (m_options.json) {
        FileRecord record = RecordOf(job);
        record.status = "skipped";
        record.cause = reason;
        result.out = JsonLine(record);
    } else if (!m_options.quiet) {
        result.err = "zavrin: " + job.name + ": " + reason + "\n";
    }
    return result;
}

void GnuRun::Print(const JobResult& result) {
    if (m_progress) m_progress->Clear();
    if (!result.out.empty()) m_out << result.out;
    if (!result.outFile.empty() && !CopyFileToStream(result.outFile, m_out)) m_outputLost = true;
    m_out.flush();
    if (!m_out) m_outputLost = true;
    if (!result.err.empty()) {
        m_err << result.err;
        m_err.flush();
    }
}

int GnuRun::Run() {
    std::vector<GnuJob> jobs;
    if (!TakeDriversPlan(jobs) && !Plan(jobs)) return kGnuUsage;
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

    // Each file's age is taken when its run would begin, in the process that runs it.
    const auto runOne = [&](size_t index, const PercentSink& progress, KeptFile* keep, TextSink& out) {
        const GnuJob& job = jobs[index];
        if (m_options.minAge && !job.fromStandardInput && job.refusal.empty()) {
            const std::string skipped = TooRecent(job.input, *m_options.minAge);
            if (!skipped.empty()) return Skipped(job, skipped);
        }
        return RunJob(job, progress, keep, out);
    };
    int worst = kGnuSuccess;
    const auto account = [&](const JobResult& result) {
        if (result.status == kGnuFailed || (result.status == kGnuDisagrees && worst == kGnuSuccess))
            worst = result.status;
    };
    unsigned workers = m_options.jobs;
    if (workers == 0) workers = OnlineProcessors();
    if (InWorkerProcess() || (workers > 1 && jobs.size() > 1)) {
        // What every run reads once per process (the locale's texts, the time zone, the status
        // object) is read here, before the fork, and not again in each worker.
        FormatSettings::Current();
        Clock::Current().Bias();
        StatErr::Instance();
        SetWorkerPlan(EncodePlan(jobs, m_jsonLines));
        // The workers, forked from here, share the processors between their loads' helpers.
        oFlv::ShareProcessors(static_cast<unsigned>(std::min<size_t>(workers, jobs.size())));
        RunInWorkers(
            jobs.size(), workers, m_options.failFast,
            [&](size_t index, const PercentSink& progress, TextSink& out) {
                static KeptFile kept;  // released by the worker's next file; the last one never is
                return runOne(index, progress, &kept, out);
            },
            [&](size_t index, const std::string& cause) { return Failed(jobs[index], cause); },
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
            StandardOutputSink out(m_out, m_progress);
            const JobResult result = runOne(i, progress, m_env.keepFile, out);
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

// Parses the arguments, answers --help and --version itself and leaves the rest to GnuRun. options
// lives here for the whole run because GnuRun refers to it.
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
        // The flush before this makes a write error visible in the stream's state, so help sent to
        // a full disk ends with a failure status.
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
