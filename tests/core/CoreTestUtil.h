#pragma once
// A test object shared by the core tests.
#include "core/oBase.h"

namespace zavrin::test {

// A test object that counts its Done calls and destructions, to prove reference counting.
class Counted : public oBase {
public:
    static inline int doneCalls = 0;
    static inline int destroyed = 0;
    static void ResetCounts() { doneCalls = destroyed = 0; }
    ~Counted() override { ++destroyed; }
    void Done() override {
        ++doneCalls;
        oBase::Done();
    }
};

}  // namespace zavrin::test
