// Long texts: 16-bit lengths are written cut, the 32-bit XML length never is, and the value in
// memory always keeps its whole text.
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfString.h"
#include "amf/oAmfXml.h"

namespace zavrin::test {
namespace {

using LongTextTest = AmfTest;

const std::string kLong = [] {
    std::string s(65536, 'a');
    s.back() = 'z';  // the byte that must not be written
    return s;
}();

TEST_F(LongTextTest, StringOverLimitIsWrittenCut) {
    auto value = New<oAmfString>();
    value->Value.Value = kLong;
    const auto bytes = EncodeValue(*value, false);
    const auto expected = Bytes().U8(2).U16BE(0xFFFF).Raw(kLong.substr(0, 65535));
    EXPECT_EQ(bytes, expected.data);
    EXPECT_EQ(value->Value.Value, kLong);
}

TEST_F(LongTextTest, StringAtLimitRoundTrips) {
    const auto payload = Bytes().AmfString(std::string(65535, 'q'));
    auto amf = Decode(payload);
    EXPECT_EQ(ValueAt<oAmfString>(amf->DataList, 1).Value.Value.size(), 65535u);
    EXPECT_EQ(Encode(*amf), payload.data);
}

TEST_F(LongTextTest, XmlIsNeverCut) {
    auto value = New<oAmfXml>();
    value->Value.Value = kLong;
    const auto payload = Bytes().U8(15).U32BE(65536).Raw(kLong);
    EXPECT_EQ(EncodeValue(*value, false), payload.data);
    auto amf = Decode(payload);
    EXPECT_EQ(ValueAt<oAmfXml>(amf->DataList, 1).Value.Value, kLong);
}

TEST_F(LongTextTest, ClassNameOverLimitIsWrittenCut) {
    auto value = New<oAmfCustom>();
    value->ClassName.Value = kLong;
    const auto expected = Bytes().U8(16).U16BE(0xFFFF).Raw(kLong.substr(0, 65535)).AmfEnd();
    EXPECT_EQ(EncodeValue(*value, false), expected.data);
    EXPECT_EQ(value->ClassName.Value, kLong);
}

// A length the data cannot hold fails without taking memory for it; the text stays empty.
TEST_F(LongTextTest, CutTextsFailAndStayEmpty) {
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"string", Bytes().U8(2).U16BE(10).Raw("abc")},
        {"xml", Bytes().U8(15).U32BE(0xFFFFFFFF).Raw("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatErr::ResetForTests();
        bool failed = false;
        auto amf = Decode(c.payload, &failed);
        EXPECT_TRUE(failed);
        ASSERT_EQ(amf->DataList.Count(), 1u);
        auto* text = dynamic_cast<oStringZ*>(AmfItem(amf->DataList, 1).PropertyAt(3));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->Value, "");
        EXPECT_EQ(LogLines(), std::vector<std::string>{"Error importing Amf.|02000001"});
    }
}

}  // namespace
}  // namespace zavrin::test
