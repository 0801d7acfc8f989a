// The value-object family: type ids, texts, native forms, Clear/Reset/CopyTo, made through the
// registry as a graph reader would make them.
#include <gtest/gtest.h>

#include <functional>

#include "core/Platform.h"
#include "core/koStream.h"
#include "core/oFP32.h"
#include "core/oFP64.h"
#include "core/oFixed16.h"
#include "core/oLogical.h"
#include "core/oRGB.h"
#include "core/oRGBA.h"
#include "core/oSI16.h"
#include "core/oSI32.h"
#include "core/oStreamData.h"
#include "core/oStringZ.h"
#include "core/oUI16.h"
#include "core/oUI32.h"
#include "core/oUI8.h"
#include "core/sFactory.h"
#include "support/ByteBuilder.h"
#include "support/ExpectError.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::BytesOf;
using test::ErrorOf;
using test::HexOf;
using test::StreamOf;

// Runs value objects through a table of cases: each row's object is made by type id, filled, then
// compared as text and as saved bytes. The typed setters are wrapped to take the common base, so
// one loop can drive unrelated classes. The remaining tests build objects directly to pin rules
// one table row cannot show, such as the locale separator, inner zeros and records read back to
// back. Stream positions count from 1, so a stream just written must be set to 1 before it is
// read.
template <class T>
std::function<void(oBase&)> Set(std::function<void(T&)> set) {
    // The reference form of dynamic_cast throws std::bad_cast if the registry made another class
    // for this id, so a wrong registration fails the test instead of writing into the wrong
    // object.
    return [set](oBase& o) { set(dynamic_cast<T&>(o)); };
}

struct ValueCase {
    const char* name;
    uint16_t id;
    std::function<void(oBase&)> set;
    const char* text;
    const char* native;   // after the 4-byte base record
    // Kept apart from the reset text because StreamData differs: Clear leaves its 3 bytes in
    // place, while Reset empties it.
    const char* cleared;  // text after Clear
    const char* reset;    // text after Reset
};

// Multi-byte numbers are little-endian, but FP64 stores its high 32-bit half first: 0.1 is
// 3FB99999 9999999A, giving 99 99 B9 3F and then 9A 99 99 99. Fixed16 counts 256ths, so 384 is
// 1.50, and 65535 is 255.996, which rounds to 256.00.
const ValueCase kValues[] = {
    {"UI8", 2, Set<oUI8>([](oUI8& o) { o.Value = 7; }), "7", "07", "0", "0"},
    {"UI16", 4, Set<oUI16>([](oUI16& o) { o.Value = 0xBEEF; }), "48879", "EF BE", "0", "0"},
    {"UI32", 5, Set<oUI32>([](oUI32& o) { o.Value = 4294967295u; }), "4294967295", "FF FF FF FF", "0", "0"},
    {"Fixed16", 6, Set<oFixed16>([](oFixed16& o) { o.Value = 384; }), "1.50", "80 01", "0.00", "0.00"},
    {"Fixed16 max", 6, Set<oFixed16>([](oFixed16& o) { o.Value = 65535; }), "256.00", "FF FF", "0.00", "0.00"},
    {"Logical", 7, Set<oLogical>([](oLogical& o) { o.Value = true; }), "True", "FF", "False", "False"},
    {"StreamData", 8, Set<oStreamData>([](oStreamData& o) { o.Stream.WriteBlock("\x01\x02\x03", 3); }),
     "[3 Byte(s) Data]", "03 00 00 00 01 02 03", "[3 Byte(s) Data]", "[0 Byte(s) Data]"},
    {"UI32Hex", 9, Set<oUI32Hex>([](oUI32Hex& o) { o.Value = 13; }), "0x0000000D", "0D 00 00 00", "0x00000000",
     "0x00000000"},
    {"RGB", 0x0A,
     Set<oRGB>([](oRGB& o) {
         // Blue is left alone, so the last 00 comes from the default.
         o.Red = 255;
         o.Green = 128;
     }),
     "#FF8000", "FF 80 00", "#000000", "#000000"},
    {"RGBA", 0x0B,
     Set<oRGBA>([](oRGBA& o) {
         o.Red = 1, o.Green = 2, o.Blue = 0xAB;
         o.Alpha = 4;
     }),
     "#0102AB Alpha:04", "01 02 AB 04", "#000000 Alpha:FF", "#000000 Alpha:FF"},
    {"StringZ", 0x0C, Set<oStringZ>([](oStringZ& o) { o.Value = "abc"; }), "abc", "61 62 63 00", "", ""},
    {"FP32", 0x0F, Set<oFP32>([](oFP32& o) { o.Value = 0.1f; }), "0.100000001490116", "CD CC CC 3D", "0", "0"},
    {"FP64", 0x10, Set<oFP64>([](oFP64& o) { o.Value = 0.1; }), "0.1", "99 99 B9 3F 9A 99 99 99", "0", "0"},
    {"SI16", 0x11, Set<oSI16>([](oSI16& o) { o.Value = -2; }), "-2", "FE FF", "0", "0"},
    {"SI32", 0x12, Set<oSI32>([](oSI32& o) { o.Value = -1; }), "-1", "FF FF FF FF", "0", "0"},
};

