// Script payloads kept as bytes: a tag read without making its values writes, reports and keeps
// exactly what a tag that decodes them into values does, and gives the same values when asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FlvTestSupport.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNumber.h"
#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "flv/oFlvAmfTag.h"
#include "support/ScratchDir.h"

using namespace zavrin;
using namespace zavrin::test;
namespace fs = std::filesystem;

namespace {

class ScriptPayloadTest : public FlvTest {};

Bytes ScriptTag(const Bytes& payload) {
    return Bytes().FlvTag(18, 0, payload);
}

// Objects nested depth deep, each the one member (empty name) of the one outside it.
Bytes NestedObjects(int depth) {
    Bytes b;
    for (int i = 1; i < depth; ++i) b.U8(3).AmfName("");
    b.U8(3).AmfEnd();
    for (int i = 1; i < depth; ++i) b.AmfEnd();
    return b;
}

// Strict arrays nested depth deep, each holding the next.
Bytes NestedArrays(int depth) {
    Bytes b;
    for (int i = 1; i < depth; ++i) b.U8(10).U32BE(1);
    return b.U8(10).U32BE(0);
}

// A value of every type that reads, some inside containers.
Bytes EveryType() {
    Bytes b;
    b.AmfNumber(-0.0).AmfBool(2).AmfString("").AmfString("text");
    b.U8(3).AmfName("a").U8(5).AmfName("b").U8(6).AmfEnd();             // object: null, undefined
    b.U8(7).U16BE(0xFFFE);                                              // type 7
    b.U8(10).U32BE(2).AmfNumber(1.5).U8(11).F64BE(1e12).U16BE(0xFFC4);  // strict array with a date
    b.U8(12).U32BE(4).Raw("long").U8(13);                               // long string, unsupported
    b.U8(15).U32BE(5).Raw("<a/>!");                                     // XML
    b.U8(16).AmfName("Point").AmfName("x").AmfNumber(3.0).AmfEnd();     // typed object
    b.U8(8).U32BE(1).AmfName("k").AmfString("v").AmfEnd();              // mixed array
    return b;
}

struct PayloadCase {
    const char* name;
    Bytes payload;
    bool reads;  // whether the values read, or the tag is kept raw
};

std::vector<PayloadCase> Cases() {
    const Bytes metaData = Bytes()
                               .AmfString("onMetaData")
                               .U8(8)
                               .U32BE(2)
                               .AmfName("duration")
                               .AmfNumber(5.0)
                               .AmfName("width")
                               .AmfNumber(320.0)
                               .AmfEnd();
    Bytes cut = metaData;
    cut.data.resize(cut.size() - 6);
    Bytes noEnd = metaData;
    noEnd.data.resize(noEnd.size() - 3);
    return {
        {"metadata", metaData, true},
        {"one null", Bytes().U8(5), true},
        {"every type", EveryType(), true},
        {"several values", Bytes().AmfString("onCuePoint").U8(3).AmfName("t").AmfNumber(1).AmfEnd().U8(5),
         true},
        {"mixed count too high",
         Bytes().AmfString("onMetaData").U8(8).U32BE(7).AmfName("a").AmfNumber(1).AmfEnd(), true},
        {"mixed count of 0 xFFFFFFFF", Bytes().U8(8).U32BE(0xFFFFFFFF).AmfEnd(), true},
        {"mixed counts wrong inside containers",
         Bytes()
             .U8(10)
             .U32BE(2)
             .U8(8)
             .U32BE(0)
             .AmfName("a")
             .U8(8)
             .U32BE(9)
             .AmfName("b")
             .AmfNumber(2)
             .AmfEnd()
             .AmfEnd()
             .U8(3)
             .AmfName("m")
             .U8(8)
             .U32BE(1)
             .AmfName("x")
             .U8(5)
             .AmfEnd()
             .AmfEnd(),
         true},
        {"objects 1000 deep", NestedObjects(1000), true},
        {"arrays 1000 deep", NestedArrays(1000), true},
        {"objects 1001 deep", NestedObjects(1001), false},
        {"arrays 1001 deep", NestedArrays(1001), false},
        {"cut in a number", cut, false},
        {"no end sequence", noEnd, false},
        {"end sequence of two bytes", Bytes().U8(3).U8(0).U8(0), false},
        {"unknown marker 4", Bytes().AmfNumber(1).U8(4), false},
        {"unknown marker 17 in an array", Bytes().U8(10).U32BE(2).U8(5).U8(17), false},
        {"object end as a value", Bytes().U8(9), false},
        {"name past the end", Bytes().U8(3).U16BE(40).Raw("ab"), false},
        {"name without a marker", Bytes().U8(3).AmfName("ab"), false},
        {"array count beyond the data", Bytes().U8(10).U32BE(0x7FFFFFFF).U8(5).U8(5), false},
        {"string past the end", Bytes().U8(2).U16BE(9).Raw("abc"), false},
        {"XML length past the end", Bytes().U8(15).U32BE(0xFFFFFFF0).Raw("<a/>"), false},
        {"long string past the end", Bytes().U8(12).U32BE(5).Raw("four"), false},
        {"mixed count cut", Bytes().U8(8).U16BE(0), false},
    };
}

struct Outcome {
    std::vector<std::string> messages;
    bool raw;
    std::vector<uint8_t> written;
    std::vector<uint8_t> native;
    uint32_t values;
    uint64_t charged;
};

// Reads the tag under a budget of its own; with made, the tag's values are made first, so that
// the payload is read into values as every payload once was.
Outcome Read(const Bytes& payload, bool made, oRef<oFlvAmfTag>* keep = nullptr,
             uint64_t budgetBytes = 1u << 30) {
    StatErr::ResetForTests();
    auto tag = New<oFlvAmfTag>();
    if (made) tag->Amf();
    Outcome o;
    {
        DecodeBudget budget(budgetBytes);
        DecodeContext context{StatErr::Instance(), &budget};
        auto stream = StreamOf(ScriptTag(payload));
        tag->ReadFlv(*stream, context);
        o.charged = budget.Used();
    }
    for (const auto& entry : StatErr::Instance().Log())
        if (entry.code >> 24) o.messages.push_back(entry.text);
    o.raw = tag->TestFlags(RawPayload);
    koStream out;
    tag->WriteFlv(out);
    o.written = BytesOf(out);
    koStream native;
    tag->SaveToStream(native);
    o.native = BytesOf(native);
    o.values = tag->Amf().DataList.Count();
    if (keep) *keep = tag;
    return o;
}

}  // namespace

