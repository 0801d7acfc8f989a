#pragma once
// What the reading of one input carries to every reader under it, as an argument: the status
// object its messages go to, the heap its decoded values may still take and how deeply the
// containers being read are nested. Nothing of it lives in a global or thread-local, so that
// inputs read side by side never see each other's state.
#include <cstdint>

#include "core/Exception.h"

namespace zavrin {

class StatErr;

// Heap that reading an input may take, so that memory stays bounded by the input whatever its
// bytes: a one-byte null costs an object of some 160 bytes, and a payload of nothing else would
// take gigabytes. Each value read is charged what it occupies (the object, its list entry and
// a container's first entry array), and each tag of a file its record or object; what goes
// beyond the budget fails to read like any other read failure. Strings are not charged: they
// take about the bytes they came from.
class DecodeBudget {
  public:
    // Heap allowed for the values of an input of that many bytes. Real metadata takes about 13
    // bytes per byte read (a keyframe index: 224 per 9-byte number) and fits with room to spare.
    static constexpr uint64_t kBytesPerInputByte = 28;
    static constexpr uint64_t kBaseBytes = 48ull << 20;
    static uint64_t ForInput(uint64_t inputBytes) { return inputBytes * kBytesPerInputByte + kBaseBytes; }
    // The budget of a whole file, which its tag records and objects share with its values: what a
    // run may take at most is 2 bytes of heap per input byte and 64 MiB. Set aside from that are
    // the buffers of reading and writing (24 MiB, a tag of 16 MiB included) and the input once
    // more for bytes taken from it (payloads kept as copies, the strings of values).
    static constexpr uint64_t kFileBytesPerInputByte = 2 - 1;
    static constexpr uint64_t kFileBaseBytes = (64ull - 24) << 20;
    static uint64_t ForFile(uint64_t inputBytes) { return inputBytes * kFileBytesPerInputByte + kFileBaseBytes; }

    explicit DecodeBudget(uint64_t limit) : m_limit(limit) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Takes bytes from the budget; raises DecodeBudgetExceeded (and takes nothing) when they are
    // not there.
    void Charge(uint64_t bytes) {
        if (!TryCharge(bytes)) Exceeded();
    }
    // Takes bytes from the budget when they are there; false (and nothing taken) when not. Inline:
    // the loader charges every tag.
    bool TryCharge(uint64_t bytes) {
        if (bytes > m_limit - m_used) return false;
        m_used += bytes;
        return true;
    }
    // Gives back what values that were released had taken.
    void Refund(uint64_t bytes) { m_used -= bytes < m_used ? bytes : m_used; }
    uint64_t Used() const { return m_used; }
    uint64_t Limit() const { return m_limit; }

  private:
    [[noreturn]] static void Exceeded();

    uint64_t m_limit;
    uint64_t m_used = 0;
};

class DecodeBudgetExceeded : public Exception {
  public:
    using Exception::Exception;
};

struct DecodeContext {
    // Messages, processes and batch mode.
    StatErr& status;
    // What the values and tags read are charged to; nullptr when the caller set none, and then a
    // payload read on its own is charged to a budget sized by itself.
    DecodeBudget* budget = nullptr;
    // Containers open around the value being read.
    int depth = 0;
};

// A context for a caller that passes none: the process-wide status object and no budget.
DecodeContext DefaultDecodeContext();

}  // namespace zavrin