oRef<oBase> Make(uint16_t id) {
    const TypeInfo* type = sFactory().Find(id);
    if (!type) throw Exception("type not registered");
    return oRef<oBase>(type->create());
}

TEST(ValueObjects, TextNativeFormAndCopies) {
    for (const auto& c : kValues) {
        SCOPED_TRACE(c.name);
        oRef<oBase> o = Make(c.id);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->TypeId(), c.id);
        EXPECT_EQ(o->PropertyCount(), 0);
        EXPECT_EQ(o->GetText(), c.reset);  // a new object holds the default
        c.set(*o);
        EXPECT_EQ(o->GetText(), c.text);

        koStream s;
        // Saved before SetUnassigned below, while the expected base record is still four zero
        // bytes.
        o->SaveToStream(s);
        EXPECT_EQ(HexOf(BytesOf(s)), std::string("00 00 00 00 ") + c.native);

        oRef<oBase> loaded = Make(c.id);
        s.SetPosition(1);
        loaded->LoadFromStream(s);
        // Loading must consume exactly what saving wrote, or the next object in a stream would
        // start at the wrong byte.
        EXPECT_EQ(s.Remaining(), 0u);
        EXPECT_EQ(loaded->GetText(), c.text);

        oRef<oBase> copy = Make(c.id);
        o->SetUnassigned(true);  // the base part is copied too
        o->CopyTo(*copy);
        EXPECT_EQ(copy->GetText(), c.text);
        EXPECT_EQ(copy->Flags, Unassigned);

        o->Clear();
        EXPECT_EQ(o->Flags, 0);
        EXPECT_EQ(o->GetText(), c.cleared);
        copy->Reset();  // Clear through the table, then the base's reset
        EXPECT_EQ(copy->GetText(), c.reset);
    }
}

TEST(ValueObjects, TruncatedNativeFormRaises) {
    for (const auto& c : kValues) {
        SCOPED_TRACE(c.name);
        auto bytes = Bytes::Hex(std::string("00 00 00 00 ") + c.native);
        // One byte short is enough for every row: UI8 keeps its base record but has no value,
        // StringZ loses its terminator, and StreamData announces 3 bytes but has 2.
        bytes.data.pop_back();
        auto s = StreamOf(bytes);
        EXPECT_EQ(ErrorOf([&] { Make(c.id)->LoadFromStream(*s); }), "Error 1009");
    }
}

TEST(ValueObjects, TextsUseTheLocaleDecimalSeparator) {
    FormatSettings comma;
    comma.DecimalSeparator = ",";
    FormatSettings::SetCurrent(comma);
    oRef<oFixed16> fixed = New<oFixed16>();
    fixed->Value = 384;
    oRef<oFP64> number = New<oFP64>();
    number->Value = -12.5;
    EXPECT_EQ(fixed->GetText(), "1,50");
    EXPECT_EQ(number->GetText(), "-12,5");
    // The current settings are shared, so the defaults go back for later tests that expect a
    // point.
    FormatSettings::SetCurrent(FormatSettings{});
}

