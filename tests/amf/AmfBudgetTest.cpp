// Memory bounded by the input: values beyond the decoding budget fail the payload, which then
// holds nothing; real metadata, however large, stays well inside it.
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"

namespace zavrin::test {
namespace {

using AmfBudgetTest = AmfTest;

// n strict arrays of one null each: 0A 00000001 05.
Bytes ArraysOfOneNull(uint32_t n) {
    Bytes b;
    for (uint32_t i = 0; i < n; ++i) b.U8(0x0A).U32BE(1).U8(0x05);
    return b;
}

// An onMetaData payload with a keyframe index of n entries.
Bytes MetaDataWithKeyframes(uint32_t n) {
    Bytes b;
    b.AmfString("onMetaData").U8(8).U32BE(2).AmfName("duration").AmfNumber(n * 2.0);
    b.AmfName("keyframes").U8(3).AmfName("filepositions").U8(10).U32BE(n);
    for (uint32_t i = 0; i < n; ++i) b.AmfNumber(13.0 + i * 4096.0);
    b.AmfName("times").U8(10).U32BE(n);
    for (uint32_t i = 0; i < n; ++i) b.AmfNumber(i * 2.0);
    return b.AmfEnd().AmfEnd();
}

// Under the caller's budget: a payload that fits decodes and is charged; one that does not fails
// with the usual error, keeps no value and gives back what it took, so the next payload that
// fits still decodes.
TEST_F(AmfBudgetTest, PayloadBeyondTheBudgetFailsAndKeepsNothing) {
    const uint64_t pair = AmfValueCost(0x0A) + AmfValueCost(0x05);
    DecodeBudget budget(100 * pair);
    bool failed = true;
    auto fits = Decode(ArraysOfOneNull(60), &failed, &budget);
    EXPECT_FALSE(failed);
    EXPECT_EQ(fits->DataList.Count(), 60u);
    EXPECT_EQ(budget.Used(), 60 * pair);

    auto tooMany = Decode(ArraysOfOneNull(41), &failed, &budget);
    EXPECT_TRUE(failed);
    EXPECT_EQ(tooMany->DataList.Count(), 0u);
    EXPECT_EQ(budget.Used(), 60 * pair);
    EXPECT_EQ(LogLines().back(), "Error importing Amf.|02000001");

    auto rest = Decode(ArraysOfOneNull(40), &failed, &budget);
    EXPECT_FALSE(failed);
    EXPECT_EQ(budget.Used(), 100 * pair);  // no payload took one of its own
}

// Read on its own, a payload is bounded by its own size: a long run of nulls (about 170 bytes of
// heap per input byte) fails, while a keyframe index of a million entries decodes and writes
// back byte for byte.
TEST_F(AmfBudgetTest, PayloadOnItsOwnIsBoundedBySizeButRealMetaDataFits) {
    const uint32_t nulls = 1 << 20;
    Bytes array = Bytes().U8(0x0A).U32BE(nulls).Fill(nulls, 0x05);
    bool failed = false;
    auto hostile = Decode(array, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(hostile->DataList.Count(), 0u);
    const uint64_t wanted = AmfValueCost(0x0A) + nulls * AmfValueCost(0x05);
    EXPECT_GT(wanted, DecodeBudget::ForInput(array.size()));  // the case is what it claims

    const Bytes meta = MetaDataWithKeyframes(1000000);
    auto real = Decode(meta, &failed);
    ASSERT_FALSE(failed);
    ASSERT_EQ(real->DataList.Count(), 2u);
    auto& keyframes = ValueAt<oAmfObject>(ValueAt<oAmfMixed>(real->DataList, 2).Items, 2);
    EXPECT_EQ(ValueAt<oAmfArray>(keyframes.Items, 1).Items.Count(), 1000000u);
    EXPECT_EQ(ValueAt<oAmfNumber>(ValueAt<oAmfArray>(keyframes.Items, 2).Items, 1000000).Value.Value,
              1999998.0);
    EXPECT_EQ(Encode(*real), meta.data);
}

}  // namespace
}  // namespace zavrin::test
