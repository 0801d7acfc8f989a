/*
 * Tests how a script tag carries AMF data between bytes and values. MetaData builds a payload,
 * ScriptTag wraps it in a tag, ReadFlv decodes it and Written gives the bytes to compare with the
 * input. A payload that cannot be decoded sets RawPayload and must still come back byte for byte.
 */
#include <gtest/gtest.h>

#include "FlvTestSupport.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "flv/oFlvAmfTag.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

class FlvAmfTagTest : public FlvTest {};

// onMetaData + a mixed array holding duration and width.
Bytes MetaData() {
    return Bytes()
        .AmfString("onMetaData")
        .U8(8)
        .U32BE(2)
        .AmfName("duration")
        .AmfNumber(5.0)
        .AmfName("width")
        .AmfNumber(320.0)
        .AmfEnd();
}

// The tag ends with its payload: the four-byte previous-tag size belongs to the file, so FlvSize
// can be compared with the length of these bytes.
Bytes ScriptTag(const Bytes& payload) {
    return Bytes().FlvTag(18, 0, payload);
}

}  // namespace

TEST_F(FlvAmfTagTest, PayloadDecodesIntoValuesAndEncodesBackTheSame) {
    const Bytes in = ScriptTag(MetaData());
    oRef<oFlvTag> tag(CreateFlvTag(18));
    auto* amf = dynamic_cast<oFlvAmfTag*>(tag.get());
    ASSERT_NE(amf, nullptr);
    auto stream = StreamOf(in);
    tag->ReadFlv(*stream);
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(tag->TestFlags(RawPayload));
    EXPECT_EQ(amf->Amf().DataList.Count(), 2u);
    EXPECT_EQ(tag->GetDataSize(), MetaData().size());
    EXPECT_EQ(tag->FlvSize(), in.size());
    EXPECT_EQ(Written(*tag), in.data);
}

TEST_F(FlvAmfTagTest, UndecodablePayloadIsKeptRaw) {
    Bytes cut = MetaData();
    // Six bytes remove the three-byte end marker and the last three bytes of the width value, so
    // decoding fails inside the array, after the name string.
    cut.data.resize(cut.size() - 6);  // the last number loses its tail
    const Bytes in = ScriptTag(cut);
    auto tag = New<oFlvAmfTag>();
    auto stream = StreamOf(in);
    tag->ReadFlv(*stream);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Error importing Amf.", "Error parsing tag data."}));
    EXPECT_TRUE(tag->TestFlags(RawPayload));
    EXPECT_EQ(tag->Amf().DataList.Count(), 2u);  // what was decoded stays
    EXPECT_EQ(tag->FlvSize(), in.size());
    EXPECT_EQ(Written(*tag), in.data);
}

TEST_F(FlvAmfTagTest, EmptyListWritesAnEmptyPayload) {
    auto tag = New<oFlvAmfTag>();
    EXPECT_EQ(tag->TagType.Value, 18);
    EXPECT_EQ(tag->GetDataSize(), 0u);
    EXPECT_EQ(HexOf(Written(*tag)), "12 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(FlvAmfTagTest, CopySharesTheValues) {
    auto tag = New<oFlvAmfTag>();
    auto stream = StreamOf(ScriptTag(MetaData()));
    tag->ReadFlv(*stream);
    // This time needs the fourth, extended timestamp byte; a copy that kept just the low three
    // bytes would show 0.
    tag->TimeStamp.Value = 0x01000000;
    auto copy = New<oFlvAmfTag>();
    tag->CopyTo(*copy);
    EXPECT_EQ(copy->TimeStamp.Value, 0x01000000u);
    ASSERT_EQ(copy->Amf().DataList.Count(), 2u);
    auto& mixed = dynamic_cast<oAmfMixed&>(*copy->Amf().DataList.Item(2));
    // Lists count from 1, so this is the first array entry, duration. Changing it from 5.0 to 7.5
    // through the copy must show in the original, because both tags refer to the same value
    // objects.
    dynamic_cast<oAmfNumber&>(*mixed.Items.Item(1)).Value.Value = 7.5;
    auto& original = dynamic_cast<oAmfMixed&>(*tag->Amf().DataList.Item(2));
    EXPECT_EQ(dynamic_cast<oAmfNumber&>(*original.Items.Item(1)).Value.Value, 7.5);
    EXPECT_EQ(Written(*copy), Written(*tag));
}

TEST_F(FlvAmfTagTest, IdentityTextsAndProperties) {
    auto tag = New<oFlvAmfTag>();
    EXPECT_EQ(tag->TypeId(), 0x4006);
    EXPECT_EQ(tag->GetText(), "[FlvAmfTag]");
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(tag->GetPropertyText(i), nullptr) << i;
    ASSERT_EQ(tag->PropertyCount(), 7);
    EXPECT_EQ(tag->PropertyName(7), "Amf");
    EXPECT_EQ(tag->PropertyAt(7), &tag->Amf());
    EXPECT_EQ(tag->PropertyName(4), "TimeStamp");
}
