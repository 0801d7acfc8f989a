#include "cli/Driver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/Paths.h"

namespace zavrin {

namespace {

constexpr const char* kProductLine = "Korvanel Zavrin 2.9";
constexpr const char* kRightsLine = "Copyright (c) 2008-2011 Korvanel. All rights reserved.";
constexpr const char* kNoDirectory = "directory does not exist : ";
constexpr const char* kCompleted = "Completed.";
constexpr const char* kFailed = "An error occured.";

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry itself, not what a link points at: a link planted among the inputs would otherwise
// have a file elsewhere rewritten in place.
bool IsRegularFileNotLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/e..." is also how an absolute path under /etc, /export, ... begins. Such an argument is a
// name when it names something that is there, or something in a directory that is there.
bool SpellsPath(const std::string& arg) {
    if (PathExists(arg)) return true;
    const size_t slash = arg.rfind('/');
    return slash != std::string::npos && slash > 0 && IsDirectory(arg.substr(0, slash));
}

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
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Printer {
  public:
    Printer(std::ostream& out, bool silent, bool lost) : m_out(out), m_silent(silent), m_failed(lost) {}

    // A message line, left out in silent mode.
    void Line(const std::string& text) {
        if (!m_silent) Emit(text);
    }
    // A result: its digit in silent mode, the message otherwise.
    void Result(int code, const std::string& text) { Emit(m_silent ? std::to_string(code) : text); }
    // The exit code, 1 instead of 0 once a line was lost: a script reading the result lines
    // must not take a missing line for success.
    int Exit(int code) const { return code == kExitSuccess && m_failed ? kExitFailed : code; }

  private:
    void Emit(const std::string& text) {
        m_out << text << "\n";
        m_out.flush();  // a long batch shows each result as it happens
        if (!m_out) m_failed = true;
    }

    std::ostream& m_out;
    bool m_silent;
    bool m_failed;
};

int RunSingleFile(const CommandLine& cl, Printer& print, const EngineCalls& engine) {
    const RunOptions& o = cl.options;
    const std::string& inFile = cl.names[0];
    const std::string& outFile = cl.names.size() > 1 ? cl.names[1] : cl.names[0];
    const bool ok = o.dumpOnly ? engine.Dump(inFile, ReplaceExtension(inFile, ".xml"))
                               : engine.Inject(inFile, outFile, o.xmlReport, o.lastSecond, o.keyframeIndex,
                                               o.extraDataText, o.extraDataGiven, false);
    if (!ok) {
        print.Result(kExitFailed, kFailed);
        return kExitFailed;
    }
    print.Result(kExitSuccess, kCompleted);
    return kExitSuccess;
}

int RunDirectory(const CommandLine& cl, Printer& print, const EngineCalls& engine) {
    const RunOptions& o = cl.options;
    const std::string inDir = AbsoluteDirectory(cl.names[0]);
    const std::string outDir = cl.names.size() > 1 ? AbsoluteDirectory(cl.names[1]) : inDir;
    // Checked in dump mode too, although the dump writes into the input directory.
    if (!IsDirectory(outDir)) {
        print.Result(kExitNoOutputDirectory, kNoDirectory + outDir);
        return kExitNoOutputDirectory;
    }
    // The whole list is taken before the first file is written, so new outputs are never
    // picked up as inputs.
    std::vector<std::string> files;
    if (!ListFlvFiles(inDir, files)) {
        // A directory that cannot be read is a failure, not an empty success.
        print.Result(kExitFailed, std::string(kFailed) + " " + inDir);
        return kExitFailed;
    }
    // The XML names of this run: two inputs whose names differ only after their last "." (clip.flv
    // and clip.FLV) lead to one XML name, and the later file fails instead of replacing what the
    // same run wrote for the earlier one.
    std::set<std::string> xmlWritten;
    auto xmlTaken = [&](const std::string& xml) { return xmlWritten.count(xml) != 0; };
    for (const std::string& inFile : files) {
        if (o.dumpOnly) {
            const std::string xmlFile = ReplaceExtension(inFile, ".xml");
            if (xmlTaken(xmlFile) || !engine.Dump(inFile, xmlFile)) {
                print.Result(kExitFailed, kFailed);
                return kExitFailed;
            }
            xmlWritten.insert(xmlFile);
            print.Result(kExitSuccess, kCompleted);
        } else {
            const std::string outFile = outDir + LastComponent(inFile);
            const std::string xmlFile = ReplaceExtension(outFile, ".xml");
            if ((o.xmlReport && xmlTaken(xmlFile)) ||
                !engine.Inject(inFile, outFile, o.xmlReport, o.lastSecond, o.keyframeIndex, o.extraDataText,
                               o.extraDataGiven, true)) {
                print.Result(kExitFailed, std::string(kFailed) + " " + inFile);
                return kExitFailed;
            }
            if (o.xmlReport) xmlWritten.insert(xmlFile);
            print.Result(kExitSuccess, std::string(kCompleted) + " " + outFile);
        }
    }
    return kExitSuccess;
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

int RunDriver(const std::vector<std::string>& args, std::ostream& out, const EngineCalls& engine,
              bool outputLost) {
    const CommandLine cl = ClassifyArguments(args);
    Printer print(out, cl.options.silent, outputLost);
    print.Line("");
    print.Line(kProductLine);
    print.Line(kRightsLine);
    print.Line("");
    if (cl.names.size() != 1 && cl.names.size() != 2) {
        print.Result(kExitUsage, kUsageLine);
        return kExitUsage;
    }
    return print.Exit(IsDirectory(cl.names[0]) ? RunDirectory(cl, print, engine) : RunSingleFile(cl, print, engine));
}

std::string AbsoluteDirectory(const std::string& name) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(name, ec);
    if (ec) path = name;
    std::string text = path.lexically_normal().string();
    if (!text.empty() && text.back() != '/') text += '/';
    return text;
}

bool ListFlvFiles(const std::string& directory, std::vector<std::string>& files) {
    files.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return false;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !HasFlvExtension(name)) continue;
        // Directories, pipes, devices and sockets are no FLV files, whatever their names.
        const std::string path = directory + name;
        if (IsRegularFileNotLink(path)) files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return true;
}

}  // namespace zavrin