// Every payload, read as bytes and read into values, gives the same written tag, native record,
// messages, raw keeping, budget charge and values.
TEST_F(ScriptPayloadTest, KeptBytesBehaveAsDecodedValues) {
    for (const PayloadCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome decoded = Read(c.payload, true);
        const Outcome kept = Read(c.payload, false);
        EXPECT_EQ(kept.raw, !c.reads);
        EXPECT_EQ(kept.raw, decoded.raw);
        EXPECT_EQ(kept.messages, decoded.messages);
        EXPECT_EQ(kept.written, decoded.written);
        // The native records name the objects they refer to, which differ between two graphs.
        EXPECT_EQ(kept.native.size(), decoded.native.size());
        EXPECT_EQ(kept.values, decoded.values);
        EXPECT_EQ(kept.charged, decoded.charged);
        if (c.reads) {
            EXPECT_TRUE(kept.messages.empty());
            EXPECT_GT(kept.charged, 0u);
        }
    }
}

// A payload that reads is written back byte for byte but for the mixed-array counts, which come
// from the members present; one kept raw is written back as it came.
TEST_F(ScriptPayloadTest, WrittenBytesAreTheInputWithMixedCountsSet) {
    for (const PayloadCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome kept = Read(c.payload, false);
        const std::vector<uint8_t> in = ScriptTag(c.payload).data;
        ASSERT_EQ(kept.written.size(), in.size());
        const bool recounted =
            std::string(c.name).find("mixed count") == 0 || std::string(c.name).find("mixed counts") == 0;
        EXPECT_EQ(kept.written == in, !(c.reads && recounted));
    }
    const Outcome fixed = Read(Bytes().U8(8).U32BE(0xFFFFFFFF).AmfEnd(), false);
    EXPECT_EQ(HexOf(fixed.written), "12 00 00 08 00 00 00 00 00 00 00 08 00 00 00 00 00 00 09");
}

