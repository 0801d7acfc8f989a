// Workers of -j as the user meets them: a worker killed in the middle of a file is named on a line
// of its own and leaves no temporary; a signal to the driver reaches every worker, also beyond 256,
// and the driver ends after them with nothing left; long results and a failing JSON dump give the
// same output as one job at a time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli/CliTestSupport.h"
#include "cli/GnuDriver.h"
#include "core/Platform.h"
#include "engine/InjectMetaData.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> NamesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

#ifndef _WIN32
TEST(WorkersOfTheDriver, AWorkerKilledWhileWritingIsNamedAndLeavesNothing) {
    ScratchDir dir;
    fs::create_directory(dir.Path("out"));
    const std::vector<std::string> names = {"a.flv", "b.flv", "c.flv", "d.flv", "e.flv"};
    std::vector<std::string> args = {"-k", "-x", "-j", "2"};
    for (const std::string& name : names) {
        CopySample(dir.Path(name));
        args.push_back(dir.Path(name));
    }
    args.insert(args.end(), {"-o", dir.Path("out")});
    // The first worker to have its files complete in their temporaries is killed there.
    const std::string once = dir.Write("kill-once", "");
    SetBeforeCommitHook([once] {
        if (unlink(once.c_str()) == 0) raise(SIGKILL);
    });
    std::ostringstream out, err;
    const int code = RunGnuDriver(args, out, err, GnuEnvironment{});
    SetBeforeCommitHook(nullptr);

    EXPECT_EQ(code, 1);
    std::string killed, lines;
    for (const std::string& name : names) {
        if (err.str() ==
            "zavrin: " + dir.Path(name) + ": the worker process was ended by signal 9 (Killed)\n") {
            killed = name;
            continue;
        }
        const std::string written = dir.Path("out/" + name);
        lines += dir.Path(name) + " -> " + written + ", " + written.substr(0, written.size() - 4) + ".xml\n";
    }
    ASSERT_FALSE(killed.empty()) << err.str();
    EXPECT_EQ(out.str(), lines);
    // The others are written; of the killed file nothing, not even the temporaries of its FLV
    // file and its report.
    std::set<std::string> expected;
    for (const std::string& name : names)
        if (name != killed) expected.insert({name, name.substr(0, 1) + ".xml"});
    EXPECT_EQ(NamesIn(dir.Path("out")), expected);
}
#else
ZAVRIN_LINUX_ONLY_TEST(WorkersOfTheDriver, AWorkerKilledWhileWritingIsNamedAndLeavesNothing,
                       "a worker killed by a signal")
#endif

#ifndef _WIN32
// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadWholeFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}
#endif

// 320 workers, each stopped with its file complete in its temporary: SIGTERM to the driver ends
// every one of them before the driver ends, so that none puts its file in place afterwards, and
// nothing is left behind.
#ifndef _WIN32
TEST(WorkersOfTheDriver, SigtermToTheDriverEndsEveryWorkerFirst) {
    ScratchDir dir;
    fs::create_directory(dir.Path("out"));
    fs::create_directory(dir.Path("tmp"));
    std::vector<std::string> args = {"-k", "-j", "320"};
    for (int i = 0; i < 320; ++i) {
        CopySample(dir.Path(std::to_string(i) + ".flv"));
        args.push_back(dir.Path(std::to_string(i) + ".flv"));
    }
    args.insert(args.end(), {"-o", dir.Path("out")});
    const pid_t driver = fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
        // The driver, as the program sets it up; its workers wait before their commits.
        setenv("TMPDIR", dir.Path("tmp").c_str(), 1);
        InstallSignalCleanup();
        SetBeforeCommitHook([] { sleep(60); });
        std::ostringstream out, err;
        _exit(RunGnuDriver(args, out, err, GnuEnvironment{}));
    }
    const auto temporaries = [&] {
        size_t n = 0;
        for (const std::string& name : NamesIn(dir.Path("out"))) n += name.find(".tmp-") != std::string::npos;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries() < 320 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<pid_t> workers = ChildrenOf(driver);
    EXPECT_EQ(workers.size(), 320u);
    EXPECT_EQ(temporaries(), 320u);

    kill(driver, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(driver, &status, 0), driver);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    size_t alive = 0;
    for (pid_t worker : workers)
        if (kill(worker, SIGKILL) == 0) ++alive;  // none should be there to be killed
    EXPECT_EQ(alive, 0u);
    EXPECT_TRUE(NamesIn(dir.Path("out")).empty());
    EXPECT_TRUE(NamesIn(dir.Path("tmp")).empty());
}
#else
ZAVRIN_LINUX_ONLY_TEST(WorkersOfTheDriver, SigtermToTheDriverEndsEveryWorkerFirst, "fork, SIGTERM and /proc")
#endif

// A file whose JSON dump would exceed its budget fails alone; the others' dumps, long enough to
// go through files, are printed in order, as with one job at a time.
TEST(WorkersOfTheDriver, LongDumpsAndATooLargeOneGiveTheOutputOfOneJob) {
    ScratchDir dir;
    TagList many;
    for (uint32_t i = 0; i < 3000; ++i) many.Video(i * 40, KeyFrame());
    dir.Write("many.flv", many.bytes.str());
    ASSERT_EQ(RunZavrin({"-q", "-kl", dir.Path("many.flv")}).exitCode, 0);
    Bytes nested;
    for (int i = 1; i < 990; ++i) nested.U8(10).U32BE(1);
    nested.U8(10).U32BE(30000).Fill(30000, 5);
    dir.Write(
        "bomb.flv",
        TagList().Script(0, Event("onMetaData", Mixed(Bytes().AmfName("a").Append(nested), 1))).bytes.str());

    const std::vector<std::string> files = {dir.Path("many.flv"), dir.Path("bomb.flv"), dir.Path("many.flv")};
    std::vector<std::string> args = {"--dump=json", "-j", "1"};
    args.insert(args.end(), files.begin(), files.end());
    const ProgramRun one = RunZavrin(args);
    args[2] = "3";
    const ProgramRun three = RunZavrin(args);
    // Several files give one compact object a line, the single file's document on one line.
    const std::string dump = RunZavrin({"--dump=json", dir.Path("many.flv")}).out;
    const std::string line = nlohmann::ordered_json::parse(dump).dump() + "\n";
    EXPECT_GT(line.size(), 16384u);
    for (const ProgramRun* run : {&one, &three}) {
        EXPECT_EQ(run->exitCode, 1);
        EXPECT_EQ(run->out, line + line);
        EXPECT_EQ(run->err.rfind("zavrin: " + dir.Path("bomb.flv") +
                                     ": The JSON form of the metadata would take more than the ",
                                 0),
                  0u)
            << run->err;
        EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 1);
    }
    // Into a file: none is made.
    fs::create_directory(dir.Path("out"));
    EXPECT_EQ(RunZavrin({"--dump=json", dir.Path("bomb.flv"), "-o", dir.Path("out")}).exitCode, 1);
    EXPECT_TRUE(NamesIn(dir.Path("out")).empty());
}

}  // namespace
}  // namespace zavrin::test
