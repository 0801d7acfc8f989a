#include <gtest/gtest.h>

#include <stdexcept>

#include "core/CoreTestUtil.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/oObjList.h"
#include "core/oUI8.h"
#include "support/ByteBuilder.h"
#include "support/ExpectError.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::BytesOf;
using test::Counted;
using test::ErrorOf;
using test::HexOf;
using test::StreamOf;

class oBaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Counted::ResetCounts();
        ResetGraphSupport();
    }
    void TearDown() override { ResetGraphSupport(); }
};

// Fails in the chosen phase of construction; counts how often Done ran.
class Failing : public oBase {
  public:
    static inline bool failInit = false, failClear = false, failDone = false;
    static inline int doneCalls = 0;
    void Init() override {
        if (failInit) throw std::runtime_error("init");
    }
    void Clear() override {
        oBase::Clear();
        if (failClear) throw std::runtime_error("clear");
    }
    void Done() override {
        ++doneCalls;
        if (failDone) throw std::runtime_error("done");
    }
};

TEST_F(oBaseTest, ReferenceCounting) {
    Counted* once = Create<Counted>();
    ASSERT_TRUE(once);
    EXPECT_EQ(once->RefCount, 0);
    Release(once);  // never given away: 0 becomes -1 and it is destroyed
    EXPECT_EQ(Counted::doneCalls, 1);
    EXPECT_EQ(Counted::destroyed, 1);

    Release(nullptr);

    Counted* shared = Create<Counted>();
    shared->AddRef();
    shared->AddRef();
    Release(shared);
    EXPECT_EQ(Counted::destroyed, 1);
    shared->DropRef();  // hands the object back without destroying it
    EXPECT_EQ(shared->RefCount, 0);
    EXPECT_EQ(Counted::destroyed, 1);
    Release(shared);
    EXPECT_EQ(Counted::doneCalls, 2);
    EXPECT_EQ(Counted::destroyed, 2);

    {
        oRef<Counted> held = New<Counted>();
        EXPECT_EQ(held->RefCount, 1);
        oRef<Counted> copy = held;
        EXPECT_EQ(held->RefCount, 2);
        oRef<Counted> moved = std::move(copy);
        EXPECT_EQ(held->RefCount, 2);
    }
    EXPECT_EQ(Counted::doneCalls, 3);
    EXPECT_EQ(Counted::destroyed, 3);
}

