// The worker processes of -j: results in input order whatever order they come in, a worker that
// dies costs its one file, --fail-fast starts nothing after a failure, progress reaches the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "cli/Workers.h"

namespace zavrin {
namespace {

// Each test gives a job to RunJobs, which passes it to RunInWorkers and records every delivery in
// the order the callback gets it. The jobs run in worker processes, so their results come back
// only through the returned JobResult and the percent sink, and the checks are made on what the
// driver received.
struct Delivered {
    size_t index;
    JobResult result;
};

std::vector<Delivered> RunJobs(size_t count, unsigned workers, bool failFast,
                               const std::function<JobResult(size_t, const PercentSink&)>& run,
                               const std::function<void(size_t, int)>& progress = nullptr) {
    std::vector<Delivered> delivered;
    const size_t n = RunInWorkers(
        count, workers, failFast, run,
        [&](size_t index, JobResult& result) {
            // Appending keeps the order of delivery, so a test can compare a position in the
            // vector with the index stored there.
            delivered.push_back({index, result});
        },
        progress);
    EXPECT_EQ(n, delivered.size());
    return delivered;
}

TEST(RunInWorkers, ResultsInInputOrderAndADeadWorkerCostsOneFile) {
    const auto delivered = RunJobs(7, 3, false, [](size_t index, const PercentSink&) {
        // SIGKILL cannot be caught, so this job never returns a JobResult; the status 1 and the
        // message expected below for index 2 must come from the driver's side.
        if (index == 2) raise(SIGKILL);  // the worker dies in the middle of this file
        JobResult result;
        result.status = index == 4 ? 1 : 0;
        result.out = std::string(index * 5000, 'o') + std::to_string(index);  // larger than a pipe's buffer
        result.err = index == 4 ? "failed\n" : "";
        return result;
    });
    ASSERT_EQ(delivered.size(), 7u);
    for (size_t i = 0; i < delivered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delivered[i].index, i);
        if (i == 2) {
            EXPECT_EQ(delivered[i].result.status, 1);
            EXPECT_EQ(delivered[i].result.err, "the worker process was ended by signal 9 (Killed)");
            continue;
        }
        EXPECT_EQ(delivered[i].result.status, i == 4 ? 1 : 0);
        EXPECT_EQ(delivered[i].result.out, std::string(i * 5000, 'o') + std::to_string(i));
        EXPECT_EQ(delivered[i].result.err, i == 4 ? "failed\n" : "");
    }
}

TEST(RunInWorkers, FailFastStartsNoFurtherFile) {
    // A single worker makes the count exact: file 0 succeeds, file 1 fails, and files 2 to 4 are
    // never started, which leaves two deliveries.
    const auto delivered = RunJobs(5, 1, true, [](size_t index, const PercentSink&) {
        JobResult result;
        result.status = index == 1 ? 1 : 0;
        return result;
    });
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].result.status, 1);
    // A disagreement (3) is no failure: the run goes on.
    EXPECT_EQ(RunJobs(4, 2, true,
                      [](size_t, const PercentSink&) {
                          return JobResult{3, "", ""};
                      })
                  .size(),
              4u);
}

TEST(RunInWorkers, ProgressOfEachFileReachesTheDriver) {
    std::vector<std::pair<size_t, int>> seen;
    RunJobs(
        3, 2, false,
        [](size_t, const PercentSink& progress) {
            // With an unset sink nothing would be recorded, and the comparison below would fail.
            if (progress) {
                progress(40);
                progress(100);
            }
            return JobResult{};
        },
        [&](size_t index, int percent) { seen.emplace_back(index, percent); });
    // Two workers may report in interleaved order, so the pairs are sorted by index, then percent;
    // the order of arrival is therefore not checked.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::pair<size_t, int>>{{0, 40}, {0, 100}, {1, 40}, {1, 100}, {2, 40}, {2, 100}}));
}

}  // namespace
}  // namespace zavrin
