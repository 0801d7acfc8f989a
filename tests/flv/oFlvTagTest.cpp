#include <gtest/gtest.h>

#include "FlvTestSupport.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"
#include "support/ExpectError.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

// Tags whose payload decoding goes wrong on purpose, to reach the recovery paths.
class PartialTag : public oFlvTag {
  public:
    void LoadData(koStream& stream, DecodeContext&) override { stream.ReadU16BE(); }  // leaves the rest unread
};
class FailingTag : public oFlvTag {
  public:
    uint8_t first = 0;
    void LoadData(koStream& stream, DecodeContext&) override {
        first = stream.ReadByte();
        throw Exception("bad payload");
    }
};

class FlvTagTest : public FlvTest {};

}  // namespace

TEST_F(FlvTagTest, HeaderFieldsReadAndWriteBackUnchanged) {
    const struct {
        const char* bytes;
        uint8_t type;
        uint32_t dataSize, timeStamp, reserved;
    } cases[] = {
        {"09 000005 0003E8 00 000000 1122334455", 9, 5, 1000, 0},
        // bytes 7..10 are kept whole; byte 7 is also the timestamp's upper byte
        {"07 000002 000000 01 020304 AABB", 7, 2, 0x01000000, 0x04030201},
        {"07 000001 FFFFFF 00 000000 01", 7, 1, 0xFFFFFF, 0},
        {"08 000002 000005 01 000000 2E00", 8, 2, 0x01000005, 1},
        {"12 000000 0A0B0C FF 000000", 18, 0, 0xFF0A0B0C, 0xFF},
    };
    for (const auto& c : cases) {
        const Bytes in = Bytes::Hex(c.bytes);
        oRef<oFlvTag> tag(CreateFlvTag(in.data[0]));
        auto stream = StreamOf(in);
        tag->ReadFlv(*stream);
        EXPECT_EQ(tag->TagType.Value, c.type) << c.bytes;
        EXPECT_EQ(tag->DataSize.Value, c.dataSize) << c.bytes;
        EXPECT_EQ(tag->TimeStamp.Value, c.timeStamp) << c.bytes;
        EXPECT_EQ(tag->Reserved.Value, c.reserved) << c.bytes;
        EXPECT_EQ(tag->FileOffset.Value, 11u) << c.bytes;
        EXPECT_EQ(stream->Remaining(), 0u) << c.bytes;
        EXPECT_FALSE(tag->TestFlags(RawPayload)) << c.bytes;
        EXPECT_EQ(Written(*tag), in.data) << c.bytes;
        EXPECT_EQ(tag->FlvSize(), in.size()) << c.bytes;
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FlvTagTest, TimeOver24BitsGoesIntoTheExtendedByte) {
    auto tag = New<oFlvTag>();
    tag->TagType.Value = 7;
    tag->TimeStamp.Value = 0x12345678;
    tag->Reserved.Value = 0xAABBCC99;  // byte 7 is replaced by the time, bytes 8..10 stay
    EXPECT_EQ(HexOf(Written(*tag)), "07 00 00 00 34 56 78 12 CC BB AA");
}

TEST_F(FlvTagTest, UntypedPayloadIsKeptAsRawBytesWithoutTheRawPayloadFlag) {
    oRef<oFlvTag> tag(CreateFlvTag(7));
    EXPECT_EQ(tag->TypeId(), 0x4002);
    EXPECT_TRUE(tag->RawData().TestFlags(Unassigned));
    auto stream = StreamOf(Bytes::Hex("07 000003 000000 00000000 010203"));
    tag->ReadFlv(*stream);
    EXPECT_EQ(HexOf(BytesOf(tag->RawData().Stream)), "01 02 03");
    EXPECT_FALSE(tag->RawData().TestFlags(Unassigned));
    EXPECT_FALSE(tag->TestFlags(RawPayload));
}

TEST_F(FlvTagTest, TruncatedPayloadIsDecodedFromWhatIsThere) {
    const Bytes in = Bytes::Hex("09 000064 000000 00000000").Append(Bytes::Hex("12").Fill(39, 0xAB));
    auto tag = New<oFlvVideoTag>();
    auto stream = StreamOf(in);
    tag->ReadFlv(*stream);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Tag data truncated. End of data encountered."});
    EXPECT_EQ(tag->DataSize.Value, 100u);
    EXPECT_EQ(stream->Remaining(), 0u);
    EXPECT_EQ(tag->VideoData.Size(), 39u);
    EXPECT_FALSE(tag->TestFlags(RawPayload));
    // Written with the length actually held.
    auto out = Written(*tag);
    EXPECT_EQ(HexOf({out.begin(), out.begin() + 4}), "09 00 00 28");
    EXPECT_EQ(out.size(), 51u);
}

TEST_F(FlvTagTest, UndecodablePayloadIsKeptRawAndWrittenBackExactly) {
    const Bytes in = Bytes::Hex("07 000004 000010 00000000 01020304");
    {
        auto tag = New<FailingTag>();
        auto stream = StreamOf(in);
        tag->ReadFlv(*stream);
        EXPECT_EQ(Messages().back(), "Error parsing tag data.");
        EXPECT_EQ(tag->first, 1);  // what the failed decoder stored stays
        EXPECT_TRUE(tag->TestFlags(RawPayload));
        EXPECT_EQ(stream->Remaining(), 0u);
        EXPECT_EQ(Written(*tag), in.data);
        EXPECT_EQ(tag->FlvSize(), 15u);
        ASSERT_TRUE(tag->Messages());
        EXPECT_EQ(tag->Messages()->back().code, 0xFF000006u);
    }
    {
        auto tag = New<PartialTag>();
        auto stream = StreamOf(in);
        tag->ReadFlv(*stream);
        EXPECT_EQ(Messages().back(), "Not all data in tag parsed.");
        EXPECT_TRUE(tag->TestFlags(RawPayload));
        EXPECT_EQ(HexOf(BytesOf(tag->RawData().Stream)), "01 02 03 04");
        EXPECT_EQ(Written(*tag), in.data);
    }
    // A typed tag whose payload was cut to nothing: both warnings, an empty raw payload.
    auto audio = New<oFlvAudioTag>();
    auto stream = StreamOf(Bytes::Hex("08 000005 000000 00000000"));
    audio->ReadFlv(*stream);
    const auto messages = Messages();
    const std::vector<std::string> tail(messages.end() - 2, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Tag data truncated. End of data encountered.",
                                              "Error parsing tag data."}));
    EXPECT_TRUE(audio->TestFlags(RawPayload));
    EXPECT_EQ(HexOf(Written(*audio)), "08 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(FlvTagTest, HeaderCutOffRaisesWithTheTagAttached) {
    auto tag = New<oFlvTag>();
    auto stream = StreamOf(Bytes::Hex("09 000005 0003E8 0000"));
    EXPECT_EQ(ErrorOf<koException>([&] { tag->ReadFlv(*stream); }),
              "Cannot import Tag Header. End of data encountered.");
    ASSERT_TRUE(tag->Messages());
    EXPECT_EQ(tag->Messages()->back().code, 0xFF000003u);
    EXPECT_TRUE(StatErr::Instance().Processes().empty());
}

