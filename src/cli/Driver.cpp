#include "cli/Driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "cli/FileQueries.h"
#include "cli/GnuDriver.h"
#include "cli/Progress.h"
#include "core/Platform.h"
#include "engine/Paths.h"

namespace zavrin {

namespace {

constexpr const char* kProductLine = "Korvanel Zavrin 2.9";
constexpr const char* kRightsLine = "Copyright (c) 2008-2011 Korvanel. All rights reserved.";
constexpr const char* kNoDirectory = "directory does not exist : ";
constexpr const char* kCompleted = "Completed.";
constexpr const char* kFailed = "An error occured.";

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool HasFlvExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), LowerAscii);
    return ext == ".flv";
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Printer {
  public:
    Printer(std::ostream& out, std::ostream& err, bool silent, bool lost, ProgressMeter* progress)
        : m_out(out), m_err(err), m_silent(silent), m_failed(lost), m_progress(progress) {}

    // A message line, left out in silent mode.
    void Line(const std::string& text) {
        if (!m_silent) Emit(text);
    }
    // A result: its digit in silent mode, the message otherwise.
    void Result(int code, const std::string& text) { Emit(m_silent ? std::to_string(code) : text); }
    // The reason of a failure on standard error, "zavrin: NAME: CAUSE"; nothing in silent mode.
    void Cause(const std::string& name, const std::string& cause) {
        if (!m_silent) Error("zavrin: " + name + ": " + cause);
    }
    // What did not fail the run, "zavrin: warning: NAME: TEXT"; nothing in silent mode.
    void Warning(const std::string& name, const std::string& text) {
        Error("zavrin: warning: " + name + ": " + text);
    }
    // A line on standard error as it is; nothing in silent mode.
    void Error(const std::string& text) {
        if (m_silent) return;
        if (m_progress) m_progress->Clear();
        m_err << text << "\n";
        m_err.flush();
    }
    // The exit code, 1 instead of 0 once a line was lost: a script reading the result lines
    // must not take a missing line for success.
    int Exit(int code) const { return code == kExitSuccess && m_failed ? kExitFailed : code; }

  private:
    void Emit(const std::string& text) {
        if (m_progress) m_progress->Clear();
        m_out << text << "\n";
        m_out.flush();  // a long batch shows each result as it happens
        if (!m_out) m_failed = true;
    }

    std::ostream& m_out;
    std::ostream& m_err;
    bool m_silent;
    bool m_failed;
    ProgressMeter* m_progress;
};

InjectOptions InjectOptionsOf(const RunOptions& o, bool outputDerived, IProgressDisplay* progress) {
    InjectOptions options;
    options.progress = progress;
    options.report = o.xmlReport;
    options.lastSecond = o.lastSecond;
    options.keyframeIndex = o.keyframeIndex;
    if (o.extraDataGiven) options.extraData = o.extraDataText;
    options.outputDerived = outputDerived;
    return options;
}

// The progress of one file's run, forwarded to the meter while the file is read: run is given the
// display to hand to the engine (nullptr without a meter).
template <class Run>
RunResult WithProgress(ProgressMeter* progress, uint64_t job, uint64_t bytes, Run run) {
    if (!progress) return run(nullptr);
    ProgressForward forward([=](int percent) { progress->FileProgress(job, bytes * static_cast<uint64_t>(percent) / 100); });
    const RunResult result = run(&forward);
    progress->FileDone(job, bytes);
    return result;
}

// The meter when the run is long enough for it (several files, or one over 256 MiB).
ProgressMeter* MeterFor(ProgressMeter* progress, const std::vector<std::string>& files) {
    if (!progress || !progress->Enabled()) return nullptr;
    uint64_t total = 0, largest = 0;
    for (const std::string& file : files) {
        const uint64_t bytes = FileBytes(file);
        total += bytes;
        largest = std::max(largest, bytes);
    }
    if (!ProgressMeter::LongRun(files.size(), largest)) return nullptr;
    progress->Begin(files.size(), total);
    return progress;
}

