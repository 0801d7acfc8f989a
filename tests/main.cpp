#include <gtest/gtest.h>

#include "support/ProcessState.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Types registered, and the process state put back around every test.
    ::testing::AddGlobalTestEnvironment(new zavrin::test::ProcessStateEnvironment);
    return RUN_ALL_TESTS();
}