// Offsets count from the file's start: a stream that is a window of a file beyond 4 GiB says where
// it starts, and the offsets keep all 64 bits, in the text and in the native form.
TEST_F(FlvTagTest, ProcessTextNamesTheTypeByteOffsetAndFileOffsetThePayload) {
    const struct {
        uint64_t streamOffset;
        const char* process;
        uint64_t fileOffset;
        const char* text;
    } cases[] = {
        {0, "Importing Tag at file offset 0x0000000D...", 24, "0x00000018"},
        {0xFFFFFFF0u, "Importing Tag at file offset 0xFFFFFFFD...", 0x100000008u, "0x100000008"},
        {0x123456789ABCull, "Importing Tag at file offset 0x123456789AC9...", 0x123456789AD4ull,
         "0x123456789AD4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process);
        StatErr::ResetForTests();
        // A tag at offset 13 of the stream whose payload is cut off, so its process stays in the log.
        const Bytes in = FlvStart().Append(Bytes::Hex("07 000009 000000 00000000 01"));
        auto stream = StreamOf(in);
        stream->SetPosition(14);
        auto tag = New<oFlvTag>();
        tag->ReadFlv(*stream, c.streamOffset);
        const auto& log = StatErr::Instance().Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].text, c.process);
        EXPECT_EQ(tag->FileOffset.Value, c.fileOffset);
        EXPECT_EQ(tag->FileOffset.GetText(), c.text);

        koStream native;
        tag->SaveToStream(native);
        native.SetPosition(1);
        auto back = New<oFlvTag>();
        back->LoadFromStream(native);
        EXPECT_EQ(back->FileOffset.Value, c.fileOffset);
        EXPECT_EQ(native.Remaining(), 0u);
    }
}