int RunSingleFile(const CommandLine& cl, Printer& print, const EngineCalls& engine, ProgressMeter* progress) {
    const RunOptions& o = cl.options;
    const std::string& inFile = cl.names[0];
    const std::string& outFile = cl.names.size() > 1 ? cl.names[1] : cl.names[0];
    progress = MeterFor(progress, {inFile});
    const RunResult result = WithProgress(progress, 0, FileBytes(inFile), [&](IProgressDisplay* display) {
        return o.dumpOnly ? engine.Dump(inFile, ReplaceExtension(inFile, ".xml"), display)
                          : engine.Inject(inFile, outFile, InjectOptionsOf(o, false, display));
    });
    if (!result) {
        print.Result(kExitFailed, kFailed);
        print.Cause(inFile, result.cause);
        return kExitFailed;
    }
    for (const std::string& warning : result.warnings) print.Warning(outFile, warning);
    print.Result(kExitSuccess, kCompleted);
    return kExitSuccess;
}

int RunDirectory(const CommandLine& cl, Printer& print, const EngineCalls& engine, ProgressMeter* progress) {
    const RunOptions& o = cl.options;
    const std::string inDir = AbsoluteDirectory(cl.names[0]);
    const std::string outDir = cl.names.size() > 1 ? AbsoluteDirectory(cl.names[1]) : inDir;
    // Checked in dump mode too, although the dump writes into the input directory.
    if (!IsDirectory(outDir)) {
        print.Result(kExitNoOutputDirectory, kNoDirectory + outDir);
        print.Cause(outDir, WhyNoDirectory(outDir));
        return kExitNoOutputDirectory;
    }
    // The whole list is taken before the first file is written, so new outputs are never
    // picked up as inputs.
    std::vector<std::string> files;
    errno = 0;
    if (!ListFlvFiles(inDir, files)) {
        const int error = errno;
        // A directory that cannot be read is a failure, not an empty success.
        print.Result(kExitFailed, std::string(kFailed) + " " + inDir);
        print.Cause(inDir, error != 0 ? std::strerror(error) : "cannot be read");
        return kExitFailed;
    }
    progress = MeterFor(progress, files);
    // The output directory is opened once, as named: every file of the run is written into it,
    // even should the name be made to lead elsewhere meanwhile. Where it cannot be opened so, each
    // file's writer opens it by its name and fails with its own cause.
    std::unique_ptr<HeldDirectory> held;
    try {
        if (!o.dumpOnly) held = std::make_unique<HeldDirectory>(outDir);
    } catch (const std::exception&) {
    }
    // The XML names of this run: two inputs whose names differ only after their last "." (clip.flv
    // and clip.FLV) lead to one XML name, and the later file fails instead of replacing what the
    // same run wrote for the earlier one.
    std::set<std::string> xmlWritten;
    auto xmlTaken = [&](const std::string& xml) { return xmlWritten.count(xml) != 0; };
    auto takenCause = [](const std::string& xml) {
        return "the XML file " + xml + " was written in this run for another file";
    };
    uint64_t job = 0;
    for (const std::string& inFile : files) {
        const uint64_t bytes = FileBytes(inFile);
        if (o.dumpOnly) {
            const std::string xmlFile = ReplaceExtension(inFile, ".xml");
            const RunResult result = xmlTaken(xmlFile) ? RunResult::Failure(takenCause(xmlFile))
                                                       : WithProgress(progress, job++, bytes, [&](IProgressDisplay* display) {
                                                             return engine.Dump(inFile, xmlFile, display);
                                                         });
            if (!result) {
                print.Result(kExitFailed, kFailed);
                print.Cause(inFile, result.cause);
                return kExitFailed;
            }
            xmlWritten.insert(xmlFile);
            print.Result(kExitSuccess, kCompleted);
        } else {
            const std::string outFile = outDir + LastComponent(inFile);
            const std::string xmlFile = ReplaceExtension(outFile, ".xml");
            const RunResult result = (o.xmlReport && xmlTaken(xmlFile))
                                         ? RunResult::Failure(takenCause(xmlFile))
                                         : WithProgress(progress, job++, bytes, [&](IProgressDisplay* display) {
                                               InjectOptions options = InjectOptionsOf(o, true, display);
                                               options.outputDirectory = held.get();
                                               return engine.Inject(inFile, outFile, options);
                                           });
            if (!result) {
                print.Result(kExitFailed, std::string(kFailed) + " " + inFile);
                print.Cause(inFile, result.cause);
                return kExitFailed;
            }
            for (const std::string& warning : result.warnings) print.Warning(outFile, warning);
            if (o.xmlReport) xmlWritten.insert(xmlFile);
            print.Result(kExitSuccess, std::string(kCompleted) + " " + outFile);
        }
    }
    if (progress) progress->Clear();
    return kExitSuccess;
}

