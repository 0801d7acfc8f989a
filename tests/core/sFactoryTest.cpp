/*
 * Checks a registry that maps 16-bit ids to type descriptions: its order, lookup and growth, and
 * what a duplicate id does. The tests before the last fill local registries with made-up
 * descriptions, apart from the shared one that sFactory() gives and the last test reads. A
 * duplicate is tried in two ways: in a child process that really exits, and in this process with a
 * hook that throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/Platform.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "support/ExpectError.h"

namespace zavrin {
namespace {

const TypeInfo kA{"A", nullptr}, kB{"B", nullptr}, kC{"C", nullptr};

std::vector<uint16_t> Ids(const TypeRegistry& registry) {
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i < registry.Count(); ++i) ids.push_back(registry.EntryAt(i).id);
    return ids;
}

TEST(TypeRegistry, KeepsEntriesSortedByUnsignedId) {
    TypeRegistry registry;
    registry.RegisterType(9, &kA);
    EXPECT_EQ(registry.Capacity(), 256u);  // the first registration makes room for 256
    registry.RegisterType(2, &kB);
    registry.RegisterType(5, &kC);  // between 2 and 9
    registry.RegisterType(0xFFFF, &kA);
    registry.RegisterType(0x8000, &kA);
    registry.RegisterType(0, &kA);
    // Read as signed 16-bit numbers, 0x8000 and 0xFFFF would be negative and come before 0.
    EXPECT_EQ(Ids(registry), (std::vector<uint16_t>{0, 2, 5, 9, 0x8000, 0xFFFF}));
    EXPECT_EQ(registry.Find(5), &kC);
    EXPECT_EQ(registry.Find(3), nullptr);
    // These 250 ids miss the six already there, so the count reaches exactly 256 and the capacity
    // still holds. Id 350 is then entry 257 and takes the capacity to 512.
    for (uint16_t id = 100; id < 350; ++id) registry.RegisterType(id, &kA);
    EXPECT_EQ(registry.Count(), 256u);
    EXPECT_EQ(registry.Capacity(), 256u);
    registry.RegisterType(350, &kA);
    EXPECT_EQ(registry.Capacity(), 257u + 255u);
}

TEST(TypeRegistryDeathTest, ADuplicateIdEndsTheProcess) {
    EXPECT_EXIT(
        {
            TypeRegistry registry;
            registry.RegisterType(2, &kA);
            registry.RegisterType(9, &kB);
            registry.RegisterType(2, &kC);
        },
        ::testing::ExitedWithCode(4), "^Duplicate object ID\\. Terminating\\.\n$");
    // Registering the whole system twice is harmless: the second call does nothing.
    EXPECT_EXIT(
        {
            RegisterAllTypes();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TypeRegistry, FatalMessagesCanBeInterceptedByAHook) {
    // Throwing leaves RegisterType before the process can end. The hook is not tied to this
    // registry, so it is cleared at the end, or later tests in the same process would run with it.
    SetFatalHook([](const std::string& text) { throw std::runtime_error(text); });
    TypeRegistry registry;
    registry.RegisterType(7, &kA);
    EXPECT_EQ(test::ErrorOf([&] { registry.RegisterType(7, &kA); }), "Duplicate object ID. Terminating.");
    SetFatalHook(nullptr);
}

TEST(TypeRegistry, TheSystemRegistersTheCoreTypes) {
    const struct {
        uint16_t id;
        const char* name;
    } core[] = {{0, "Base"},    {1, "ObjList"}, {2, "UI8"},     {4, "UI16"},
                {5, "UI32"},    {6, "Fixed16"}, {7, "Logical"}, {8, "StreamData"},
                {9, "UI32Hex"}, {0x0A, "RGB"},  {0x0B, "RGBA"}, {0x0C, "StringZ"},
                {0x0F, "FP32"}, {0x10, "FP64"}, {0x11, "SI16"}, {0x12, "SI32"}};
    for (const auto& c : core) {
        const TypeInfo* type = sFactory().Find(c.id);
        ASSERT_TRUE(type) << c.name;
        EXPECT_STREQ(type->name, c.name);
        // Closes the circle: the object made through the description must report the id that led
        // to it.
        oRef<oBase> object(type->create());
        ASSERT_TRUE(object);
        EXPECT_EQ(object->TypeId(), c.id);
    }
    for (uint16_t unassigned : {3, 0x0D, 0x0E}) EXPECT_EQ(sFactory().Find(unassigned), nullptr);
    const auto ids = Ids(sFactory());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace zavrin