// What reading a tag records for the writer stays out of its native record: a tag read whole
// gives the record of the same tag built field by field.
TEST_F(FlvTagTest, NativeRecordOfAReadTagIsThatOfTheSameTagBuilt) {
    const Bytes in = Bytes::Hex("00000000 07 000002 000028 01000000 AA BB");
    auto stream = StreamOf(in);
    stream->SetPosition(5);
    auto read = New<oFlvTag>();
    read->ReadFlv(*stream);
    auto built = New<oFlvTag>();
    built->TagType.Value = 7;
    built->DataSize.Value = 2;
    built->TimeStamp.Value = 0x01000028;
    built->Reserved.Value = 1;
    built->FileOffset.Value = 15;
    built->RawData().Stream.WriteBlock("\xAA\xBB", 2);
    built->RawData().SetUnassigned(false);
    koStream a, b;
    read->SaveToStream(a);
    built->SaveToStream(b);
    EXPECT_EQ(HexOf(BytesOf(a)), HexOf(BytesOf(b)));
}

TEST_F(FlvTagTest, PayloadOverTheLengthFieldIsRefusedBeforeWriting) {
    auto tag = New<oFlvTag>();
    tag->TagType.Value = 7;
    std::vector<uint8_t> big(kMaxFlvPayload + 1, 0x5A);
    tag->RawData().Stream.WriteBlock(big.data(), static_cast<uint32_t>(big.size()));
    koStream out;
    EXPECT_THROW(tag->WriteFlv(out), Exception);
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_TRUE(StatErr::Instance().Processes().empty());

    tag->RawData().Stream.SetCapacity(kMaxFlvPayload);  // exactly at the limit: written
    tag->WriteFlv(out);
    EXPECT_EQ(out.Size(), 11u + kMaxFlvPayload);
    EXPECT_EQ(HexOf({out.Data() + 1, out.Data() + 4}), "FF FF FF");
}

TEST_F(FlvTagTest, TextsAndProperties) {
    auto tag = New<oFlvTag>();
    tag->TimeStamp.Value = 3723004;
    tag->EndTime = 3723010;
    EXPECT_EQ(tag->GetText(), "[FlvTag]  01:02:03:004");
    const struct {
        uint8_t type;
        const char* text;
    } types[] = {{8, "Audio"}, {9, "Video"}, {18, "AmfData"}, {7, "Unknown"}};
    for (const auto& t : types) {
        tag->TagType.Value = t.type;
        EXPECT_EQ(*tag->GetPropertyText(2), StringList{t.text});
    }
    EXPECT_EQ(*tag->GetPropertyText(4), StringList{"01:02:03:010"});
    for (int i : {1, 3, 5, 6}) EXPECT_EQ(tag->GetPropertyText(i), nullptr) << i;
    ASSERT_EQ(tag->PropertyCount(), 6);
    const char* names[] = {"FileOffset", "TagType", "DataSize", "TimeStamp", "Reserved", "RawData"};
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(tag->PropertyName(i), names[i - 1]);
        EXPECT_NE(tag->PropertyAt(i), nullptr);
    }
    EXPECT_EQ(tag->PropertyAt(7), nullptr);
}

