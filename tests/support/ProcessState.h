#pragma once
// The state the library keeps for the whole process, put back to its start around every test.
#include <gtest/gtest.h>

namespace zavrin::test {

// Registered once in the test runner's main. Before the first test it registers the types and
// notes the start state; then, before and after every test, it resets what a test could leave
// changed (the status object and batch mode, the pipeline's before-commit hook and kept file, the
// clock, the format settings, the fatal-message hook, the graph tables, the umask and the
// dispositions of the signals the program handles, on Linux), and fails the test that leaves behind what
// cannot be reset from outside (a decoding budget in force, a type added to the registry).
class ProcessStateEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
};

}  // namespace zavrin::test
