// Named members: how they end, what counts as a member, and how copies share them.
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"

namespace zavrin::test {
namespace {

using MembersTest = AmfTest;

// The trailing 6 lies after the end sequence, so it must come back as a second top-level value and
// not as a fourth member.
TEST_F(MembersTest, OnlyTheExactEndSequenceEndsTheMembers) {
    // Empty names with markers 2, 5 and 0 are ordinary members; 00 00 09 ends.
    const auto payload =
        Bytes().U8(3).AmfName("").AmfString("s").AmfName("").U8(5).AmfName("").AmfNumber(9).AmfEnd().U8(6);
    // Starts as the opposite of the expected result, so the assertion passes only if Decode really
    // sets it.
    bool failed = true;
    auto amf = Decode(payload, &failed);
    ASSERT_FALSE(failed);
    ASSERT_EQ(amf->DataList.Count(), 2u);
    auto& object = ValueAt<oAmfObject>(amf->DataList, 1);
    ASSERT_EQ(object.Items.Count(), 3u);
    EXPECT_EQ(ValueAt<oAmfString>(object.Items, 1).Value.Value, "s");
    EXPECT_EQ(ValueAt<oAmfNull>(object.Items, 2).Name.Value, "");
    EXPECT_EQ(ValueAt<oAmfNumber>(object.Items, 3).Value.Value, 9);
    EXPECT_EQ(Encode(*amf), payload.data);
}

// After the name "a" a 9 is read as a type marker, and no type has that marker. The lookup logs
// its own entry first, then the list logs that the import failed.
TEST_F(MembersTest, MarkerNineOutsideTheEndSequenceIsUnknown) {
    bool failed = false;
    auto amf = Decode(Bytes().U8(3).AmfName("a").U8(9).AmfEnd(), &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Unknown data type.|02000001", "Error importing Amf.|02000001"}));
}

// The end sequence alone decides how many members are read; the stored count is neither a limit
// nor a reason to fail. Writing puts the real number there: a file that says 99 but holds one
// member is written back with 1.
TEST_F(MembersTest, MixedArrayCountIsRewrittenFromTheMembers) {
    const struct {
        const char* name;
        uint32_t countInFile;
        int members;
    } cases[] = {{"zeroForThree", 0, 3}, {"tooMany", 99, 1}, {"huge", 0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes members;
        for (int i = 0; i < c.members; ++i) members.AmfName(std::string(1, char('a' + i))).AmfNumber(i);
        members.AmfEnd();
        auto amf = Decode(Bytes().U8(8).U32BE(c.countInFile).Append(members));
        auto& mixed = ValueAt<oAmfMixed>(amf->DataList, 1);
        EXPECT_EQ(mixed.Items.Count(), static_cast<uint32_t>(c.members));
        EXPECT_EQ(Encode(*amf), Bytes().U8(8).U32BE(c.members).Append(members).data);
    }
}

// EncodeValue is asked for a named value here, so the output opens with 00 00, the array's own
// empty name. After it come marker 0A, the count 1 and the element's bare marker 05, with no trace
// of "ignored".
TEST_F(MembersTest, StrictArrayElementsLoseTheirNames) {
    auto array = New<oAmfArray>();
    auto* element = Create<oAmfNull>();
    element->Name.Value = "ignored";
    array->Items.Add(element);
    const auto bytes = EncodeValue(*array, true);
    EXPECT_EQ(HexOf(bytes), "00 00 0A 00 00 00 01 05");
    auto amf = Decode(Bytes().U8(10).U32BE(1).U8(5));
    EXPECT_EQ(AmfItem(ValueAt<oAmfArray>(amf->DataList, 1).Items, 1).Name.Value, "");
}

TEST_F(MembersTest, CopiesShareTheirChildren) {
    auto amf = Decode(Bytes().U8(3).AmfName("a").AmfNumber(1).AmfName("b").AmfNumber(2).AmfEnd());
    auto& source = ValueAt<oAmfObject>(amf->DataList, 1);
    auto copy = New<oAmfObject>();
    copy->Items.Add(Create<oAmfNull>());  // released by the copy
    source.CopyTo(*copy);
    // Two and not three: CopyTo replaces the contents of its target, so the null added above is
    // gone.
    ASSERT_EQ(copy->Items.Count(), 2u);
    auto& first = ValueAt<oAmfNumber>(copy->Items, 1);
    EXPECT_EQ(&first, source.Items.Item(1));
    // One reference is held by the source's list and one by the copy's, which is why the change
    // made through the copy shows in the source.
    EXPECT_EQ(first.RefCount, 2);
    first.Value.Value = 42;
    EXPECT_EQ(ValueAt<oAmfNumber>(source.Items, 1).Value.Value, 42);
    copy->Reset();
    EXPECT_EQ(copy->Items.Count(), 0u);
    ASSERT_EQ(source.Items.Count(), 2u);
    // Resetting the copy gives back only its own reference; the source keeps its members.
    EXPECT_EQ(ValueAt<oAmfNumber>(source.Items, 1).RefCount, 1);
}

TEST_F(MembersTest, ValueListCopiesShareTheirValues) {
    auto amf = Decode(Bytes().AmfString("onMetaData").AmfNumber(1));
    auto copy = New<oAmf>();
    amf->CopyTo(*copy);
    ASSERT_EQ(copy->DataList.Count(), 2u);
    EXPECT_EQ(copy->DataList.Item(2), amf->DataList.Item(2));
    // The list of top-level values follows the same sharing rule as the members of an object: the
    // copy holds the same pointer and adds one reference.
    EXPECT_EQ(copy->DataList.Item(2)->RefCount, 2);
    copy->Reset();
    EXPECT_EQ(amf->DataList.Item(2)->RefCount, 1);
}

// A count that the data cannot hold is not trusted: nothing is sized by it, and reading stops
// where the data ends.
TEST_F(MembersTest, HugeStrictArrayCountReservesNothing) {
    bool failed = false;
    // The count announces 4294967295 elements, but only two one-byte values follow. Both are kept,
    // and the attempt to read a third fails.
    auto amf = Decode(Bytes().U8(10).U32BE(0xFFFFFFFF).U8(5).U8(6), &failed);
    EXPECT_TRUE(failed);
    auto& array = ValueAt<oAmfArray>(amf->DataList, 1);
    EXPECT_EQ(array.Items.Count(), 2u);
    // Count() would be 2 even if room had been reserved for the announced number, so the capacity
    // has to be checked as well.
    EXPECT_LE(array.Items.Items.Capacity(), 4096u);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Error importing Amf.|02000001"});
}

}  // namespace
}  // namespace zavrin::test