// Values are made only when asked for, once, and are then the tag's: a change to them is what
// the tag writes.
TEST_F(ScriptPayloadTest, ValuesAreMadeOnFirstUseAndThenWritten) {
    const Bytes payload =
        Bytes().AmfString("onMetaData").U8(8).U32BE(5).AmfName("duration").AmfNumber(5.0).AmfEnd();
    auto tag = New<oFlvAmfTag>();
    const size_t before = oFlvAmfTag::MadeValuesCount();
    auto stream = StreamOf(ScriptTag(payload));
    tag->ReadFlv(*stream);
    EXPECT_EQ(oFlvAmfTag::MadeValuesCount(), before);
    EXPECT_EQ(tag->PeekValue(1).marker, 2);
    EXPECT_EQ(tag->PeekValue(1).text, "onMetaData");
    EXPECT_EQ(tag->PeekValue(2).marker, 8);
    EXPECT_EQ(tag->PeekValue(3).marker, -1);
    EXPECT_EQ(tag->GetDataSize(), payload.size());
    EXPECT_EQ(oFlvAmfTag::MadeValuesCount(), before);

    oBase* property = tag->PropertyAt(7);
    EXPECT_EQ(oFlvAmfTag::MadeValuesCount(), before + 1);
    EXPECT_EQ(property, &tag->Amf());
    ASSERT_EQ(tag->Amf().DataList.Count(), 2u);
    auto& mixed = dynamic_cast<oAmfMixed&>(*tag->Amf().DataList.Item(2));
    ASSERT_EQ(mixed.Items.Count(), 1u);
    EXPECT_EQ(dynamic_cast<oAmfNumber&>(*mixed.Items.Item(1)).Value.Value, 5.0);
    EXPECT_EQ(tag->PeekValue(1).text, "onMetaData");
    EXPECT_EQ(tag->PeekValue(2).marker, 8);

    dynamic_cast<oAmfNumber&>(*mixed.Items.Item(1)).Value.Value = 6.0;
    const Bytes six =
        Bytes().AmfString("onMetaData").U8(8).U32BE(1).AmfName("duration").AmfNumber(6.0).AmfEnd();
    EXPECT_EQ(Written(*tag), ScriptTag(six).data);
    tag = oRef<oFlvAmfTag>();
    EXPECT_EQ(oFlvAmfTag::MadeValuesCount(), before);
}

// Copies and resets make the values and act on them as on any tag's.
TEST_F(ScriptPayloadTest, CopiesAndResetsActOnTheValues) {
    const Bytes payload = Bytes().AmfString("onCuePoint").U8(8).U32BE(0).AmfName("n").AmfNumber(2.0).AmfEnd();
    auto tag = New<oFlvAmfTag>();
    auto stream = StreamOf(ScriptTag(payload));
    tag->ReadFlv(*stream);
    auto copy = New<oFlvAmfTag>();
    tag->CopyTo(*copy);
    ASSERT_EQ(copy->Amf().DataList.Count(), 2u);
    EXPECT_EQ(copy->Amf().DataList.Item(2), tag->Amf().DataList.Item(2));  // shared, as copies share
    EXPECT_EQ(Written(*copy), Written(*tag));

    tag->Reset();
    EXPECT_EQ(tag->Amf().DataList.Count(), 0u);
    EXPECT_EQ(tag->GetDataSize(), 0u);
}

// Reading into a tag that holds values appends to them, as reading values always did.
TEST_F(ScriptPayloadTest, ReadingIntoHeldValuesAppends) {
    auto tag = New<oFlvAmfTag>();
    for (int i = 0; i < 2; ++i) {
        auto stream = StreamOf(Bytes().AmfNumber(i));
        DecodeContext context = DefaultDecodeContext();
        tag->LoadData(*stream, context);
    }
    EXPECT_EQ(tag->Amf().DataList.Count(), 2u);
    EXPECT_EQ(HexOf(Written(*tag)).substr(0, 8), "12 00 00");
    EXPECT_EQ(tag->GetDataSize(), 18u);
}

// Over the decoding budget, a payload kept as bytes fails as one read into values: nothing kept,
// nothing charged, the same messages; the next that fits reads.
TEST_F(ScriptPayloadTest, PayloadOverTheBudgetFailsAsDecodedValuesDo) {
    Bytes nulls;
    for (int i = 0; i < 50; ++i) nulls.U8(10).U32BE(1).U8(5);
    const uint64_t limit = 20 * (AmfValueCost(10) + AmfValueCost(5));
    const Outcome decoded = Read(nulls, true, nullptr, limit);
    const Outcome kept = Read(nulls, false, nullptr, limit);
    EXPECT_TRUE(kept.raw);
    EXPECT_EQ(kept.messages, (std::vector<std::string>{"Error importing Amf.", "Error parsing tag data."}));
    EXPECT_EQ(kept.messages, decoded.messages);
    EXPECT_EQ(kept.charged, 0u);
    EXPECT_EQ(decoded.charged, 0u);
    EXPECT_EQ(kept.values, 0u);
    EXPECT_EQ(kept.written, decoded.written);
    EXPECT_EQ(kept.native.size(), decoded.native.size());
}

