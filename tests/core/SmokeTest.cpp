/*
 * Checks that the type registry is filled and that a saved oUI8 ends with its value.
 */
#include <gtest/gtest.h>

#include "core/koStream.h"
#include "core/oObjList.h"
#include "core/oUI8.h"
#include "core/sFactory.h"

using namespace zavrin;

TEST(Smoke, RegistryHoldsTheCoreTypes) { EXPECT_GE(sFactory().Count(), 16u); }

TEST(Smoke, UI8SavesItsBaseRecordAndValue) {
    auto v = New<oUI8>();
    v->Value = 7;
    koStream s;
    v->SaveToStream(s);
    ASSERT_EQ(s.Size(), 5u);
    // Positions count from 1, so this is the last of the five bytes.
    EXPECT_EQ(s.ByteAt(5), 7);
}