TEST_F(oBaseTest, FailedConstructionRunsDoneAndYieldsNothing) {
    const struct {
        bool init, clear, done;
    } cases[] = {{true, false, false}, {false, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        Failing::failInit = c.init, Failing::failClear = c.clear, Failing::failDone = c.done;
        Failing::doneCalls = 0;
        EXPECT_EQ(Create<Failing>(), nullptr);
        EXPECT_EQ(Failing::doneCalls, 1);
    }
    Failing::failInit = Failing::failClear = false;
    Failing::failDone = true;
    Failing* object = Create<Failing>();
    ASSERT_TRUE(object);
    Release(object);  // Done raises; destruction swallows it
    Failing::failDone = false;
    Failing::failInit = true;
    EXPECT_EQ(ErrorOf([] { New<Failing>(); }), "Out of memory");  // New turns "none" into an error
    Failing::failInit = false;
}

TEST_F(oBaseTest, FlagsAndDefaults) {
    oRef<oBase> o = New<oBase>();
    EXPECT_EQ(o->TypeId(), 0);
    EXPECT_EQ(o->GetText(), "Base0");
    o->SetUnassigned(true);
    EXPECT_EQ(o->GetText(), "Base8192");
    o->SetFlags(0x0801);
    EXPECT_TRUE(o->TestFlags(0x2801));
    EXPECT_FALSE(o->TestFlags(0x2802));  // every bit of the mask must be set
    o->ClearFlags(0x0800);
    o->SetUnassigned(false);
    EXPECT_EQ(o->Flags, 0x0001);
    EXPECT_EQ(o->PropertyCount(), 0);
    EXPECT_EQ(o->PropertyAt(1), nullptr);
    EXPECT_EQ(o->PropertyName(1), "?");
    EXPECT_EQ(o->GetPropertyText(1), nullptr);
}

TEST_F(oBaseTest, ClearKeepsExtraDataAndMessagesResetDropsThem) {
    oRef<oBase> o = New<oBase>();
    o->Flags = 5;
    o->MakeExtraData();
    o->AddMessage("m", 1);
    o->Clear();
    EXPECT_EQ(o->Flags, 0);
    EXPECT_TRUE(o->ExtraData());
    EXPECT_TRUE(o->Messages());
    o->Flags = 5;
    o->Reset();
    EXPECT_EQ(o->Flags, 0);
    EXPECT_FALSE(o->ExtraData());
    EXPECT_FALSE(o->Messages());
}

TEST_F(oBaseTest, ExtraDataBlock) {
    koExtraData block;
    EXPECT_EQ(block.Length(), 0);
    EXPECT_EQ(block.Position(), 1);
    block.SetLength(3);
    block.data = {1, 2, 3};
    block.SetPosition(4);
    EXPECT_EQ(ErrorOf([&] { block.SetPosition(5); }), "Error 1003");
    EXPECT_EQ(ErrorOf([&] { block.SetPosition(0); }), "Error 1003");
    block.SetLength(2);  // keeps the first bytes and the position
    EXPECT_EQ(block.data, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(block.Position(), 4);
    block.Clear();
    EXPECT_EQ(block.Length(), 0);
}

// The base record as written, and the object it loads back into.
struct RecordCase {
    const char* name;
    uint16_t flags;
    std::vector<uint8_t> extra;  // empty with hasExtra: a block of length 0
    bool hasExtra;
    std::vector<ObjectMessage> messages;
    const char* hex;
};

const RecordCase kRecords[] = {
    {"fresh", 0, {}, false, {}, "00 00 00 00"},
    {"flags, Written never stored", 0x6001, {}, false, {}, "01 20 00 00"},
    {"empty extra data", 0, {}, true, {}, "00 00 00 00"},
    {"extra data", 0x0800, {0x41, 0x42}, true, {}, "00 08 ED 02 00 41 42 00"},
    {"messages",
     0,
     {},
     false,
     {{"hi", 0xFF000003}, {"", 7}},
     "00 00 00 ED 02 00 00 00 68 69 00 03 00 00 FF 00 07 00 00 00"},
};

TEST_F(oBaseTest, NativeRecordRoundTrips) {
    for (const auto& c : kRecords) {
        SCOPED_TRACE(c.name);
        oRef<oBase> o = New<oBase>();
        o->Flags = c.flags;
        if (c.hasExtra) {
            o->MakeExtraData();
            o->ExtraData()->data = c.extra;
        }
        for (const auto& m : c.messages) o->AddMessage(m.text, m.code);
        koStream s;
        o->SaveToStream(s);
        EXPECT_EQ(HexOf(BytesOf(s)), c.hex);

        oRef<oBase> back = New<oBase>();
        s.SetPosition(1);
        back->LoadFromStream(s);
        EXPECT_EQ(s.Remaining(), 0u);
        EXPECT_EQ(back->Flags, c.flags & ~Written);
        EXPECT_EQ(back->ExtraData() != nullptr, !c.extra.empty());  // a block of length 0 is not stored
        if (back->ExtraData()) {
            EXPECT_EQ(back->ExtraData()->data, c.extra);
            EXPECT_EQ(back->ExtraData()->Position(), 1);
        }
        EXPECT_EQ(back->Messages() != nullptr, !c.messages.empty());
        if (back->Messages()) {
            ASSERT_EQ(back->Messages()->size(), c.messages.size());
            for (size_t i = 0; i < c.messages.size(); ++i) {
                EXPECT_EQ((*back->Messages())[i].text, c.messages[i].text);
                EXPECT_EQ((*back->Messages())[i].code, c.messages[i].code);
            }
        }
    }
}

TEST_F(oBaseTest, LoadingTheRecord) {
    oRef<oBase> o = New<oBase>();
    // Any marker other than 0xED means none: an existing block and list are dropped.
    o->MakeExtraData();
    o->AddMessage("old", 1);
    auto s = StreamOf(Bytes::Hex("00 60 01 01"));
    o->LoadFromStream(*s);
    EXPECT_EQ(o->Flags, 0x6000);  // as stored
    EXPECT_FALSE(o->ExtraData());
    EXPECT_FALSE(o->Messages());

    // Loaded messages are appended to an existing list; a count that is 0 or below adds none.
    o->AddMessage("old", 1);
    s = StreamOf(Bytes::Hex("00 00 00 ED 01 00 00 00 6E 00 02 00 00 00"));
    o->LoadFromStream(*s);
    ASSERT_EQ(o->Messages()->size(), 2u);
    EXPECT_EQ((*o->Messages())[1].text, "n");
    s = StreamOf(Bytes::Hex("00 00 00 ED FF FF FF FF"));
    o->LoadFromStream(*s);
    EXPECT_EQ(o->Messages()->size(), 2u);

    // Short data passes the stream's error on; a huge count allocates nothing up front.
    s = StreamOf(Bytes::Hex("00 00 ED 10 00 41"));
    EXPECT_EQ(ErrorOf([&] { o->LoadFromStream(*s); }), "Error 1009");
    s = StreamOf(Bytes::Hex("00 00 00 ED FF FF FF 7F 41 00 01 00 00 00"));
    EXPECT_EQ(ErrorOf([&] { o->LoadFromStream(*s); }), "Error 1009");
    EXPECT_EQ(o->Messages()->size(), 3u);  // partly loaded

    // Either one is dropped while the other stays.
    s = StreamOf(Bytes::Hex("00 00 ED 01 00 41 00"));
    o->LoadFromStream(*s);
    ASSERT_TRUE(o->ExtraData());
    EXPECT_EQ(o->ExtraData()->data, (std::vector<uint8_t>{0x41}));
    EXPECT_FALSE(o->Messages());
}

// The extra data and messages live outside the object: every way an object ends or drops them
// gives its entry back, and a byte-sized value next to the base fields stays apart from them.
TEST_F(oBaseTest, SideBlocksLeaveWithTheirObjects) {
    const size_t before = oBase::SideCount();
    {
        oRef<oUI8> released = New<oUI8>();
        released->AddMessage("m", 1);
        oUI8 member;  // destroyed without Done, like a member of an object that failed to build
        member.MakeExtraData();
        oRef<oUI8> done = New<oUI8>(), reset = New<oUI8>(), dropped = New<oUI8>();
        done->AddMessage("d", 2);
        reset->MakeExtraData();
        dropped->MakeExtraData();
        dropped->AddMessage("x", 3);
        EXPECT_EQ(oBase::SideCount(), before + 5);

        done->Done();
        reset->Reset();
        dropped->DropExtraData();
        EXPECT_TRUE(dropped->Messages());
        dropped->DropMessages();
        EXPECT_FALSE(done->Messages());
        EXPECT_FALSE(reset->ExtraData());
        EXPECT_FALSE(dropped->Messages());
        EXPECT_EQ(oBase::SideCount(), before + 2);

        released->Value = 0xFF;
        EXPECT_EQ(released->Messages()->size(), 1u);
        released->Value = 0;
        ASSERT_TRUE(released->Messages());
        EXPECT_EQ((*released->Messages())[0].text, "m");
        released->AddMessage("n", 4);
        EXPECT_EQ(released->Value, 0);
        EXPECT_EQ(member.ExtraData()->Length(), 0);
        EXPECT_FALSE(member.Messages());
    }
    EXPECT_EQ(oBase::SideCount(), before);
}

TEST_F(oBaseTest, CopyTo) {
    oRef<oBase> source = New<oBase>(), destination = New<oBase>();
    source->Flags = 0x2001;
    source->MakeExtraData();
    source->ExtraData()->data = {9, 8};
    source->ExtraData()->position = 3;
    source->AddMessage("a", 1);
    destination->AddMessage("old", 2);
    source->CopyTo(*destination);
    EXPECT_EQ(destination->Flags, 0x2001);
    EXPECT_EQ(destination->ExtraData()->data, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(destination->ExtraData()->Position(), 1);
    ASSERT_EQ(destination->Messages()->size(), 1u);  // replaced, not appended
    EXPECT_EQ((*destination->Messages())[0].text, "a");
    EXPECT_NE(destination->ExtraData(), source->ExtraData());

    // From an object without extra data and messages: the destination ends without them.
    oRef<oBase> bare = New<oBase>();
    bare->CopyTo(*destination);
    EXPECT_EQ(destination->Flags, 0);
    EXPECT_FALSE(destination->ExtraData());
    EXPECT_FALSE(destination->Messages());
}

TEST_F(oBaseTest, WriteObjectWritesEachObjectOnceAfterWhatItRefersTo) {
    oRef<ObjList> list = New<ObjList>();
    oUI8* item = Create<oUI8>();
    item->Value = 7;
    list->Add(item);
    list->Add(item);  // twice in the list, written once
    koStream s;
    WriteObject(list.get(), s);
    WriteObject(list.get(), s);
    EXPECT_TRUE(list->TestFlags(Written));
    EXPECT_TRUE(item->TestFlags(Written));
    EXPECT_EQ(WrittenObjectCount(), 2u);

    const uint32_t itemId = ObjectIdentity(item), listId = ObjectIdentity(list.get());
    EXPECT_NE(itemId, listId);
    const auto expected = Bytes::Hex("02 00")  // the item first: UI8 type id
                              .U32LE(itemId)
                              .Append(Bytes::Hex("00 00 00 00 07"))
                              .Append(Bytes::Hex("01 00"))  // then the list
                              .U32LE(listId)
                              .Append(Bytes::Hex("00 00 00 00 02 00 00 00"))
                              .U32LE(itemId)
                              .U32LE(itemId);
    EXPECT_EQ(HexOf(BytesOf(s)), HexOf(expected.data));
}

TEST_F(oBaseTest, ResolveIdentityFindsExactlyTheStoredIdentities) {
    EXPECT_EQ(ResolveIdentity(1), nullptr);  // empty map
    oBase a, b, c, d;
    // Added out of order; compared unsigned, so 0x80000000 sorts above 9.
    AddIdentity(0x80000000u, &c);
    AddIdentity(5, &a);
    AddIdentity(0xFFFFFFFFu, &d);
    AddIdentity(9, &b);
    const struct {
        uint32_t identity;
        oBase* object;
    } cases[] = {
        {5, &a},      {9, &b},      {0x80000000u, &c}, {0xFFFFFFFFu, &d},     {0, nullptr},
        {4, nullptr}, {6, nullptr}, {10, nullptr},     {0x7FFFFFFF, nullptr}, {0xFFFFFFFEu, nullptr}};
    for (const auto& k : cases) EXPECT_EQ(ResolveIdentity(k.identity), k.object) << k.identity;
}

}  // namespace
}  // namespace zavrin
