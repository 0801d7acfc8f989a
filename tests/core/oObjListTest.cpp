#include <gtest/gtest.h>

#include "core/CoreTestUtil.h"
#include "core/oObjList.h"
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

class ObjListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Counted::ResetCounts();
        ResetGraphSupport();
    }
    void TearDown() override { ResetGraphSupport(); }
};

TEST_F(ObjListTest, IndexErrorsComeBeforeAnyChange) {
    oRef<ObjList> list = New<ObjList>();
    Counted* x = Create<Counted>();
    EXPECT_EQ(list->TypeId(), 1);
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_EQ(list->GetText(), "[List] 0 item(s)");
    EXPECT_EQ(list->IndexOf(x), 0u);
    EXPECT_EQ(ErrorOf([&] { list->Item(1); }), "Error 1039");
    EXPECT_EQ(ErrorOf([&] { list->Insert(2, x); }), "Error 1041");
    EXPECT_EQ(x->RefCount, 0);
    list->Insert(1, x);
    Counted* y = Create<Counted>();
    list->Add(y);
    EXPECT_EQ(list->GetText(), "[List] 2 item(s)");
    for (uint32_t bad : {0u, 3u}) {
        EXPECT_EQ(ErrorOf([&] { list->Delete(bad); }), "Error 1039");
        EXPECT_EQ(ErrorOf([&] { list->Extract(bad); }), "Error 1039");
        EXPECT_EQ(ErrorOf([&] { list->Insert(bad == 0 ? 0 : 4, x); }), "Error 1041");
    }
    EXPECT_EQ(list->Count(), 2u);
    EXPECT_EQ(x->RefCount, 1);
    EXPECT_EQ(y->RefCount, 1);
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(ObjListTest, OrderAndIdentity) {
    oRef<ObjList> list = New<ObjList>();
    Counted *a = Create<Counted>(), *b = Create<Counted>(), *c = Create<Counted>();
    list->Add(b);
    list->Insert(1, a);
    list->Insert(3, c);  // count + 1 appends
    list->Add(a);        // the same object twice: two references
    ASSERT_EQ(list->Count(), 4u);
    EXPECT_EQ(list->Item(1), a);
    EXPECT_EQ(list->Item(2), b);
    EXPECT_EQ(list->Item(3), c);
    EXPECT_EQ(list->Item(4), a);
    EXPECT_EQ(list->IndexOf(a), 1u);
    EXPECT_EQ(list->IndexOf(c), 3u);
    EXPECT_EQ(a->RefCount, 2);
}

TEST_F(ObjListTest, ReferenceRules) {
    // Created (0), added (1), deleted: destroyed.
    oRef<ObjList> first = New<ObjList>(), second = New<ObjList>();
    first->Add(Create<Counted>());
    first->Delete(1);
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(Counted::doneCalls, 1);

    // In two lists: survives the first deletion, destroyed by the second.
    Counted* shared = Create<Counted>();
    first->Add(shared);
    second->Add(shared);
    first->Delete(1);
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(shared->RefCount, 1);
    second->Delete(1);
    EXPECT_EQ(Counted::destroyed, 2);

    // Extract hands the object back alive with count 0; the caller's Release destroys it.
    first->Add(Create<Counted>());
    oBase* extracted = first->Extract(1);
    EXPECT_EQ(first->Count(), 0u);
    EXPECT_EQ(extracted->RefCount, 0);
    EXPECT_EQ(Counted::destroyed, 2);
    Release(extracted);
    EXPECT_EQ(Counted::destroyed, 3);

    // Clear keeps the items, Reset releases them.
    first->Add(Create<Counted>());
    first->Flags = 3;
    first->Clear();
    EXPECT_EQ(first->Flags, 0);
    EXPECT_EQ(first->Count(), 1u);
    first->Reset();
    EXPECT_EQ(first->Count(), 0u);
    EXPECT_EQ(Counted::destroyed, 4);
}

TEST_F(ObjListTest, DeleteWhereCompactsInOnePassKeepingOrder) {
    oRef<ObjList> list = New<ObjList>();
    std::vector<Counted*> items;
    for (int i = 0; i < 7; ++i) {
        items.push_back(Create<Counted>());
        list->Add(items.back());
    }
    oRef<Counted> keptAlive(items[3]);  // a reference taken first survives the removal
    uint32_t asked = 0;
    const uint32_t removed = list->DeleteWhere([&](oBase* item) {
        ++asked;
        return item == items[0] || item == items[3] || item == items[4] || item == items[6];
    });
    EXPECT_EQ(asked, 7u);
    EXPECT_EQ(removed, 4u);
    ASSERT_EQ(list->Count(), 3u);
    EXPECT_EQ(list->Item(1), items[1]);
    EXPECT_EQ(list->Item(2), items[2]);
    EXPECT_EQ(list->Item(3), items[5]);
    EXPECT_EQ(Counted::destroyed, 3);
    EXPECT_EQ(items[3]->RefCount, 1);

    // A predicate that fails leaves the list as it was and releases nothing.
    const std::string error = ErrorOf([&] {
        list->DeleteWhere([&](oBase* item) {
            if (item == items[5]) throw Exception("boom");
            return true;
        });
    });
    EXPECT_EQ(error, "boom");
    ASSERT_EQ(list->Count(), 3u);
    EXPECT_EQ(list->Item(1), items[1]);
    EXPECT_EQ(list->Item(3), items[5]);
    EXPECT_EQ(Counted::destroyed, 3);
    EXPECT_EQ(oRef<ObjList>(New<ObjList>())->DeleteWhere([](oBase*) { return true; }), 0u);
}

TEST_F(ObjListTest, CopySharesTheItems) {
    ObjList* source = Create<ObjList>();
    oRef<ObjList> destination = New<ObjList>();
    destination->Add(Create<Counted>());  // released by the copy
    Counted* items[3];
    for (auto*& item : items) source->Add(item = Create<Counted>());
    source->Flags = 0x0800;
    source->AddMessage("m", 1);
    source->CopyTo(*destination);
    EXPECT_EQ(Counted::destroyed, 1);
    ASSERT_EQ(destination->Count(), 3u);
    for (uint32_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(destination->Item(i), items[i - 1]);
        EXPECT_EQ(items[i - 1]->RefCount, 2);
    }
    // The destination's Reset after the base copy drops flags and messages again.
    EXPECT_EQ(destination->Flags, 0);
    EXPECT_FALSE(destination->Messages());

    source->CopyTo(*source);  // onto itself: nothing changes
    EXPECT_EQ(source->Count(), 3u);
    EXPECT_EQ(items[0]->RefCount, 2);

    Release(source);  // the items live on in the destination
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(items[0]->RefCount, 1);
    destination->Reset();
    EXPECT_EQ(Counted::destroyed, 4);
}

TEST_F(ObjListTest, DestroyingAListReleasesEveryItem) {
    ObjList* list = Create<ObjList>();
    Counted* kept = Create<Counted>();
    kept->AddRef();  // someone else holds it too
    list->Add(Create<Counted>());
    list->Add(kept);
    Release(list);
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(kept->RefCount, 1);
    Release(kept);
    EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(ObjListTest, NativeForm) {
    oRef<ObjList> list = New<ObjList>();
    koStream empty;
    list->SaveToStream(empty);
    EXPECT_EQ(HexOf(BytesOf(empty)), "00 00 00 00 00 00 00 00");

    Counted *a = Create<Counted>(), *b = Create<Counted>();
    list->Add(a);
    list->Add(b);
    koStream s;
    list->SaveToStream(s);
    const uint32_t idA = ObjectIdentity(a), idB = ObjectIdentity(b);
    EXPECT_EQ(HexOf(BytesOf(s)), HexOf(Bytes::Hex("00 00 00 00 02 00 00 00").U32LE(idA).U32LE(idB).data));

    // A reader resolves the identities to the objects it created for them; an identity it
    // cannot resolve is skipped, since a list never holds none.
    AddIdentity(idA, a);
    AddIdentity(idB, b);
    oRef<ObjList> loaded = New<ObjList>();
    Counted* old = Create<Counted>();
    loaded->Add(old);
    auto in = StreamOf(Bytes::Hex("00 00 00 00 03 00 00 00").U32LE(idB).U32LE(0xDEAD).U32LE(idA));
    loaded->LoadFromStream(*in);
    EXPECT_EQ(Counted::destroyed, 1);  // the old item was released
    ASSERT_EQ(loaded->Count(), 2u);
    EXPECT_EQ(loaded->Item(1), b);
    EXPECT_EQ(loaded->Item(2), a);
    EXPECT_EQ(a->RefCount, 2);

    // A count that is negative means no items; short data keeps the items added so far.
    in = StreamOf(Bytes::Hex("00 00 00 00 FF FF FF FF"));
    loaded->LoadFromStream(*in);
    EXPECT_EQ(loaded->Count(), 0u);
    in = StreamOf(Bytes::Hex("00 00 00 00 FF FF FF 7F").U32LE(idA));  // claims 2^31 - 1 items
    EXPECT_EQ(ErrorOf([&] { loaded->LoadFromStream(*in); }), "Error 1009");
    ASSERT_EQ(loaded->Count(), 1u);
    EXPECT_EQ(loaded->Item(1), a);
}

}  // namespace
}  // namespace zavrin
