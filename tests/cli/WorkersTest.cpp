// The worker processes of -j: results in input order whatever order they come in, long texts kept
// in files rather than held, a worker that dies costs its one file and leaves nothing behind,
// --fail-fast starts nothing after a failure, progress reaches the driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Workers.h"
#include "core/Platform.h"
#include "engine/TextSink.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

namespace zavrin {
namespace {

namespace fs = std::filesystem;

struct Delivered {
    size_t index;
    JobResult result;
    bool inFile = false;  // the text came in a file
};

JobResult FailedJob(size_t index, const std::string& cause) {
    return JobResult{1, "", "job " + std::to_string(index) + ": " + cause + "\n"};
}

// The workers' temporary directory is a scratch one, empty again once the run is over.
class RunInWorkersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZAVRIN_LINUX_ONLY("workers forked from the test runner (a Windows worker is the program started "
                          "again, which the program's -j tests run)");
        const char* old = std::getenv("TMPDIR");
        if (old) m_oldTmpdir = old;
        SetEnvironmentVariableForTest("TMPDIR", tmp.Dir().string().c_str());
    }
    void TearDown() override {
        EXPECT_TRUE(tmp.Names().empty());
        if (m_oldTmpdir.empty()) {
            UnsetEnvironmentVariableForTest("TMPDIR");
        } else {
            SetEnvironmentVariableForTest("TMPDIR", m_oldTmpdir.c_str());
        }
    }

    std::vector<Delivered> RunJobs(size_t count, unsigned workers, bool failFast,
                                   const std::function<JobResult(size_t, const PercentSink&, TextSink&)>& run,
                                   const std::function<void(size_t, int)>& progress = nullptr) {
        std::vector<Delivered> delivered;
        const size_t n = RunInWorkers(
            count, workers, failFast, run, FailedJob,
            [&](size_t index, JobResult& result) {
                Delivered d{index, result};
                if (!result.outFile.empty()) {
                    // Readable until deliver returns, then gone.
                    std::ostringstream text;
                    EXPECT_TRUE(CopyFileToStream(result.outFile, text));
                    d.result.out = text.str();
                    d.inFile = true;
                    m_files.push_back(result.outFile);
                }
                delivered.push_back(std::move(d));
            },
            progress);
        EXPECT_EQ(n, delivered.size());
        for (const std::string& file : m_files) EXPECT_FALSE(fs::exists(file)) << file;
        return delivered;
    }

    test::ScratchDir tmp;
    test::ScratchDir dir;

  private:
    std::string m_oldTmpdir;
    std::vector<std::string> m_files;
};

// The text of job i: what it writes to its sink, then its out. Long ones go through a file.
std::string TextOf(size_t index) {
    return std::string(index % 2 == 0 ? 300000 * index : 5000 * index, 'o') + std::to_string(index);
}

#ifndef _WIN32
TEST_F(RunInWorkersTest, ResultsInInputOrderAndADeadWorkerCostsOneFile) {
    const auto delivered = RunJobs(7, 3, false, [&](size_t index, const PercentSink&, TextSink& out) {
        const std::string text = TextOf(index);
        out.Write(std::string_view(text).substr(0, text.size() / 2));
        if (index == 2) {
            // Dies in the middle of this file, with a temporary made and a text begun.
            SafeFileWriter writer(dir.Path("two.flv"), true);
            writer.Write("half", 4);
            raise(SIGKILL);
        }
        JobResult result;
        result.status = index == 4 ? 1 : 0;
        result.out = text.substr(text.size() / 2);
        result.err = index == 4 ? "failed\n" : "";
        return result;
    });
    ASSERT_EQ(delivered.size(), 7u);
    for (size_t i = 0; i < delivered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delivered[i].index, i);
        if (i == 2) {
            EXPECT_EQ(delivered[i].result.status, 1);
            EXPECT_EQ(delivered[i].result.out, "");
            EXPECT_EQ(delivered[i].result.err, "job 2: the worker process was ended by signal 9 (Killed)\n");
            continue;
        }
        EXPECT_EQ(delivered[i].result.status, i == 4 ? 1 : 0);
        EXPECT_EQ(delivered[i].result.out, TextOf(i));
        EXPECT_EQ(delivered[i].inFile, TextOf(i).size() > 16384);
        EXPECT_EQ(delivered[i].result.err, i == 4 ? "failed\n" : "");
    }
    // The killed worker's temporary was removed by the driver.
    EXPECT_TRUE(dir.Names().empty());
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(RunInWorkersTest, ResultsInInputOrderAndADeadWorkerCostsOneFile,
                         "a worker killed by a signal")
