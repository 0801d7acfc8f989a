#include "support/ProcessState.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>

#include "core/Platform.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "engine/InjectMetaData.h"

namespace zavrin::test {
namespace {

#ifndef _WIN32
// SIGBUS is left alone: the mapping's guard owns its handler for the whole process.
constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
#endif

struct StartState {
    uint32_t registeredTypes = 0;
    mode_t umask = 022;
#ifndef _WIN32
    std::array<struct sigaction, kSignals.size()> actions{};
#endif
};

StartState& Start() {
    static StartState state;
    return state;
}

void ResetProcessState() {
    StatErr::ResetForTests();  // the log, the process stack, observers, the question callback, batch mode
    SetBeforeCommitHook(nullptr);
    SetBeforeRenameHook(nullptr);
    Clock::SetCurrent(nullptr);
    // Texts in tests never depend on the machine's locale.
    FormatSettings::SetCurrent(FormatSettings{});
    SetFatalHook(nullptr);
    ResetGraphSupport();
    umask(Start().umask);
#ifndef _WIN32
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &Start().actions[i], nullptr);
#endif
}

class ResetAroundEachTest : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override { ResetProcessState(); }
    // Runs before the result is printed, so that a failure raised here counts for the test.
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (sFactory().Count() != Start().registeredTypes)
            ADD_FAILURE() << "the test changed the process's type registry: " << sFactory().Count()
                          << " types instead of " << Start().registeredTypes;
        ResetProcessState();
    }
};

}  // namespace

void ProcessStateEnvironment::SetUp() {
    // Once, also when the tests are repeated.
    static bool installed = false;
    if (installed) return;
    installed = true;
    RegisterAllTypes();
    StartState& start = Start();
    start.registeredTypes = sFactory().Count();
    start.umask = umask(022);
    umask(start.umask);
#ifndef _WIN32
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &start.actions[i]);
#endif
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAroundEachTest);
}

}  // namespace zavrin::test