// An argument as a shell would need it quoted to give it back unchanged.
std::string ShellQuoted(const std::string& arg) {
    const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789-_./=:,+@%") == std::string::npos;
    if (plain) return arg;
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

CommandLine ClassifyArguments(const std::vector<std::string>& args) {
    CommandLine cl;
    RunOptions& o = cl.options;
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        if (optionsEnded) {
            cl.names.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "/s" || arg == "/S") {
            o.silent = true;
        } else if (arg == "/x" || arg == "/X") {
            o.xmlReport = true;
        } else if (arg == "/k" || arg == "/K") {
            o.keyframeIndex = true;
        } else if ((arg.rfind("/e", 0) == 0 || arg.rfind("/E", 0) == 0) && !SpellsPath(arg)) {
            o.extraDataGiven = true;
            o.extraDataText = arg.substr(2);
        } else if (arg == "/v" || arg == "/V") {
            o.dumpOnly = true;
        } else if (arg == "/l" || arg == "/L") {
            o.lastSecond = true;
        } else {
            cl.names.push_back(arg);
        }
    }
    return cl;
}

int RunDriver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const EngineCalls& engine,
              bool outputLost, ProgressMeter* progress) {
    const CommandLine cl = ClassifyArguments(args);
    const bool silent = cl.options.silent;
    Printer print(out, err, silent, outputLost, silent ? nullptr : progress);
    print.Line("");
    print.Line(kProductLine);
    print.Line(kRightsLine);
    print.Line("");
    const bool directoryMode = (cl.names.size() == 1 || cl.names.size() == 2) && IsDirectory(cl.names[0]);
    for (const std::string& warning : LegacyWarnings(args, cl, directoryMode)) print.Error(warning);
    if (cl.names.size() != 1 && cl.names.size() != 2) {
        print.Result(kExitUsage, kUsageLine);
        print.Error(cl.names.empty() ? "zavrin: no file named; try 'zavrin --help'"
                                     : "zavrin: " + std::to_string(cl.names.size()) +
                                           " names given, one or two expected; try 'zavrin --help'");
        return kExitUsage;
    }
    ProgressMeter* meter = silent ? nullptr : progress;
    return print.Exit(directoryMode ? RunDirectory(cl, print, engine, meter) : RunSingleFile(cl, print, engine, meter));
}

int RunDriver(const std::vector<std::string>& args, std::ostream& out, const EngineCalls& engine, bool outputLost) {
    std::ostream none(nullptr);
    return RunDriver(args, out, none, engine, outputLost, nullptr);
}

std::vector<std::string> LegacyWarnings(const std::vector<std::string>& args, const CommandLine& cl,
                                        bool directoryMode) {
    std::vector<std::string> warnings;
    const RunOptions& o = cl.options;
    if (o.dumpOnly) {
        const auto without = [&](const char* option) {
            warnings.push_back(std::string("zavrin: warning: ") + option + " has no effect with /v");
        };
        if (o.xmlReport) without("/x");
        if (o.keyframeIndex) without("/k");
        if (o.lastSecond) without("/l");
        if (o.extraDataGiven) without("/e");
        if (cl.names.size() == 2)
            warnings.push_back("zavrin: warning: " + cl.names[1] +
                               (directoryMode ? ": an output directory has no effect with /v (the XML files go "
                                                "beside the inputs)"
                                              : ": an output name has no effect with /v (the XML file goes beside "
                                                "the input)"));
    }
    // A name that begins with "-" and does not exist was most likely meant as an option of the GNU
    // interface, which is chosen only when the first argument begins with "-".
    bool optionTaken = false;
    for (const std::string& name : cl.names) {
        if (name.size() < 2 || name[0] != '-' || PathExists(name)) continue;
        warnings.push_back("zavrin: warning: " + name + ": no such file, taken as a name");
        optionTaken = optionTaken || IsGnuOption(name);
    }
    if (optionTaken) {
        std::string form = "zavrin";
        for (const std::string& arg : GnuFormOf(args)) form += " " + ShellQuoted(arg);
        warnings.push_back("zavrin: warning: options of the GNU interface come first: " + form);
    }
    return warnings;
}

bool ListFlvFiles(const std::string& directory, std::vector<std::string>& files) {
    files.clear();
    std::vector<std::string> names;
    if (!DirectoryNames(directory, names)) return false;
    for (const std::string& name : names) {
        if (!HasFlvExtension(name)) continue;
        // Directories, pipes, devices and sockets are no FLV files, whatever their names.
        const std::string path = directory + name;
        if (IsRegularFileNotLink(path)) files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return true;
}

}  // namespace zavrin