TEST_F(FlvTagTest, CopyAndNativeFormCarryEveryField) {
    auto tag = New<FailingTag>();
    auto stream = StreamOf(Bytes::Hex("07 000002 000010 04 000000 0102"));
    tag->ReadFlv(*stream);
    tag->EndTime = 77;

    auto copy = New<oFlvTag>();
    tag->CopyTo(*copy);
    koStream a, b;
    tag->SaveToStream(a);
    copy->SaveToStream(b);
    EXPECT_EQ(BytesOf(a), BytesOf(b));
    EXPECT_TRUE(copy->TestFlags(RawPayload));

    auto loaded = New<oFlvTag>();
    a.SetPosition(1);
    loaded->LoadFromStream(a);
    EXPECT_EQ(a.Remaining(), 0u);
    EXPECT_EQ(loaded->TimeStamp.Value, 0x04000010u);
    EXPECT_EQ(loaded->EndTime, 77u);
    EXPECT_EQ(Written(*loaded), Written(*tag));
}

TEST_F(FlvTagTest, FlagsOnlyPayloadRoundTripsButNewTagsWriteNothing) {
    for (const char* hex : {"08 000001 000000 00000000 2E", "09 000001 000000 00000000 17"}) {
        const Bytes in = Bytes::Hex(hex);
        oRef<oFlvTag> tag(CreateFlvTag(in.data[0]));
        auto stream = StreamOf(in);
        tag->ReadFlv(*stream);
        EXPECT_FALSE(tag->TestFlags(RawPayload)) << hex;
        EXPECT_EQ(tag->GetDataSize(), 1u) << hex;
        EXPECT_EQ(tag->FlvSize(), 12u) << hex;
        EXPECT_EQ(Written(*tag), in.data) << hex;

        // A copy and the native form keep the byte too.
        oRef<oFlvTag> copy(CreateFlvTag(in.data[0]));
        tag->CopyTo(*copy);
        EXPECT_EQ(Written(*copy), in.data) << hex;
        koStream native;
        tag->SaveToStream(native);
        native.SetPosition(1);
        oRef<oFlvTag> loaded(CreateFlvTag(in.data[0]));
        loaded->LoadFromStream(native);
        EXPECT_EQ(Written(*loaded), in.data) << hex;

        // Reset makes it a tag without data again.
        tag->Reset();
        EXPECT_EQ(tag->GetDataSize(), 0u) << hex;

        // New tags and tags read with no payload write no payload.
        oRef<oFlvTag> fresh(CreateFlvTag(in.data[0]));
        EXPECT_EQ(fresh->GetDataSize(), 0u) << hex;
        EXPECT_EQ(Written(*fresh), (std::vector<uint8_t>{in.data[0], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << hex;
        Bytes empty = Bytes::Hex(hex);
        empty.data[3] = 0;
        empty.data.pop_back();
        auto emptyStream = StreamOf(empty);
        fresh->ReadFlv(*emptyStream);
        EXPECT_EQ(Written(*fresh), empty.data) << hex;
    }
    EXPECT_TRUE(Messages().empty());
}

// RawData is made only for tags that keep their payload as bytes. Those tags, and the others
// without it, give the same FLV bytes and native record as before, and so does the tag read back.
TEST_F(FlvTagTest, RawDataIsMadeOnlyWhereAPayloadIsKeptAsBytes) {
    const struct {
        const char* what;
        const char* bytes;
        bool failing, raw;
    } cases[] = {
        {"audio", "08 000003 000000 00000000 2E FF FB", false, false},
        {"video", "09 000003 000000 00000000 12 00 00", false, false},
        {"plain tag", "07 000003 000000 00000000 01 02 03", false, true},
        {"undecodable script data", "12 000002 000000 00000000 FF FF", false, true},
        {"payload a decoder refused", "07 000002 000000 00000000 AA BB", true, true},
        {"empty plain tag", "07 000000 000000 00000000", false, false},
    };
    const auto make = [](const char* bytes, bool failing) {
        return failing ? oRef<oFlvTag>(Create<FailingTag>())
                       : oRef<oFlvTag>(CreateFlvTag(Bytes::Hex(bytes).data[0]));
    };
    const size_t before = oFlvTag::RawDataCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes in = Bytes::Hex(c.bytes);
        auto tag = make(c.bytes, c.failing);
        auto stream = StreamOf(in);
        tag->ReadFlv(*stream);
        EXPECT_EQ(tag->RawDataIfMade() != nullptr, c.raw);
        EXPECT_EQ(Written(*tag), in.data);
        EXPECT_EQ(tag->FlvSize(), in.size());
        koStream record;
        tag->SaveToStream(record);
        EXPECT_EQ(oFlvTag::RawDataCount(), before + c.raw) << "writing made none";

        auto back = make(c.bytes, c.failing);
        record.SetPosition(1);
        back->LoadFromStream(record);
        EXPECT_EQ(record.Remaining(), 0u);
        EXPECT_EQ(back->RawDataIfMade() != nullptr, c.raw);
        EXPECT_EQ(Written(*back), in.data);
        koStream again;
        back->SaveToStream(again);
        EXPECT_EQ(HexOf(BytesOf(again)), HexOf(BytesOf(record)));
    }
    EXPECT_EQ(oFlvTag::RawDataCount(), before) << "every tag took its RawData with it";
}

// A tag that never made its RawData writes the record of an empty one, fresh or reset; such a
// record makes none, and where one was made it is emptied in place.
TEST_F(FlvTagTest, RecordOfATagWithoutRawDataIsThatOfAnEmptyOne) {
    const size_t before = oFlvTag::RawDataCount();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "fresh");
        auto without = New<oFlvAudioTag>();
        auto with = New<oFlvAudioTag>();
        with->RawData();
        if (reset) {
            without->Reset();
            with->Reset();
        }
        EXPECT_EQ(with->RawData().TestFlags(Unassigned), !reset);
        koStream a, b;
        without->SaveToStream(a);
        with->SaveToStream(b);
        EXPECT_EQ(HexOf(BytesOf(a)), HexOf(BytesOf(b)));
        EXPECT_EQ(without->RawDataIfMade(), nullptr);

        auto loaded = New<oFlvAudioTag>();
        a.SetPosition(1);
        loaded->LoadFromStream(a);
        EXPECT_EQ(loaded->RawDataIfMade(), nullptr);
        EXPECT_EQ(loaded->RawData().TestFlags(Unassigned), !reset);

        // Into a tag that has one with bytes: the same object, emptied.
        auto full = New<oFlvTag>();
        full->RawData().Stream.WriteBlock("\xAA", 1);
        const oStreamData* at = &full->RawData();
        b.SetPosition(1);
        full->LoadFromStream(b);
        EXPECT_EQ(full->RawDataIfMade(), at);
        EXPECT_EQ(at->Size(), 0u);
        EXPECT_EQ(at->TestFlags(Unassigned), !reset);
    }
    EXPECT_EQ(oFlvTag::RawDataCount(), before);
}

