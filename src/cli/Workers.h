#pragma once
// Several files at once (-j N): each file runs in a worker process of its own, forked from the
// driver, which collects the results over pipes and hands them on in input order. Processes
// rather than threads: the status object's batch mode and the AMF decoding budget are per
// process, a file's memory goes back to the system when its worker ends, and a crash costs one
// file. Each worker ends with _exit after its file, so its objects are never taken apart.
#include <cstddef>
#include <functional>
#include <string>

namespace zavrin {

// What one file's run gives the driver to print.
struct JobResult {
    int status = 0;   // the GNU exit code this file alone would give (0, 1 or 3)
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// How far the file being read has got, 0 to 100.
using PercentSink = std::function<void(int percent)>;

// Runs jobs 0..count-1, up to workers at once, each in a child process that calls run. deliver
// gets every result in index order, as soon as it and all before it are in. With failFast no
// job starts after a result whose status is 1; the jobs already running finish and are
// delivered. progress (when set) gets the workers' percentages in the driver. A worker that
// ends without a result (killed, say) gives a failure naming how it ended. Returns how many jobs
// were delivered.
size_t RunInWorkers(size_t count, unsigned workers, bool failFast,
                    const std::function<JobResult(size_t index, const PercentSink& progress)>& run,
                    const std::function<void(size_t index, JobResult& result)>& deliver,
                    const std::function<void(size_t index, int percent)>& progress);

}  // namespace zavrin
