/*
 * Tests the reading of single named values, the limit on nested containers and the count of what
 * is readable before a failure. ReadNamedValue looks ahead over the name to the marker, creates
 * the value, lists it and only then reads its body, so the place of a failure decides whether the
 * list has grown. The nesting tests build payloads of a chosen depth and send them through the
 * full Decode and Encode. ReadableAmfPrefix works on raw bytes and reports only counts.
 */
#include <gtest/gtest.h>

#include "amf/AmfTestSupport.h"
#include "amf/oAmfNumber.h"
#include "amf/uAmfData.h"

namespace zavrin::test {
namespace {

using LookAheadTest = AmfTest;

// All three cases fail before a marker is known: the name is complete but nothing follows, the
// length says 9 with two bytes left, or only one byte of the length exists. No value can be
// created, so the list stays empty.
TEST_F(LookAheadTest, NamedLookAheadReturnsToTheNameAlsoOnFailure) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"markerMissing", Bytes().AmfName("abc")},
        {"nameBeyondEnd", Bytes().U16BE(9).Raw("ab")},
        {"lengthCut", Bytes().U8(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra byte in front puts the name at position 2, so going back to the name can be
        // told apart from going back to the start of the stream.
        auto stream = StreamOf(Bytes().U8(7).Append(c.bytes));
        stream->SetPosition(2);
        auto list = New<ObjList>();
        DecodeContext context = DefaultDecodeContext();
        EXPECT_THROW(ReadNamedValue(*stream, *list, context), Exception);
        EXPECT_EQ(stream->Position(), 2u);
        EXPECT_EQ(list->Count(), 0u);
    }
}

TEST_F(LookAheadTest, ValueIsListedBeforeItsBodyIsRead) {
    // The bytes are 00 01 6E for the name, marker 00 and a single byte of the eight-byte number.
    // The marker is known, so the value is created and listed with its name before the body fails.
    auto stream = StreamOf(Bytes().AmfName("n").U8(0).U8(0x3F));
    auto list = New<ObjList>();
    DecodeContext context = DefaultDecodeContext();
    EXPECT_THROW(ReadNamedValue(*stream, *list, context), Exception);
    ASSERT_EQ(list->Count(), 1u);
    EXPECT_EQ(ValueAt<oAmfNumber>(*list, 1).Name.Value, "n");
    // The list is the only holder left; the reference used during the failed read has been given
    // back.
    EXPECT_EQ(list->Item(1)->RefCount, 1);
}

// Nesting: one container per level, `depth` levels, each holding the next. Cut after the
// openers when `closed` is false.
enum class Kind { Object, Mixed, Array, Custom };

// Two closed object levels give 03, then 00 01 6F 03, then 00 00 09 twice. The outermost container
// has no name because top-level values have none.
Bytes Nested(Kind kind, int depth, bool closed) {
    Bytes b;
    for (int level = 1; level <= depth; ++level) {
        const bool inner = level == depth;
        switch (kind) {
            case Kind::Object:
                if (level > 1) b.AmfName("o");
                b.U8(3);
                break;
            case Kind::Mixed:
                if (level > 1) b.AmfName("m");
                b.U8(8).U32BE(inner && closed ? 0 : 1);
                // A closed innermost level announces no members, the others one each. When cut,
                // the innermost also announces one that never comes.
                break;
            case Kind::Custom:
                if (level > 1) b.AmfName("c");
                b.U8(16).AmfName("K");
                break;
            case Kind::Array:
                // Array elements carry no names, so only the marker and the count are written, at
                // each level.
                b.U8(10).U32BE(inner && closed ? 0 : 1);
                break;
        }
    }
    // Arrays end by their count alone; the other kinds need one end sequence per level.
    if (closed && kind != Kind::Array)
        for (int level = 1; level <= depth; ++level) b.AmfEnd();
    return b;
}

using NestingTest = AmfTest;

TEST_F(NestingTest, ThousandLevelsReadAndWriteBack) {
    for (Kind kind : {Kind::Object, Kind::Mixed, Kind::Array, Kind::Custom}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Bytes payload = Nested(kind, kMaxAmfNesting, true);
        bool failed = true;
        auto amf = Decode(payload, &failed);
        EXPECT_FALSE(failed);
        // Compared as a plain truth value, so a mismatch does not print the whole payloads.
        EXPECT_TRUE(Encode(*amf) == payload.data);
    }
}

// One level too many comes fully closed, so nothing but the depth can make it fail. The far deeper
// payload is cut after its openers. In both cases only the outermost container is in the top-level
// list, and the error is logged once, not once per level.
TEST_F(NestingTest, DeeperFailsLikeAnyReadFailure) {
    for (Kind kind : {Kind::Object, Kind::Mixed, Kind::Array, Kind::Custom}) {
        for (int depth : {kMaxAmfNesting + 1, 100000}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + "/" + std::to_string(depth));
            StatErr::ResetForTests();
            bool failed = false;
            auto amf = Decode(Nested(kind, depth, depth <= kMaxAmfNesting + 1), &failed);
            EXPECT_TRUE(failed);
            EXPECT_EQ(amf->DataList.Count(), 1u);
            EXPECT_EQ(LogLines(), std::vector<std::string>{"Error importing Amf.|02000001"});
        }
    }
    // The failures left no nesting behind: a full-depth payload still reads.
    bool failed = true;
    Decode(Nested(Kind::Object, kMaxAmfNesting, true), &failed);
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zavrin::test

namespace zavrin::test {
namespace {

// How much of a payload reads whole: the top-level values before the one that fails, and the
// members before the failure of a top-level object, mixed array or typed object (never those of
// containers nested deeper).
TEST(ReadablePrefix, CountsTheValuesAndTopLevelMembersBeforeTheFailure) {
    // Members count only for the top-level container that fails. In the deep case "a" reads and
    // "k" breaks inside, giving 1; the inner "x" is ignored. When a whole container precedes the
    // failing one, it adds 1 to the values and its own members are not reported, so the result is
    // 1 and 0. A payload that reads whole has no failing container and therefore 0 members.
    const struct {
        const char* name;
        Bytes payload;
        uint32_t values, members;
    } cases[] = {
        {"reads whole", Bytes().AmfString("e").U8(8).U32BE(1).AmfName("a").AmfNumber(1).AmfEnd(), 2, 0},
        {"empty", Bytes(), 0, 0},
        {"a scalar fails", Bytes().AmfString("e").U8(0).U16BE(1), 1, 0},
        {"an unknown top-level marker", Bytes().AmfString("e").U8(4), 1, 0},
        {"the third member of a mixed array",
         Bytes().U8(8).U32BE(3).AmfName("a").AmfNumber(1).AmfName("b").U8(5).AmfName("c").U8(14), 0, 2},
        {"no end sequence", Bytes().U8(3).AmfName("a").U8(5).AmfName("b").U8(6), 0, 2},
        {"a member's name cut", Bytes().U8(3).AmfName("a").U8(5).U16BE(9).Raw("ab"), 0, 1},
        {"deep inside the second member",
         Bytes().U8(8).U32BE(0).AmfName("a").U8(5).AmfName("k").U8(3).AmfName("x").U8(5).AmfName("y").U8(17),
         0, 1},
        {"a typed object", Bytes().U8(16).AmfName("C").AmfName("a").U8(5).AmfName("b").U8(12).U32BE(9), 0, 1},
        {"an element of a strict array has no members", Bytes().U8(10).U32BE(3).U8(5).U8(5).U8(4), 0, 0},
        {"after a container that read", Bytes().U8(3).AmfName("a").U8(5).AmfEnd().U8(3).AmfName("b").U8(4), 1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AmfReadable readable =
            ReadableAmfPrefix(c.payload.data.data(), static_cast<uint32_t>(c.payload.size()));
        EXPECT_EQ(readable.values, c.values);
        EXPECT_EQ(readable.members, c.members);
    }
}

}  // namespace
}  // namespace zavrin::test