// Where a tag keeps its RawData is no part of its record: a record whose flags carry any bits
// (0x0100 and 0x1000 once told where a RawData was kept) loads the RawData the record holds, and
// writes back as it was read.
TEST_F(FlvTagTest, RecordFlagsDoNotDecideWhereRawDataIsKept) {
    const size_t before = oFlvTag::RawDataCount();
    for (const char* payload : {"", "AA BB"}) {
        SCOPED_TRACE(payload);
        auto tag = New<oFlvTag>();
        if (*payload) tag->RawData().Stream.WriteBlock("\xAA\xBB", 2);
        koStream clean;
        tag->SaveToStream(clean);
        ASSERT_EQ(clean.Data()[1] & 0x11, 0) << "the record's flags (u16 LE) hold no such bit";
        for (const uint8_t bits : {0x01, 0x10, 0x11}) {
            std::vector<uint8_t> bytes = BytesOf(clean);
            bytes[1] |= bits;
            koStream marked;
            marked.WriteBlock(bytes.data(), static_cast<uint32_t>(bytes.size()));
            marked.SetPosition(1);
            auto loaded = New<oFlvTag>();
            loaded->LoadFromStream(marked);
            EXPECT_EQ(loaded->RawDataIfMade() != nullptr, *payload != 0);
            EXPECT_EQ(loaded->GetDataSize(), *payload ? 2u : 0u);
            koStream again;
            loaded->SaveToStream(again);
            EXPECT_EQ(HexOf(BytesOf(again)), HexOf(bytes));
        }
    }
    EXPECT_EQ(oFlvTag::RawDataCount(), before);
}