// The checks on bytes alone: what reads, what it charges, and the canonical copy.
TEST_F(ScriptPayloadTest, CheckAndCopyOnBytes) {
    struct Row {
        const char* name;
        Bytes payload;
        AmfCheck check;
        bool canonical;
    };
    const Row rows[] = {
        {"nothing", Bytes(), AmfCheck::Reads, true},
        {"null", Bytes().U8(5), AmfCheck::Reads, true},
        {"right count", Bytes().U8(8).U32BE(1).AmfName("a").U8(5).AmfEnd(), AmfCheck::Reads, true},
        {"wrong count", Bytes().U8(8).U32BE(3).AmfName("a").U8(5).AmfEnd(), AmfCheck::Reads, false},
        {"cut", Bytes().U8(0).U8(1), AmfCheck::Fails, false},
        {"too deep", NestedObjects(1001), AmfCheck::Fails, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DecodeBudget budget(1u << 20);
        DecodeContext context{StatErr::Instance(), &budget};
        bool canonical = false;
        EXPECT_EQ(CheckAmfPayload(r.payload.data.data(), static_cast<uint32_t>(r.payload.size()), canonical, context),
                  r.check);
        if (r.check != AmfCheck::Reads) {
            EXPECT_EQ(budget.Used(), 0u);  // a failure gives back what it took
            continue;
        }
        EXPECT_EQ(canonical, r.canonical);
        koStream out;
        out.WriteByte(0xEE);  // the copy goes where the stream stands
        CopyAmfPayload(r.payload.data.data(), static_cast<uint32_t>(r.payload.size()), out);
        std::vector<uint8_t> got = BytesOf(out);
        ASSERT_EQ(got.size(), r.payload.size() + 1);
        EXPECT_EQ(got[0], 0xEE);
        got.erase(got.begin());
        EXPECT_EQ(got == r.payload.data, r.canonical);
    }
    DecodeBudget small(AmfValueCost(5));
    DecodeContext context{StatErr::Instance(), &small};
    bool canonical = false;
    const Bytes two = Bytes().U8(5).U8(5);
    EXPECT_EQ(CheckAmfPayload(two.data.data(), 2, canonical, context), AmfCheck::OverBudget);
    EXPECT_EQ(small.Used(), 0u);
}

// From a mapped file: a payload that writes back as its bytes stays a view of the file, and the
// writer copies it from there; one whose mixed count is set again is written from its copy.
TEST_F(ScriptPayloadTest, MappedPayloadsAreViewsWhenTheyWriteThemselves) {
    ScratchDir scratch;
    const fs::path dir = scratch.Dir();
    const Bytes same = Bytes().AmfString("onCuePoint").U8(8).U32BE(1).AmfName("t").AmfNumber(1).AmfEnd();
    const Bytes recount = Bytes().AmfString("onCuePoint").U8(8).U32BE(4).AmfName("t").AmfNumber(1).AmfEnd();
    Bytes file = FlvStart(0x08);
    AddTag(file, 18, 0, same);
    AddTag(file, 18, 10, recount);
    AddTag(file, 18, 20, Bytes().U8(5));
    const std::string in = (dir / "in.flv").string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data.data()), static_cast<std::streamsize>(file.size()));
    SetBatchMode(true);
    {
        auto flv = New<oFlv>();
        flv->LoadFromFile(in);
        ASSERT_EQ(flv->Tags.Count(), 3u);
        auto* first = dynamic_cast<oFlvAmfTag*>(flv->Tags.Item(1));
        auto* second = dynamic_cast<oFlvAmfTag*>(flv->Tags.Item(2));
        auto* third = dynamic_cast<oFlvAmfTag*>(flv->Tags.Item(3));
        ASSERT_TRUE(first && second && third);
        EXPECT_NE(first->UnchangedSource(), nullptr);
        EXPECT_EQ(second->UnchangedSource(), nullptr);
        EXPECT_NE(third->UnchangedSource(), nullptr);
        flv->SaveToFile((dir / "out.flv").string(), true);
        Bytes expected = FlvStart(0x00);  // script data is not announced in the header
        AddTag(expected, 18, 0, same);
        AddTag(expected, 18, 10,
               Bytes().AmfString("onCuePoint").U8(8).U32BE(1).AmfName("t").AmfNumber(1).AmfEnd());
        AddTag(expected, 18, 20, Bytes().U8(5));
        std::ifstream saved((dir / "out.flv").string(), std::ios::binary);
        EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(saved), {}) == expected.data);
        // Once made, the values are what is written: the tag is no longer the file's bytes.
        EXPECT_EQ(first->Amf().DataList.Count(), 2u);
        EXPECT_EQ(first->UnchangedSource(), nullptr);
        EXPECT_EQ(Written(*first), Bytes().FlvTag(18, 0, same).data);
    }
}
