#include <gtest/gtest.h>

#include "core/Platform.h"
#include "core/sFactory.h"

int main(int argc, char** argv) {
    zavrin::RegisterAllTypes();
    // Texts in tests never depend on the machine's locale.
    zavrin::FormatSettings::SetCurrent(zavrin::FormatSettings{});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