// A copy's RawData equals the source's: made in the target only when the source has one, and one
// the target had is brought to the source's state in place.
TEST_F(FlvTagTest, CopyBringsRawDataToTheSourcesState) {
    enum State { None, NoneReset, Made };
    const auto build = [](State state) {
        auto tag = New<oFlvTag>();
        if (state == NoneReset) tag->Reset();
        if (state == Made) {
            tag->RawData().Stream.WriteBlock("\xCC\xDD\xEE", 3);
            tag->RawData().SetUnassigned(false);
            tag->RawData().AddMessage("kept", 7);
        }
        return tag;
    };
    const auto record = [](oFlvTag& tag) {
        koStream out;
        tag.SaveToStream(out);
        return HexOf(BytesOf(out));
    };
    const size_t before = oFlvTag::RawDataCount();
    for (const State from : {None, NoneReset, Made}) {
        for (const State to : {None, NoneReset, Made}) {
            SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
            auto source = build(from);
            auto target = build(to);
            target->RawData().Stream.WriteBlock("\x01", 1);  // differs from every source
            if (to != Made) target = build(to);
            const oStreamData* had = target->RawDataIfMade();
            source->CopyTo(*target);
            EXPECT_EQ(record(*target), record(*source));
            EXPECT_EQ(target->RawDataIfMade() != nullptr, from == Made || to == Made);
            if (had) {
                EXPECT_EQ(target->RawDataIfMade(), had) << "kept in place";
            }
            EXPECT_EQ(source->RawDataIfMade() != nullptr, from == Made) << "the source is untouched";
        }
    }
    EXPECT_EQ(oFlvTag::RawDataCount(), before);
}

// PropertyAt hands out the RawData's address: it holds through everything done to the tag.
TEST_F(FlvTagTest, RawDataPropertyKeepsItsAddress) {
    auto tag = New<oFlvTag>();
    oBase* property = tag->PropertyAt(6);
    ASSERT_EQ(property, &tag->RawData());
    EXPECT_TRUE(property->TestFlags(Unassigned));

    auto stream = StreamOf(Bytes::Hex("07 000002 000000 00000000 AA BB"));
    tag->ReadFlv(*stream);
    EXPECT_EQ(tag->PropertyAt(6), property);
    EXPECT_EQ(tag->RawData().Size(), 2u);

    koStream empty;
    New<oFlvTag>()->SaveToStream(empty);
    empty.SetPosition(1);
    tag->LoadFromStream(empty);
    tag->CopyTo(*tag);
    New<oFlvTag>()->CopyTo(*tag);
    tag->Reset();
    tag->Clear();
    EXPECT_EQ(tag->PropertyAt(6), property);
    EXPECT_EQ(tag->RawData().Size(), 0u);
}
