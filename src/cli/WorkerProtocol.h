#pragma once
// What the driver of -j and its worker processes say to each other through their pipes, the same
// on every platform; how the processes are started and the pipes read is the platform's
// (WorkersPosix.cpp, WorkersWin32.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/Workers.h"

namespace zavrin {

// The driver hands a worker one job at a time: its index, 8 bytes, through the worker's job pipe;
// closing that pipe tells the worker to end. The worker answers through its result pipe with
// records: 'P' and one byte (a percentage of the job it runs); 'T' and a path behind its length
// (a temporary file the job has made, told before anything is written into it); then 'R', the
// status byte and the two texts, each behind its length, or 'F', which is the same with the text
// for standard output in the job's file of the spool directory instead. Lengths are 8 bytes,
// little-endian.
inline constexpr char kProgressRecord = 'P';
inline constexpr char kTemporaryRecord = 'T';
inline constexpr char kResultRecord = 'R';
inline constexpr char kResultInFileRecord = 'F';
inline constexpr size_t kResultHead = 2 + 8;

// A worker sends a text for standard output up to this size; a longer one goes into a file.
inline constexpr size_t kInlineResultBytes = 16u << 10;
// The texts the driver holds for jobs that wait for an earlier one; beyond, they go into files.
inline constexpr size_t kPendingResultBytes = 16u << 20;

inline void AppendNumber(std::string& record, uint64_t number) {
    for (int i = 0; i < 8; ++i) record += static_cast<char>(number >> (8 * i) & 0xFF);
}

inline uint64_t NumberAt(const std::string& bytes, size_t at) {
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return number;
}

// A whole result, as the worker sends it: with inFile, its text for standard output is in the
// job's file of the spool directory instead.
inline std::string ResultRecord(const JobResult& result, bool inFile) {
    std::string record;
    record += inFile ? kResultInFileRecord : kResultRecord;
    record += static_cast<char>(result.status);
    AppendNumber(record, result.out.size());
    record += result.out;
    AppendNumber(record, result.err.size());
    record += result.err;
    return record;
}

// Takes the records a worker has sent off the front of its bytes (worker.bytes): progress goes on
// at once, a temporary is noted for its job (worker.temporaries), a whole result ends its job
// (worker.job), its text in spool.File(job) when it came in a file.
template <class Worker, class Spool>
std::optional<JobResult> TakeRecords(Worker& worker, const Spool& spool,
                                     const std::function<void(size_t, int)>& progress) {
    std::string& b = worker.bytes;
    size_t at = 0;
    std::optional<JobResult> done;
    while (at < b.size() && !done) {
        if (b[at] == kProgressRecord) {
            if (b.size() - at < 2) break;
            if (progress && worker.job) progress(*worker.job, static_cast<uint8_t>(b[at + 1]));
            at += 2;
            continue;
        }
        if (b[at] == kTemporaryRecord) {
            if (b.size() - at < 9) break;
            const uint64_t length = NumberAt(b, at + 1);
            if (b.size() - at - 9 < length) break;
            worker.temporaries.push_back(b.substr(at + 9, length));
            at += 9 + length;
            continue;
        }
        if (b.size() - at < kResultHead) break;
        const uint64_t outLength = NumberAt(b, at + 2);
        if (b.size() - at - kResultHead < outLength + 8) break;
        const uint64_t errLength = NumberAt(b, at + kResultHead + outLength);
        if (b.size() - at - kResultHead - outLength - 8 < errLength) break;
        JobResult result;
        result.status = static_cast<uint8_t>(b[at + 1]);
        result.out = b.substr(at + kResultHead, outLength);
        result.err = b.substr(at + kResultHead + outLength + 8, errLength);
        if (b[at] == kResultInFileRecord && worker.job) result.outFile = spool.File(*worker.job);
        at += kResultHead + outLength + 8 + errLength;
        done = std::move(result);
    }
    b.erase(0, at);
    return done;
}

// The results of a run's jobs, handed on in index order as soon as each and all before it are
// in; those that wait for an earlier one are held, their texts in files beyond
// kPendingResultBytes, so that the driver never holds many.
class ResultsInOrder {
  public:
    // keep writes a waiting text into a file and returns the file's name ("" when it cannot, and
    // the text is held all the same); remove takes a result's file away once it was handed on.
    using Keep = std::function<std::string(size_t job, const std::string& text)>;
    using Remove = std::function<void(const std::string& file)>;
    explicit ResultsInOrder(size_t count) : m_results(count) {}

    // A job's result; without keep (a failure's few words), its text is held whatever its size.
    void Put(size_t job, JobResult result, const Keep& keep = {}) {
        if (keep && job != m_delivered && result.outFile.empty() &&
            m_pendingBytes + result.out.size() > kPendingResultBytes) {
            std::string file = keep(job, result.out);
            if (!file.empty()) {
                result.outFile = std::move(file);
                std::string().swap(result.out);
            }
        }
        m_pendingBytes += result.out.size();
        m_results[job] = std::move(result);
    }
    // Hands on, among the jobs before next, every result that is in with all before it.
    void Deliver(size_t next, const std::function<void(size_t index, JobResult& result)>& deliver,
                 const Remove& remove) {
        while (m_delivered < next && m_results[m_delivered]) {
            JobResult& result = *m_results[m_delivered];
            m_pendingBytes -= result.out.size();
            deliver(m_delivered, result);
            if (!result.outFile.empty()) remove(result.outFile);
            m_results[m_delivered].reset();
            ++m_delivered;
        }
    }
    size_t Delivered() const { return m_delivered; }

  private:
    std::vector<std::optional<JobResult>> m_results;
    size_t m_delivered = 0;
    size_t m_pendingBytes = 0;  // of the texts held
};

}  // namespace zavrin
