/*
 * Checks what the AMF value classes share: creation from a marker byte, the optional name in front
 * of a value, reset, copying, property access and the native stream form. CreateAmfValue and the
 * registry behind sFactory are two separate ways to make a value, and both are held to the same
 * type identifiers and default markers. Encoding tests build a value in memory and compare its
 * exact bytes, while reading tests feed a prepared stream and then look at the fields. The error
 * log is shared state, so a test that compares log entries inside a loop clears it on each pass.
 */
#include <gtest/gtest.h>

#include <set>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfXml.h"
#include "core/sFactory.h"

namespace zavrin::test {
namespace {

using FrameTest = AmfTest;

// Runs through all 256 byte values, so the gaps in the table (4, 9, 14 and everything from 17 up)
// are tested as well. A new marker must be added to this map, or its pass fails because no
// exception comes.
TEST_F(FrameTest, CreateAmfValueCoversEveryMarker) {
    const std::map<uint8_t, uint16_t> known = {
        {0, 0x4008}, {1, 0x4009},  {2, 0x400a},  {3, 0x400b},  {5, 0x400c},  {6, 0x400d}, {7, 0x400e},
        {8, 0x400f}, {10, 0x4010}, {11, 0x4011}, {12, 0x4015}, {13, 0x4016}, {15, 0x4012}, {16, 0x4013}};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int marker = 0; marker <= 255; ++marker) {
        SCOPED_TRACE(marker);
        // Clears the log so that the comparisons below see only what this marker caused.
        StatErr::ResetForTests();
        const auto it = known.find(static_cast<uint8_t>(marker));
        // An unknown marker must both throw and leave exactly one log entry; neither alone is
        // enough.
        if (it == known.end()) {
            EXPECT_THROW(CreateAmfValue(static_cast<uint8_t>(marker)), koException);
            EXPECT_EQ(LogLines(), std::vector<std::string>{"Unknown data type.|02000001"});
            continue;
        }
        oRef<oAmfData> value(CreateAmfValue(static_cast<uint8_t>(marker)));
        EXPECT_EQ(value->RefCount, 1);  // ours: it came with none
        EXPECT_EQ(value->TypeId(), it->second);
        EXPECT_EQ(value->DataType.Value, marker);
        EXPECT_EQ(value->Name.Value, "");
        EXPECT_TRUE(StatErr::Instance().Log().empty());
    }
}

// The eleven bytes are two for the empty name's length, one for marker 0 and eight for the double
// 0.0.
TEST_F(FrameTest, NumberFromMarkerZeroIsZero) {
    oRef<oAmfData> value(CreateAmfValue(0));
    EXPECT_EQ(dynamic_cast<oAmfNumber&>(*value).Value.Value, 0.0);
    EXPECT_EQ(HexOf(EncodeValue(*value, true)), "00 00 00 00 00 00 00 00 00 00 00");
}

// A name is a two-byte big-endian length and its bytes, placed before the marker. An empty name is
// still written as 00 00 when names are asked for; "ab" becomes 00 02 61 62. Without names the
// output starts at the marker.
TEST_F(FrameTest, NamesAreWrittenOnlyWhenAsked) {
    auto value = New<oAmfNull>();
    EXPECT_EQ(HexOf(EncodeValue(*value, true)), "00 00 05");
    value->Name.Value = "ab";
    EXPECT_EQ(HexOf(EncodeValue(*value, true)), "00 02 61 62 05");
    EXPECT_EQ(HexOf(EncodeValue(*value, false)), "05");
}

TEST_F(FrameTest, NamedReadStoresTheNameAndClearsUnassigned) {
    auto value = New<oAmfBool>();
    EXPECT_TRUE(value->Name.TestFlags(Unassigned));
    // The stream holds 00 02 6F 6E for the name, then marker 01 and the byte 02. Nothing may
    // remain after the read, which shows that name, marker and body were all consumed.
    auto stream = StreamOf(Bytes().AmfName("on").AmfBool(2));
    value->ReadAmf(*stream, true);
    EXPECT_EQ(value->Name.Value, "on");
    EXPECT_FALSE(value->Name.TestFlags(Unassigned));
    EXPECT_EQ(value->Value.Value, 2);
    EXPECT_EQ(stream->Remaining(), 0u);
}

// The length field has 16 bits, so at most 65535 of the 65536 characters fit. The length must be
// that of the cut text, FF FF, and the marker 6 must follow directly at index 2 + 65535; otherwise
// a reader would look for the marker in the wrong place.
TEST_F(FrameTest, NameOverLimitIsWrittenCutAndKeptWhole) {
    auto value = New<oAmfUndef>();
    value->Name.Value = std::string(65536, 'n');
    const auto bytes = EncodeValue(*value, true);
    ASSERT_EQ(bytes.size(), 2u + 65535u + 1u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2 + 65535], 6);
    EXPECT_EQ(value->Name.Value.size(), 65536u);
}

