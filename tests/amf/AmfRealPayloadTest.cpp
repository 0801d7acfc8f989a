// Script-data payloads taken from real files decode to the expected shape and encode back to
// the very same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"

namespace zavrin::test {
namespace {

// A file that cannot be opened gives empty Bytes rather than an error, so each test asserts the
// payload's size or that it is not empty before decoding.
Bytes ReadPayload(const std::string& name) {
    std::ifstream in(std::string(ZAVRIN_TEST_DATA) + "/amf/" + name, std::ios::binary);
    Bytes b;
    // Stream buffer iterators take every byte as it is; formatted extraction would skip bytes that
    // look like white space, such as 0x20 or 0x0A.
    b.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return b;
}

// The first value named `name` among the items, or nullptr.
oAmfData* Find(const ObjList& items, const std::string& name) {
    // Positions in an ObjList start at 1, so the last item is at Count() itself.
    for (uint32_t i = 1; i <= items.Count(); ++i)
        if (AmfItem(items, i).Name.Value == name) return &AmfItem(items, i);
    return nullptr;
}

using RealPayloadTest = AmfTest;

TEST_F(RealPayloadTest, MetadataWithKeyframeIndex) {
    const Bytes payload = ReadPayload("metadata_keyframes.amf");
    ASSERT_EQ(payload.size(), 712u);
    // Starts as true, so the assertion below passes only if Decode really stored a success.
    bool failed = true;
    auto amf = Decode(payload, &failed);
    ASSERT_FALSE(failed);
    ASSERT_EQ(amf->DataList.Count(), 2u);
    EXPECT_EQ(ValueAt<oAmfString>(amf->DataList, 1).Value.Value, "onMetaData");
    auto& entries = ValueAt<oAmfMixed>(amf->DataList, 2).Items;
    EXPECT_EQ(entries.Count(), 24u);
    // A dynamic_cast of nullptr is nullptr, so the one check after it covers both a missing entry
    // and an entry of another type.
    auto* duration = dynamic_cast<oAmfNumber*>(Find(entries, "duration"));
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->Value.Value, 10.031);
    auto* stereo = dynamic_cast<oAmfBool*>(Find(entries, "stereo"));
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(stereo->GetValueText(), u"True");
    auto* keyframes = dynamic_cast<oAmfObject*>(Find(entries, "keyframes"));
    ASSERT_NE(keyframes, nullptr);
    auto* positions = dynamic_cast<oAmfArray*>(Find(keyframes->Items, "filepositions"));
    auto* times = dynamic_cast<oAmfArray*>(Find(keyframes->Items, "times"));
    ASSERT_TRUE(positions && times);
    ASSERT_EQ(positions->Items.Count(), 10u);
    EXPECT_EQ(ValueAt<oAmfNumber>(positions->Items, 1).Value.Value, 1069);
    // Position 10 is the last keyframe, matching the ten file positions; ValueAt throws if the
    // item there is not a number.
    EXPECT_EQ(ValueAt<oAmfNumber>(times->Items, 10).Value.Value, 9);
    // The checks above sample a few values; comparing all bytes also covers the entries not looked
    // at, their order and their markers.
    EXPECT_EQ(Encode(*amf), payload.data);
}

TEST_F(RealPayloadTest, TextData) {
    const Bytes payload = ReadPayload("textdata.amf");
    ASSERT_FALSE(payload.data.empty());
    // Without a failure flag a koException from reading goes unreported here, so the count that
    // follows is what shows that the payload was decoded.
    auto amf = Decode(payload);
    ASSERT_EQ(amf->DataList.Count(), 2u);
    EXPECT_EQ(ValueAt<oAmfString>(amf->DataList, 1).Value.Value, "onTextData");
    auto* type = dynamic_cast<oAmfString*>(Find(ValueAt<oAmfMixed>(amf->DataList, 2).Items, "type"));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->Value.Value, "Text");
    EXPECT_EQ(Encode(*amf), payload.data);
}

}  // namespace
}  // namespace zavrin::test