#endif

// Texts that wait for a slow first job are not held beyond a bound: the later ones come to the
// driver in full and go into files there.
TEST_F(RunInWorkersTest, TextsWaitingForAnEarlierJobGoIntoFiles) {
    // Job 0 waits for the last one: that needs jobs at the same time, which a test's process has on
    // Linux only (on Windows the workers are zavrin.exe started anew, and a test's jobs run in turn).
    ZAVRIN_LINUX_ONLY("jobs of a test's own running at the same time");
    const size_t count = 1200;
    const std::string done = dir.Path("done");
    const auto delivered = RunJobs(count, 2, false, [&](size_t index, const PercentSink&, TextSink&) {
        if (index == 0) {
            while (!fs::exists(done)) usleep(1000);
        } else if (index == count - 1) {
            dir.Write("done", "");
        }
        return JobResult{0, std::string(16000, 'a' + index % 26), ""};
    });
    ASSERT_EQ(delivered.size(), count);
    size_t inFiles = 0;
    for (const Delivered& d : delivered) {
        ASSERT_EQ(d.result.out, std::string(16000, 'a' + d.index % 26)) << d.index;
        inFiles += d.inFile;
    }
    // 16 MiB of them are held, the rest (some 150) are kept in files.
    EXPECT_GT(inFiles, 100u);
    EXPECT_LT(inFiles, 200u);
}

// Where no directory can be made for them, long texts come over the pipes whole.
TEST_F(RunInWorkersTest, WithoutATemporaryDirectoryLongTextsAreSentWhole) {
    SetEnvironmentVariableForTest("TMPDIR", dir.Path("missing").c_str());
    const auto delivered = RunJobs(3, 2, false, [](size_t index, const PercentSink&, TextSink& out) {
        out.Write(TextOf(index + 2));
        return JobResult{};
    });
    ASSERT_EQ(delivered.size(), 3u);
    for (const Delivered& d : delivered) {
        EXPECT_EQ(d.result.out, TextOf(d.index + 2));
        EXPECT_FALSE(d.inFile);
    }
}

TEST_F(RunInWorkersTest, FailFastStartsNoFurtherFile) {
    const auto delivered = RunJobs(5, 1, true, [](size_t index, const PercentSink&, TextSink&) {
        JobResult result;
        result.status = index == 1 ? 1 : 0;
        return result;
    });
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].result.status, 1);
    // A disagreement (3) is no failure: the run goes on.
    EXPECT_EQ(RunJobs(4, 2, true,
                      [](size_t, const PercentSink&, TextSink&) {
                          return JobResult{3, "", ""};
                      })
                  .size(),
              4u);
}

TEST_F(RunInWorkersTest, ProgressOfEachFileReachesTheDriver) {
    std::vector<std::pair<size_t, int>> seen;
    RunJobs(
        3, 2, false,
        [](size_t, const PercentSink& progress, TextSink&) {
            if (progress) {
                progress(40);
                progress(100);
            }
            return JobResult{};
        },
        [&](size_t index, int percent) { seen.emplace_back(index, percent); });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::pair<size_t, int>>{{0, 40}, {0, 100}, {1, 40}, {1, 100}, {2, 40}, {2, 100}}));
}

}  // namespace
}  // namespace zavrin