TEST(ValueObjects, LogicalLoadsAnyNonZeroByteAsTrue) {
    oRef<oLogical> o = New<oLogical>();
    auto in = StreamOf(Bytes::Hex("00 00 00 00 01"));
    o->LoadFromStream(*in);
    EXPECT_TRUE(o->Value);
    koStream out;
    // The loaded byte is not kept: 01 goes in and FF comes out.
    o->SaveToStream(out);
    EXPECT_EQ(HexOf(BytesOf(out)), "00 00 00 00 FF");
}

TEST(ValueObjects, StringWithAnInnerZeroComesBackCutAndTheStreamStaysInStep) {
    oRef<oStringZ> text = New<oStringZ>();
    // The explicit length keeps all five characters; from the bare literal the string would end at
    // "ab".
    text->Value = std::string("ab\0cd", 5);
    oRef<oUI8> next = New<oUI8>();
    next->Value = 42;
    koStream s;
    text->SaveToStream(s);
    next->SaveToStream(s);
    s.SetPosition(1);
    oRef<oStringZ> text2 = New<oStringZ>();
    oRef<oUI8> next2 = New<oUI8>();
    text2->LoadFromStream(s);
    next2->LoadFromStream(s);
    EXPECT_EQ(text2->Value, "ab");
    // Holds only if nothing after the inner zero is left in the stream; otherwise this record
    // would start at "cd".
    EXPECT_EQ(next2->Value, 42);
}

TEST(ValueObjects, BareValuesOfTagHeaderFields) {
    oRef<oUI8> byte = New<oUI8>();
    oRef<oUI32Hex> word = New<oUI32Hex>();  // shares UI32's operations
    byte->Value = 7;
    word->Value = 0x01020304;
    koStream s;
    byte->WriteValue(s);
    word->WriteValue(s);
    // No base records here: one byte for the first value and four for the second.
    EXPECT_EQ(HexOf(BytesOf(s)), "07 04 03 02 01");
    s.SetPosition(1);
    // Zeroed so that the checks below can pass only with values read back from the stream.
    byte->Value = 0;
    word->Value = 0;
    byte->ReadValue(s);
    word->ReadValue(s);
    EXPECT_EQ(byte->Value, 7);
    EXPECT_EQ(word->Value, 0x01020304u);
    EXPECT_EQ(ErrorOf([&] { word->ReadValue(s); }), "Error 1009");
}

TEST(ValueObjects, StreamDataHoldsExactlyTheLoadedBytes) {
    oRef<oStreamData> data = New<oStreamData>();
    data->Stream.WriteBlock("12345678", 8);
    // Loading over more bytes leaves exactly the loaded ones; a size of 0 leaves it empty.
    auto in = StreamOf(Bytes::Hex("00 00 00 00 02 00 00 00 AA BB 00 00 00 00 00 00 00 00"));
    // The input holds two records: size 2 with AA BB, then size 0.
    data->LoadFromStream(*in);
    EXPECT_EQ(HexOf(BytesOf(data->Stream)), "AA BB");
    data->LoadFromStream(*in);
    EXPECT_EQ(data->Size(), 0u);

    // A size larger than the input: what is there is taken, nothing is reserved beyond it.
    in = StreamOf(Bytes::Hex("00 00 00 00 FF FF FF 7F 01 02"));
    EXPECT_EQ(ErrorOf([&] { data->LoadFromStream(*in); }), "Error 1009");
    EXPECT_EQ(HexOf(BytesOf(data->Stream)), "01 02");
    EXPECT_LE(data->Stream.Capacity(), 2u);

    // Copying and saving leave the positions at the end.
    oRef<oStreamData> copy = New<oStreamData>();
    // Longer than the source, so leftover x bytes would show if the copy only overwrote the start.
    copy->Stream.WriteBlock("xxxxxxxx", 8);
    data->CopyTo(*copy);
    EXPECT_EQ(HexOf(BytesOf(copy->Stream)), "01 02");
    // One past the last of 2 bytes, counting from 1.
    EXPECT_EQ(copy->Stream.Position(), 3u);
    EXPECT_EQ(data->Stream.Position(), 3u);
    koStream out;
    copy->SaveToStream(out);
    EXPECT_EQ(copy->Stream.Position(), 3u);
}

}  // namespace
}  // namespace zavrin
