// The repair stages run together: what one of them drops or retypes is evidence the others judged
// on, so that a repair of the written file must find nothing left to change.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/oFlv.h"
#include "repair/RepairLedger.h"
#include "repair/Stages.h"
#include "support/ScratchDir.h"

namespace zavrin::test {
namespace {

std::string Repaired(const std::string& path, RepairLedger& ledger) {
    StatErr::ResetForTests();
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->RepairInto(&ledger.entries);
    flv->LoadFromFile(path);
    RepairStages(*flv, ledger);
    koStream out;
    flv->WriteFlv(out);
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// Damaged files (found by fuzzing; named so that the tests of every data file, which the plain
// reading loads, leave them out) where the timeline drops sent-again GOPs beside tags of no tag
// type and tags of the wrong media type: after the drop, an unknown-type tag has another neighbour
// and the tracks' signatures count other tags.
TEST(StagesTest, ARepairOfTheRepairedFileChangesNothing) {
    for (const char* name : {"dropped_beside_unknown", "recovered_after_drop", "retyped_after_drop"}) {
        SCOPED_TRACE(name);
        RepairLedger first;
        const std::string once = Repaired(std::string(ZAVRIN_TEST_DATA "/repair/") + name + ".damaged", first);
        EXPECT_FALSE(first.Empty());
        ScratchDir dir;
        const std::string path = (dir.Dir() / "repaired.flv").string();
        std::ofstream(path, std::ios::binary).write(once.data(), static_cast<std::streamsize>(once.size()));
        RepairLedger second;
        EXPECT_EQ(Repaired(path, second), once);
        for (const RepairEntry& e : second.entries)
            EXPECT_TRUE(IsReportOnly(e.kind)) << RepairKindName(e.kind) << " at " << e.offset << ": " << e.why;
    }
}

}  // namespace
}  // namespace zavrin::test
