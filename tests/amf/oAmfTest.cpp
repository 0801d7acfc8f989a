/*
 * Tests reading and writing a whole AMF payload as a list of top-level values. Decode fills the
 * DataList of an oAmf from bytes and Encode turns it back, so most successful cases compare the
 * result with the input byte for byte. The failure cases check the opposite side: what stays in
 * the list when a read breaks off, what the log holds and which message is attached to the list.
 * Items are numbered from 1, and reading adds to the list without emptying it.
 */
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmf.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfString.h"

namespace zavrin::test {
namespace {

using ListTest = AmfTest;

// One payload per marker: each decodes to one value of the right type and marker and encodes
// back to exactly the same bytes.
struct MarkerCase {
    const char* name;
    uint16_t typeId;
    uint8_t marker;
    Bytes payload;
};

// The object row has a member with an empty name, so its bytes 00 00 are followed by marker 2;
// only 00 00 09 ends a container, and a reader that stopped at the empty name would lose that
// member. In the date row FFC4 is the signed zone -60. The row with 70000 characters needs the
// 32-bit length, since 16 bits end at 65535. A second boolean row with the byte 2 makes sure the
// byte is not normalised to 1.
std::vector<MarkerCase> MarkerCases() {
    return {
        {"number", 0x4008, 0, Bytes::Hex("00 3F F8 00 00 00 00 00 00")},
        {"bool", 0x4009, 1, Bytes::Hex("01 01")},
        {"bool2", 0x4009, 1, Bytes::Hex("01 02")},
        {"string", 0x400a, 2, Bytes().AmfString("onMetaData")},
        {"object", 0x400b, 3, Bytes().U8(3).AmfName("a").AmfNumber(2).AmfName("").AmfString("x").AmfEnd()},
        {"null", 0x400c, 5, Bytes::Hex("05")},
        {"undef", 0x400d, 6, Bytes::Hex("06")},
        {"type7", 0x400e, 7, Bytes::Hex("07 FF FF")},
        {"mixed", 0x400f, 8,
         Bytes().U8(8).U32BE(2).AmfName("w").AmfNumber(320).AmfName("c").AmfBool(1).AmfEnd()},
        {"array", 0x4010, 10, Bytes().U8(10).U32BE(3).AmfNumber(1).U8(5).AmfString("s")},
        {"date", 0x4011, 11, Bytes().U8(11).F64BE(1500).U16BE(0xFFC4)},
        // A long string stays one however short; 13 (unsupported) has no body.
        {"longString", 0x4015, 12, Bytes().U8(12).U32BE(3).Raw("abc")},
        {"emptyLongString", 0x4015, 12, Bytes::Hex("0C 00 00 00 00")},
        {"longStringBeyond16Bits", 0x4015, 12, Bytes().U8(12).U32BE(70000).Fill(70000, 'x')},
        {"unsupported", 0x4016, 13, Bytes::Hex("0D")},
        {"xml", 0x4012, 15, Bytes().U8(15).U32BE(4).Raw("<a/>")},
        {"custom", 0x4013, 16, Bytes().U8(16).AmfName("Cls").AmfName("m").U8(5).AmfEnd()},
        {"emptyObject", 0x400b, 3, Bytes::Hex("03 00 00 09")},
        {"emptyMixed", 0x400f, 8, Bytes::Hex("08 00 00 00 00 00 00 09")},
        {"emptyArray", 0x4010, 10, Bytes::Hex("0A 00 00 00 00")},
        {"emptyCustom", 0x4013, 16, Bytes::Hex("10 00 00 00 00 09")},
        {"nested", 0x400f, 8,
         Bytes()
             .U8(8)
             .U32BE(1)
             .AmfName("keyframes")
             .U8(3)
             .AmfName("times")
             .U8(10)
             .U32BE(2)
             .AmfNumber(0)
             .AmfNumber(1.5)
             .AmfName("filepositions")
             .U8(10)
             .U32BE(1)
             .AmfNumber(13)
             .AmfEnd()
             .AmfEnd()},
    };
}

// Each payload must become exactly one top-level value: a container whose end was missed or found
// too early would change the count or the bytes written back. The flag starts as true so that
// Decode has to clear it.
TEST_F(ListTest, EveryMarkerDecodesAndEncodesToTheSameBytes) {
    for (const auto& c : MarkerCases()) {
        SCOPED_TRACE(c.name);
        bool failed = true;
        auto amf = Decode(c.payload, &failed);
        ASSERT_FALSE(failed);
        ASSERT_EQ(amf->DataList.Count(), 1u);
        auto& value = AmfItem(amf->DataList, 1);
        EXPECT_EQ(value.TypeId(), c.typeId);
        EXPECT_EQ(value.DataType.Value, c.marker);
        EXPECT_EQ(value.Name.Value, "");
        EXPECT_EQ(HexOf(Encode(*amf)), HexOf(c.payload.data));
        EXPECT_TRUE(StatErr::Instance().Log().empty());
    }
}

// No count or end mark surrounds the top level; values follow one another until the data ends. The
// string and the mixed array are therefore two separate items, and the members are reached through
// the second one.
TEST_F(ListTest, MetadataPayloadHoldsTwoValuesAndRoundTrips) {
    const Bytes payload = Bytes()
                              .AmfString("onMetaData")
                              .U8(8)
                              .U32BE(2)
                              .AmfName("duration")
                              .AmfNumber(12.5)
                              .AmfName("encoder")
                              .AmfString("x")
                              .AmfEnd();
    auto amf = Decode(payload);
    ASSERT_EQ(amf->DataList.Count(), 2u);
    EXPECT_EQ(ValueAt<oAmfString>(amf->DataList, 1).Value.Value, "onMetaData");
    auto& mixed = ValueAt<oAmfMixed>(amf->DataList, 2);
    ASSERT_EQ(mixed.Items.Count(), 2u);
    EXPECT_EQ(ValueAt<oAmfNumber>(mixed.Items, 1).Name.Value, "duration");
    EXPECT_EQ(ValueAt<oAmfNumber>(mixed.Items, 1).Value.Value, 12.5);
    EXPECT_EQ(ValueAt<oAmfString>(mixed.Items, 2).Value.Value, "x");
    EXPECT_EQ(Encode(*amf), payload.data);
}

// No data is a valid payload, not a failure: the flag is cleared and the list stays empty.
TEST_F(ListTest, EmptyPayloadGivesEmptyListAndWritesNothing) {
    bool failed = true;
    auto amf = Decode(Bytes(), &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(amf->DataList.Count(), 0u);
    EXPECT_TRUE(Encode(*amf).empty());
}

TEST_F(ListTest, ReadingAgainAppends) {
    auto amf = Decode(Bytes().AmfNumber(1));
    // Two more values, a null and a boolean, land behind the number already there, giving the
    // markers 0, 5, 1. A caller who wants only the new values has to start with an empty list.
    auto stream = StreamOf(Bytes().U8(5).AmfBool(0));
    amf->ReadAmf(*stream);
    ASSERT_EQ(amf->DataList.Count(), 3u);
    EXPECT_EQ(AmfItem(amf->DataList, 1).DataType.Value, 0);
    EXPECT_EQ(AmfItem(amf->DataList, 2).DataType.Value, 5);
    EXPECT_EQ(AmfItem(amf->DataList, 3).DataType.Value, 1);
}

// Failures: the values read so far stay, the failing one last; the log holds the exact entries.
struct FailureCase {
    const char* name;
    Bytes payload;
    // Includes the failing value if its marker was known, because a value joins the list before
    // its body is read.
    uint32_t valuesKept;
    // Oldest entry first: an unknown marker is logged where it is met, and the import error
    // follows when the whole read gives up.
    std::vector<std::string> log;
};

const std::string kImportError = "Error importing Amf.|02000001";
const std::string kUnknownType = "Unknown data type.|02000001";

// In cutNumber the string and the number with two of its eight bytes both stay, so two values are
// kept. In unknownTopLevel marker 4 creates no value, so only the number before it counts. An
// unknown marker inside a container still keeps the container, hence 1 for unknownMember. Marker 9
// means something only after an empty name; at the top level it is unknown. The huge lengths and
// counts must end in the same ordinary failure as the short ones.
std::vector<FailureCase> FailureCases() {
    return {
        {"cutNumber", Bytes().AmfString("a").Append(Bytes::Hex("00 3F F8")), 2, {kImportError}},
        {"cutName", Bytes().U8(3).U16BE(5).Raw("ab"), 1, {kImportError}},
        {"nameBeyondEnd", Bytes().U8(3).U16BE(50).Raw("ab").U8(5), 1, {kImportError}},
        {"noEndSequence", Bytes().U8(3).AmfName("a").U8(5), 1, {kImportError}},
        {"twoBytesOfEnd", Bytes::Hex("03 00 00"), 1, {kImportError}},
        {"unknownTopLevel", Bytes().AmfNumber(1).U8(4), 1, {kUnknownType, kImportError}},
        {"marker9TopLevel", Bytes().U8(9), 0, {kUnknownType, kImportError}},
        {"unknownMember", Bytes().U8(8).U32BE(1).AmfName("x").U8(14), 1, {kUnknownType, kImportError}},
        {"longStringPastEnd", Bytes().U8(12).U32BE(0xFFFFFFF0).Raw("abc"), 1, {kImportError}},
        {"longStringLengthCut", Bytes::Hex("0C 00 00"), 1, {kImportError}},
        {"unknownElement", Bytes().U8(10).U32BE(2).U8(5).U8(17), 1, {kUnknownType, kImportError}},
        {"shortArray", Bytes().U8(10).U32BE(3).U8(5).U8(6), 1, {kImportError}},
        {"hugeArrayCount", Bytes().U8(10).U32BE(0xFFFFFFFF), 1, {kImportError}},
    };
}

TEST_F(ListTest, FailuresKeepWhatWasReadAndLogExactly) {
    for (const auto& c : FailureCases()) {
        SCOPED_TRACE(c.name);
        // Without this the entries of earlier cases would pile up in the exact comparison below.
        StatErr::ResetForTests();
        bool failed = false;
        auto amf = Decode(c.payload, &failed);
        EXPECT_TRUE(failed);
        EXPECT_EQ(amf->DataList.Count(), c.valuesKept);
        EXPECT_EQ(LogLines(), c.log);
        // The error is attached to the list itself.
        ASSERT_TRUE(amf->Messages());
        // One message even when the log holds two entries: the unknown type is only logged, not
        // attached to the list. The code attached here also differs from the one in the log line.
        ASSERT_EQ(amf->Messages()->size(), 1u);
        EXPECT_EQ(amf->Messages()->at(0).text, "Error importing Amf.");
        EXPECT_EQ(amf->Messages()->at(0).code, 0xFF000002u);
    }
}

}  // namespace
}  // namespace zavrin::test
