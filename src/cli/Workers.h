#pragma once
// Several files at once (-j N): N worker processes, forked from the driver, each run one file at a
// time, as the driver hands them out in input order; the driver collects the results over pipes
// and hands them on in input order. Processes rather than threads: the status object's batch mode
// and the AMF decoding budget are per process, and a crash costs one file (a new worker takes the
// place of one that died). A worker releases a file's objects when it loads the next one, so it
// holds one file at a time, and ends with _exit, so the last one is never taken apart. Workers
// are started once, not per file: a fork costs several milliseconds on some machines, more than
// a small file's whole run.
// On Windows, which has no fork, the workers are the program started again (CreateProcessW) with
// its driver's arguments behind a worker argument; each plans the same run and then takes the
// jobs its driver hands it over the same pipes (see TakeWorkerArgument).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zavrin {

class TextSink;

// The most workers a run has: -j takes no more, and the signal handlers hold that many.
constexpr unsigned kMaxWorkers = 1024;

// What one file's run gives the driver to print.
struct JobResult {
    int status = 0;       // the GNU exit code this file alone would give (0, 1 or 3)
    std::string out;      // for standard output
    std::string err;      // for standard error
    std::string outFile;  // when not empty, a file holding the text for standard output (out is empty)
};

// Writes a result's file for standard output into out; false when it cannot be read.
bool CopyFileToStream(const std::string& path, std::ostream& out);

// How far the file being read has got, 0 to 100.
using PercentSink = std::function<void(int percent)>;

// Runs jobs 0..count-1, up to workers (at most kMaxWorkers) at once, in child processes that call
// run. What run writes to its sink and then puts into the result's out is the job's text for
// standard output: a worker keeps a text of more than 16 KiB in a file of a private directory of
// $TMPDIR instead of sending it, and the driver keeps the texts that wait for an earlier job's in
// such files too beyond 16 MiB, so that neither holds a result whole (where no such directory can
// be made, the texts are held). deliver gets every result in index order, as soon as it and all
// before it are in; a result's outFile is removed once deliver returns. With failFast no job
// starts after a result whose status is 1; the jobs already running finish and are delivered.
// progress (when set) gets the workers' percentages in the driver. A worker that ends without a
// result (killed, say) gives failed(index, how it ended) as the result, and the temporaries its
// run had made are removed (a worker tells the driver of each one right after making it, before
// it writes into it). Returns how many jobs were delivered.
size_t RunInWorkers(
    size_t count, unsigned workers, bool failFast,
    const std::function<JobResult(size_t index, const PercentSink& progress, TextSink& out)>& run,
    const std::function<JobResult(size_t index, const std::string& cause)>& failed,
    const std::function<void(size_t index, JobResult& result)>& deliver,
    const std::function<void(size_t index, int percent)>& progress);

// Where the workers cannot be forked (Windows), a worker is the program started anew with the same
// arguments behind one of its own, and its RunInWorkers runs the jobs its driver hands it. main()
// calls this first: it takes that argument off args and returns true in such a worker; it also
// tells RunInWorkers that this process is the program, which can be started so (elsewhere, as in
// the tests, the jobs run one after the other in the process). On Linux it does nothing.
bool TakeWorkerArgument(std::vector<std::string>& args);
// Whether this process is such a worker: its driver runs the files through RunInWorkers only.
bool InWorkerProcess();
// The plan of the run as text (its files, where each goes), set before RunInWorkers. A worker
// started anew gets its driver's through WorkerPlan (nullptr where it could not be handed over:
// the worker then plans again, and if its plan differs, as when a directory changed meanwhile, it
// runs none of the jobs). On Linux, where a worker is forked with its driver's plan, unused.
void SetWorkerPlan(std::string plan);
const std::string* WorkerPlan();

}  // namespace zavrin