TEST_F(FrameTest, ResetRestoresTheDefaultMarker) {
    // Decoding gives the object a member, so the empty Items after Reset proves that Reset removed
    // it.
    auto amf = Decode(Bytes().U8(3).AmfName("a").AmfNumber(1).AmfEnd());
    auto& object = ValueAt<oAmfObject>(amf->DataList, 1);
    // 13 is the marker of another type; Reset has to bring back 3, the object's own.
    object.DataType.Value = 13;
    object.Name.Value = "n";
    object.Reset();
    EXPECT_EQ(object.DataType.Value, 3);
    EXPECT_EQ(object.Name.Value, "");
    EXPECT_EQ(object.Items.Count(), 0u);
}

// Type identifiers, labels and properties of every AMF type, also as the registry makes them.
struct TypeCase {
    uint16_t id;
    const char* label;
    // In the order of the property numbers: entry 0 here is property 1 of the object.
    std::vector<std::string> properties;
};

// The property names and their order are pinned here, so adding, removing or moving a sub-object
// of a type means changing its row.
TEST_F(FrameTest, TypesLabelsAndProperties) {
    const std::vector<TypeCase> cases = {
        {0x4005, "[Amf]", {"DataList"}},
        {0x4007, "[AmfData]", {"DataType", "Name"}},
        {0x4008, "[AmfNumber]", {"DataType", "Name", "Value"}},
        {0x4009, "[AmfBool]", {"DataType", "Name", "Value"}},
        {0x400a, "[AmfString]", {"DataType", "Name", "Value"}},
        {0x400b, "[AmfObject]", {"DataType", "Name", "Items"}},
        {0x400c, "[AmfNull]", {"DataType", "Name"}},
        {0x400d, "[AmfUndef]", {"DataType", "Name"}},
        {0x400e, "[AmfType7]", {"DataType", "Name", "Value"}},
        {0x400f, "[AmfMixed]", {"DataType", "Name", "Items"}},
        {0x4010, "[AmfArray]", {"DataType", "Name", "Items"}},
        {0x4011, "[AmfDate]", {"DataType", "Name", "Date", "Zone"}},
        {0x4012, "[AmfXml]", {"DataType", "Name", "Value"}},
        {0x4013, "[AmfCustom]", {"DataType", "Name", "ClassName", "Items"}},
        {0x4015, "[AmfLongString]", {"DataType", "Name", "Value"}},
        {0x4016, "[AmfUnsupported]", {"DataType", "Name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TypeInfo* info = sFactory().Find(c.id);
        ASSERT_NE(info, nullptr);
        oRef<oBase> object(info->create());
        ASSERT_TRUE(object);
        EXPECT_EQ(object->TypeId(), c.id);
        EXPECT_EQ(object->GetText(), c.label);
        const int count = object->PropertyCount();
        ASSERT_EQ(count, static_cast<int>(c.properties.size()));
        // Collects the property addresses; insert reports false for one already present, so two
        // numbers leading to the same sub-object fail the test.
        std::set<oBase*> seen;
        for (int i = 1; i <= count; ++i) {
            EXPECT_EQ(object->PropertyName(i), c.properties[i - 1]);
            oBase* property = object->PropertyAt(i);
            ASSERT_NE(property, nullptr);
            EXPECT_TRUE(seen.insert(property).second);
        }
        // Property numbers run from 1 to the count. Outside that range the object answers with a
        // null pointer, and past the end with the name "?", instead of throwing.
        EXPECT_EQ(object->PropertyAt(count + 1), nullptr);
        EXPECT_EQ(object->PropertyName(count + 1), "?");
        EXPECT_EQ(object->PropertyAt(0), nullptr);
        // Fresh values carry their default marker.
        if (auto* value = dynamic_cast<oAmfData*>(object.get()); value && c.id != 0x4007) {
            // 0x4007 is left out by the condition above because it has no entry here, and at()
            // throws for a missing key.
            const std::map<uint16_t, uint8_t> markers = {
                {0x4008, 0}, {0x4009, 1}, {0x400a, 2},  {0x400b, 3},  {0x400c, 5},  {0x400d, 6},
                {0x400e, 7}, {0x400f, 8}, {0x4010, 10}, {0x4011, 11}, {0x4012, 15}, {0x4013, 16},
                {0x4015, 12}, {0x4016, 13}};
            EXPECT_EQ(value->DataType.Value, markers.at(c.id));
        }
    }
}

// The source is changed after the copy, so the 1500 still found in the copy shows that the two
// share no field. Messages travel along with the fields. Copying into another type must throw
// before anything is written, which is why the number's name and messages are checked to be
// untouched.
TEST_F(FrameTest, CopyToCopiesScalarsByValue) {
    auto date = New<oAmfDate>();
    date->Name.Value = "creationdate";
    date->Date.Value = 1500;
    date->Zone.Value = -60;
    date->AddMessage("m", 1);
    auto copy = New<oAmfDate>();
    date->CopyTo(*copy);
    date->Date.Value = 0;
    EXPECT_EQ(copy->Date.Value, 1500);
    EXPECT_EQ(copy->Zone.Value, -60);
    EXPECT_EQ(copy->Name.Value, "creationdate");
    EXPECT_EQ(copy->DataType.Value, 11);
    ASSERT_TRUE(copy->Messages());
    EXPECT_EQ(copy->Messages()->size(), 1u);
    auto number = New<oAmfNumber>();
    EXPECT_THROW(date->CopyTo(*number), Exception);
    EXPECT_EQ(number->Name.Value, "");
    EXPECT_FALSE(number->Messages());
}

// The native form forwards to DataType, Name and then the own sub-objects.
TEST_F(FrameTest, NativeFormRoundTripsTheFields) {
    auto custom = New<oAmfCustom>();
    // Assigning Value directly leaves the Unassigned flag set, unlike reading a name from a
    // stream; this is the 20 in the name's four base bytes below.
    custom->Name.Value = "n";
    custom->ClassName.Value = "C";
    koStream out;
    custom->SaveToStream(out);
    // base, DataType (base, 10), Name (Unassigned base, "n\0"), ClassName (base, "C\0"), Items (base, count
    // 0)
    EXPECT_EQ(HexOf(BytesOf(out)),
              "00 00 00 00 00 00 00 00 10 00 20 00 00 6E 00 00 00 00 00 43 00 00 00 00 00 00 00 00 00");
    auto loaded = New<oAmfCustom>();
    // Stream positions count from 1, so this goes back to the first byte.
    out.SetPosition(1);
    loaded->LoadFromStream(out);
    EXPECT_EQ(loaded->Name.Value, "n");
    EXPECT_EQ(loaded->ClassName.Value, "C");
    EXPECT_EQ(loaded->DataType.Value, 16);
}

// A boolean keeps any byte it reads; its Logical's native form and text still say true or false.
TEST_F(FrameTest, BooleanByteBesideItsLogicalForm) {
    // The byte 2 survives in Value, but the native form has only true and false: it writes FF
    // after the four base bytes, and loading that gives 1. A trip through the native form
    // therefore does not bring the 2 back.
    auto amf = Decode(Bytes().AmfBool(2));
    auto& value = ValueAt<oAmfBool>(amf->DataList, 1);
    EXPECT_EQ(value.Value.Value, 2);
    EXPECT_EQ(value.Value.GetText(), "True");
    EXPECT_EQ(value.Value.TypeId(), 7);
    koStream native;
    value.Value.SaveToStream(native);
    EXPECT_EQ(HexOf(BytesOf(native)), "00 00 00 00 FF");
    native.SetPosition(1);
    value.Value.LoadFromStream(native);
    EXPECT_EQ(value.Value.Value, 1);
}

}  // namespace
}  // namespace zavrin::test
