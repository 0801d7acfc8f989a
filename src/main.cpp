// The zavrin executable: registers the object types and hands the arguments to the driver.
#include <iostream>
#include <string>
#include <vector>

#include "cli/Driver.h"
#include "core/sFactory.h"
#include "engine/InjectMetaData.h"
#include "engine/MetaDump.h"

int main(int argc, char** argv) {
    zavrin::RegisterAllTypes();
    // The process ends after the runs: the last file's tags need not be taken apart one by one.
    zavrin::KeepLastFileUntilExit(true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const zavrin::EngineCalls engine{zavrin::InjectMetaData, zavrin::DumpMetaData};
    return zavrin::RunDriver(args, std::cout, engine);
}
