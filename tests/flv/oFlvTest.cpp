#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>

#include "FlvTestSupport.h"
#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/sFactory.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvVideoTag.h"
#include "support/ExpectError.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

using namespace zavrin;
using namespace zavrin::test;
namespace fs = std::filesystem;

namespace {

// What a load into a new file object reported in batch mode: its error (empty for none), its
// messages and the progress it showed; and the object.
struct LoadReport {
    std::string error;
    std::vector<std::string> messages;
    std::vector<int> progress;
    oRef<oFlv> flv = New<oFlv>();
};

class FlvFileTest : public FlvTest {
  protected:
    template <class Load>
    static LoadReport ReportOf(Load&& load) {
        struct Recorder : IProgressDisplay {
            std::vector<int> positions;
            void SetPosition(int p) override { positions.push_back(p); }
        } recorder;
        StatErr::ResetForTests();
        SetBatchMode(true);
        StatErr::Instance().AttachProgressDisplay(&recorder);
        LoadReport report;
        try {
            load(*report.flv);
        } catch (const Exception& e) {
            report.error = e.Message();
        }
        StatErr::Instance().AttachProgressDisplay(nullptr);
        report.messages = Messages();
        report.progress = recorder.positions;
        return report;
    }

    std::string PathOf(const std::string& name) const { return (dir / name).string(); }
    std::string WriteFile(const std::string& name, const Bytes& bytes) const {
        std::ofstream(PathOf(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return PathOf(name);
    }
    static std::vector<uint8_t> ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    ScratchDir scratch;
    const fs::path dir = scratch.Dir();
};

const Bytes kAudio = Bytes::Hex("2E FF FB 90 44");
const Bytes kVideo = Bytes::Hex("12 00 00 84 02 93 26");
const Bytes kScript = Bytes::Hex("02 00 04 74 65 73 74");  // the AMF0 string "test"

template <class T>
T* TagAt(oFlv& flv, uint32_t i) {
    return dynamic_cast<T*>(flv.Tags.Item(i));
}

// Loads read ahead in windows of the given size (none for 0) from files of any size while it
// lives; the default after.
// With segment, the tags are walked ahead in segments of that size.
struct ReadAheadForTest {
    explicit ReadAheadForTest(uint32_t window, uint64_t segment = 0) {
        if (window) oFlv::SetReadAhead(0, window);
        oFlv::SetWalkSegment(segment);
    }
    ~ReadAheadForTest() {
        oFlv::SetReadAhead(oFlv::kReadAheadFrom, oFlv::kReadAheadWindow);
        oFlv::SetWalkSegment(0);
    }
    ReadAheadForTest(const ReadAheadForTest&) = delete;
    ReadAheadForTest& operator=(const ReadAheadForTest&) = delete;
};

}  // namespace

TEST_F(FlvFileTest, NewObjectWritesTheBareHeader) {
    auto flv = New<oFlv>();
    EXPECT_EQ(flv->TypeId(), 0x4000);
    EXPECT_EQ(flv->GetText(), "[FLV Object]");
    EXPECT_TRUE(flv->FileName.TestFlags(Unassigned));
    EXPECT_EQ(flv->Version.Value, 1);
    EXPECT_EQ(flv->Duration, -1);
    EXPECT_EQ(flv->HeaderSize(), 13u);
    EXPECT_EQ(HexOf(Written(*flv)), "46 4C 56 01 00 00 00 00 09 00 00 00 00");
}

TEST_F(FlvFileTest, HeaderOnlyFileLoadsWithoutTagsOrMessages) {
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, FlvStart(0x05)), "");
    EXPECT_EQ(flv->Tags.Count(), 0u);
    EXPECT_EQ(flv->Flags.Value, 0x05);
    EXPECT_TRUE(flv->HasVideo());
    EXPECT_TRUE(flv->HasAudio());
    EXPECT_FALSE(flv->HasScriptData());
    EXPECT_TRUE(StatErr::Instance().Log().empty());
}

TEST_F(FlvFileTest, DamagedHeadersFailInBatchModeWithTheirTexts) {
    SetBatchMode(true);
    const std::string failed = std::string("An error occured.") + "\r";
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {Bytes::Hex("46 4C 58 01 05 00000009 00000000"), failed + "Bad FLV Signature."},
        {Bytes::Hex("46 4C 56 00 05 00000009 00000000"), failed + "FLV Version > 1"},
        {Bytes::Hex("46 4C 56 02 05 00000009 00000000"), failed + "FLV Version > 1"},
        {Bytes::Hex("46 4C 56 01 05 00000005 00000000"), failed + "Invalid data offset in header!"},
        {Bytes::Hex("46 4C 56 01 05 0000"), failed + "Error 1009"},
        {Bytes::Hex("46 4C 56 01 05 0000000C AABB"), failed + "Error 1009"},
        {Bytes::Hex("46 4C 56 01 05 7FFFFFFF AABB"), failed + "Error 1009"},
        // five to fourteen bytes after the last tag: a tag header that is cut off
        {FlvStart().Append(Bytes::Hex("00 00 00 00 09")),
         failed + "Cannot import Tag Header. End of data encountered."},
        {FlvStart().Append(Bytes::Hex("09 000005 0003E8 00 000000 1122334455 00000010 09000000 0000")),
         failed + "Cannot import Tag Header. End of data encountered."},
    };
    for (const auto& c : cases) {
        StatErr::ResetForTests();
        SetBatchMode(true);
        auto flv = New<oFlv>();
        EXPECT_EQ(ReadInto(*flv, c.bytes), c.message) << HexOf(c.bytes.data);
        ASSERT_TRUE(flv->Messages()) << HexOf(c.bytes.data);
        EXPECT_EQ(flv->Messages()->back().text, c.message);
        EXPECT_EQ(flv->Messages()->back().code, 0xFF000003u);
        EXPECT_LE(flv->ExtraData.Stream.Capacity(), c.bytes.size()) << "sized beyond the file";
        EXPECT_TRUE(StatErr::Instance().Processes().empty());
    }
}

TEST_F(FlvFileTest, DoubtfulHeaderIsPutToTheUserOutsideBatchMode) {
    // Bad signature, version 2 and data offset 5: the user lets reading go on each time, and the
    // tags are read from byte 9.
    Bytes file = Bytes::Hex("46 4C 58 02 01 00000005 00000000");
    AddTag(file, 9, 40, kVideo);
    std::vector<std::string> prompts;
    StatErr::Instance().SetQuestionCallback([&](const std::string& prompt) {
        prompts.push_back(prompt);
        return Answer::Yes;
    });
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, file), "");
    EXPECT_EQ(prompts,
              (std::vector<std::string>{"Bad FLV Signature..\rDo you want to continue?",
                                        "FLV Version > 1.\rDo you want to continue?",
                                        "Invalid data offset in header!.\rDo you want to continue?"}));
    EXPECT_EQ(flv->Tags.Count(), 1u);
    EXPECT_EQ(flv->Version.Value, 2);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Bad FLV Signature. [Yes]", "FLV Version > 1 [Yes]",
                                                    "Invalid data offset in header! [Yes]"}));
    // Written with the standard data offset and the version it had.
    EXPECT_EQ(HexOf(Written(*flv)).substr(0, 26), "46 4C 56 02 01 00 00 00 09");

    // Answered No: the load fails as in batch mode.
    StatErr::ResetForTests();
    StatErr::Instance().SetQuestionCallback([](const std::string&) { return Answer::No; });
    auto refused = New<oFlv>();
    EXPECT_EQ(ReadInto(*refused, file), "An error occured.\rBad FLV Signature.");
}

TEST_F(FlvFileTest, ExtraHeaderBytesAreKeptAndWrittenBack) {
    Bytes file = Bytes::Hex("46 4C 56 01 01 0000000C AA BB CC 00000000");
    AddTag(file, 9, 0, kVideo);
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, file), "");
    EXPECT_EQ(HexOf(BytesOf(flv->ExtraData.Stream)), "AA BB CC");
    EXPECT_EQ(flv->HeaderSize(), 16u);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 1)->FileOffset.Value, 27u);
    EXPECT_EQ(Written(*flv), file.data);

    // An offset that is negative as a signed extra length: no extra bytes, tags from byte 9.
    Bytes odd = Bytes::Hex("46 4C 56 01 01 80000009 00000000");
    AddTag(odd, 9, 0, kVideo);
    auto flv2 = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv2, odd), "");
    EXPECT_EQ(flv2->ExtraData.Size(), 0u);
    EXPECT_EQ(flv2->Tags.Count(), 1u);
    Bytes expected = odd;
    expected.data[8] = 9;
    expected.data[5] = 0;
    EXPECT_EQ(Written(*flv2), expected.data);
}

TEST_F(FlvFileTest, WritingNormalisesFlagsPreviousSizesAndTrailingBytes) {
    const struct {
        const char* what;
        uint8_t flagsIn, flagsOut;
        std::vector<std::pair<uint8_t, Bytes>> tags;
        uint32_t badPrevious;  // written into the input instead of each correct previous size
        const char* last;      // what the input has in place of the last previous-tag size
    } cases[] = {
        {"only video, header says audio too", 0x05, 0x01, {{9, kVideo}, {9, kVideo}}, 0, "00 00 00 12"},
        // Bit 0x08 is reserved: script data is never announced.
        {"all three kinds, header says none",
         0x00,
         0x05,
         {{18, kScript}, {8, kAudio}, {9, kVideo}},
         0,
         "00 00 00 12"},
        {"unknown flag bits and tag types", 0xF2, 0x00, {{7, Bytes::Hex("01")}}, 0, "00 00 00 0C"},
        {"wrong previous sizes",
         0x05,
         0x05,
         {{8, kAudio}, {9, kVideo}, {8, kAudio}},
         0xDEADBEEF,
         "DE AD BE EF"},
        {"last previous size missing", 0x04, 0x04, {{8, kAudio}}, 0, ""},
        {"last previous size cut to one byte", 0x04, 0x04, {{8, kAudio}}, 0, "77"},
        {"last previous size wrong", 0x04, 0x04, {{8, kAudio}}, 0, "77 77 77 77"},
    };
    for (const auto& c : cases) {
        Bytes in = Bytes().FlvHeader(c.flagsIn).U32BE(c.badPrevious);
        Bytes out = Bytes().FlvHeader(c.flagsOut).U32BE(0);
        uint32_t time = 0;
        for (size_t i = 0; i < c.tags.size(); ++i) {
            const auto& [type, payload] = c.tags[i];
            in.FlvTag(type, time, payload);
            if (i + 1 < c.tags.size())
                in.U32BE(c.badPrevious ? c.badPrevious : static_cast<uint32_t>(11 + payload.size()));
            out.FlvTag(type, time, payload).U32BE(static_cast<uint32_t>(11 + payload.size()));
            time += 40;
        }
        in.Append(Bytes::Hex(c.last));
        auto flv = New<oFlv>();
        EXPECT_EQ(ReadInto(*flv, in), "") << c.what;
        EXPECT_EQ(flv->Tags.Count(), c.tags.size()) << c.what;
        EXPECT_EQ(HexOf(Written(*flv)), HexOf(out.data)) << c.what;
        EXPECT_EQ(flv->Flags.Value, c.flagsIn) << c.what << ": the value read is kept";
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FlvFileTest, TagsAreTypedByTheirTypeByte) {
    Bytes file = FlvStart();
    AddTag(file, 8, 0, kAudio);
    AddTag(file, 9, 0, kVideo);
    AddTag(file, 7, 0, Bytes::Hex("01"));
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, file), "");
    ASSERT_EQ(flv->Tags.Count(), 3u);
    EXPECT_EQ(flv->Tags.Item(1)->TypeId(), 0x4004);
    EXPECT_EQ(flv->Tags.Item(2)->TypeId(), 0x4003);
    EXPECT_EQ(flv->Tags.Item(3)->TypeId(), 0x4002);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 1)->FileOffset.Value, 24u);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 2)->FileOffset.Value, 24u + 5 + 4 + 11);
}

TEST_F(FlvFileTest, TimestampsAcross2To24AreReadAndWritten) {
    Bytes file = FlvStart();
    file.FlvTag(9, 0xFFFFFF, kVideo, 0x00).U32BE(18);
    file.FlvTag(9, 0x000005, kVideo, 0x01).U32BE(18);
    file.FlvTag(8, 0x345678, kAudio, 0x12).U32BE(16);
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, file), "");
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 1)->TimeStamp.Value, 16777215u);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 2)->TimeStamp.Value, 16777221u);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 3)->TimeStamp.Value, 0x12345678u);
    EXPECT_EQ(TagAt<oFlvTag>(*flv, 3)->TimeStamp.GetText(), "84:50:19:896");
    Bytes expected = file;
    expected.data[4] = 0x05;
    EXPECT_EQ(Written(*flv), expected.data);

    // A time set by the program beyond 24 bits is written whole.
    TagAt<oFlvTag>(*flv, 1)->TimeStamp.Value = 16777216u + 1000;
    auto out = Written(*flv);
    EXPECT_EQ(HexOf({out.begin() + 13 + 4, out.begin() + 13 + 8}), "00 03 E8 01");
}

TEST_F(FlvFileTest, WriteFailureIsReportedAndTheFlagsStillRebuilt) {
    auto flv = New<oFlv>();
    oRef<oFlvTag> audio(CreateFlvTag(8));
    oRef<oFlvTag> big(CreateFlvTag(7));
    std::vector<uint8_t> payload(kMaxFlvPayload + 1);
    big->RawData().Stream.WriteBlock(payload.data(), static_cast<uint32_t>(payload.size()));
    flv->Tags.Add(audio.get());
    flv->Tags.Add(big.get());
    flv->Flags.Value = 0xFF;
    koStream out;
    const std::string error = ErrorOf<koException>([&] { flv->WriteFlv(out); });
    EXPECT_EQ(error.rfind("An error occured.\rTag data of 16777216 bytes", 0), 0u) << error;
    EXPECT_EQ(out.ByteAt(5), 0x04);
    EXPECT_EQ(out.Size(), 13u + 11 + 4);  // the audio tag and its size; nothing of the long one
    EXPECT_EQ(StatErr::Instance().Log().back().code >> 24, 1u);
}

TEST_F(FlvFileTest, HostileInputNeverCrashes) {
    // Every cut of a small file, and huge lengths: each read ends in the tags or in a reported error.
    Bytes file = Bytes::Hex("46 4C 56 01 05 0000000B 9999 00000000");
    AddTag(file, 18, 0, kScript);
    AddTag(file, 8, 10, kAudio);
    AddTag(file, 9, 20, kVideo);
    AddTag(file, 9, 30, Bytes::Hex("17"));
    AddTag(file, 7, 40, Bytes::Hex("FF FF"));
    for (size_t n = 0; n <= file.size(); ++n) {
        StatErr::ResetForTests();
        SetBatchMode(true);
        Bytes cut;
        cut.data.assign(file.data.begin(), file.data.begin() + static_cast<long>(n));
        auto flv = New<oFlv>();
        const std::string error = ReadInto(*flv, cut);
        if (!error.empty()) {
            EXPECT_EQ(error.rfind("An error occured.\r", 0), 0u) << n;
        }
        if (n == file.size()) {
            Bytes expected = file;
            expected.data[4] = 0x05;
            EXPECT_EQ(error, "");
            EXPECT_EQ(Written(*flv), expected.data);
        }
    }
    const Bytes hostile[] = {
        FlvStart().Append(Bytes::Hex("08 FFFFFF 000000 00000000 2E FF FB")),
        FlvStart().Append(Bytes::Hex("09 FFFFFF FFFFFF FFFFFFFF")).Append(Bytes::Hex("00 00 00 00 00")),
        FlvStart().Append(Bytes::Hex("12 800000 000000 00000000 08 FFFFFFFF")),
        Bytes::Hex("46 4C 56 01 05 FFFFFFFF 00"),
    };
    for (const auto& bytes : hostile) {
        StatErr::ResetForTests();
        SetBatchMode(true);
        auto flv = New<oFlv>();
        ReadInto(*flv, bytes);
        for (uint32_t i = 1; i <= flv->Tags.Count(); ++i) {
            EXPECT_LE(TagAt<oFlvTag>(*flv, i)->FlvSize(), bytes.size());
        }
    }
}

TEST_F(FlvFileTest, PropertiesTextsAndCopy) {
    auto flv = New<oFlv>();
    flv->Flags.Value = 0x05;
    EXPECT_EQ(*flv->GetPropertyText(3), (StringList{"Video tags are present.", "Audio tags are present."}));
    flv->Flags.Value = 0x0D;
    EXPECT_EQ(flv->GetPropertyText(3)->size(), 3u);
    EXPECT_EQ(flv->GetPropertyText(3)->back(), "Amf Data tags are present.");
    for (int i : {1, 2, 4, 5}) EXPECT_EQ(flv->GetPropertyText(i), nullptr);
    const char* names[] = {"FileName", "Version", "Flags", "ExtraData", "Tags"};
    ASSERT_EQ(flv->PropertyCount(), 5);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(flv->PropertyName(i), names[i - 1]);
    EXPECT_EQ(flv->PropertyAt(5), &flv->Tags);

    oRef<oFlvTag> tag(CreateFlvTag(9));
    flv->Tags.Add(tag.get());
    flv->Duration = 1234;
    auto copy = New<oFlv>();
    flv->CopyTo(*copy);
    EXPECT_EQ(copy->Tags.Item(1), tag.get());  // the copy shares the tags
    EXPECT_EQ(copy->Duration, 1234);
    EXPECT_EQ(copy->Flags.Value, 0x0D);
    EXPECT_EQ(tag->RefCount, 3);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(FlvFileTest, RealFilesSaveBackByteForByteButTheRebuiltFlags) {
    const struct {
        const char* name;
        uint32_t tags;
        uint8_t flags;  // rebuilt from the tags: video 0x01, audio 0x04
    } files[] = {
        {"v_flv1_128x96_sqcif.flv", 126, 0x01}, {"v_h264_320x240.flv", 128, 0x01},
        {"av_flashsv2_nelly.flv", 125, 0x05},   {"av_flashsv_adpcm.flv", 48, 0x05},
        {"a_mp3_11k_mono.flv", 99, 0x04},       {"a_pcm_u8_5k_mono.flv", 23, 0x04},
        {"a_speex_16k.flv", 251, 0x04},         {"av_flv1_mp3_ts16777.flv", 383, 0x05},
    };
    SetBatchMode(true);
    for (const auto& f : files) {
        const std::string input = std::string(ZAVRIN_TEST_DATA) + "/" + f.name;
        auto flv = New<oFlv>();
        flv->LoadFromFile(input);
        EXPECT_EQ(flv->FileName.Value, input);
        EXPECT_FALSE(flv->FileName.TestFlags(Unassigned));
        EXPECT_EQ(flv->Tags.Count(), f.tags) << f.name;
        const std::string output = PathOf(f.name);
        flv->SaveToFile(output, false);
        EXPECT_EQ(flv->FileName.Value, output);
        std::vector<uint8_t> expected = ReadFile(input);
        expected[4] = f.flags;
        EXPECT_TRUE(ReadFile(output) == expected) << f.name;
        for (uint32_t i = 1; i <= flv->Tags.Count(); ++i)
            EXPECT_FALSE(flv->Tags.Item(i)->TestFlags(RawPayload)) << f.name << " tag " << i;
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FlvFileTest, RealFilesGiveTheirCodecFacts) {
    SetBatchMode(true);
    auto load = [](const char* name) {
        auto flv = New<oFlv>();
        flv->LoadFromFile(std::string(ZAVRIN_TEST_DATA) + "/" + name);
        return flv;
    };
    auto firstOf = [](oFlv& flv, uint8_t type) -> oFlvTag* {
        for (uint32_t i = 1; i <= flv.Tags.Count(); ++i) {
            auto* tag = static_cast<oFlvTag*>(flv.Tags.Item(i));
            if (tag->TagType.Value == type) return tag;
        }
        return nullptr;
    };
    const struct {
        const char* name;
        int32_t width, height;
    } video[] = {{"v_flv1_128x96_sqcif.flv", 128, 96},
                 {"av_flashsv2_nelly.flv", 320, 240},
                 {"av_flashsv_adpcm.flv", 320, 240},
                 {"av_flv1_mp3_ts16777.flv", 176, 144},
                 // The first tag is the AVC sequence header, whose SPS states the size.
                 {"v_h264_320x240.flv", 320, 240}};
    for (const auto& v : video) {
        auto flv = load(v.name);
        auto* tag = dynamic_cast<oFlvVideoTag*>(firstOf(*flv, 9));
        ASSERT_NE(tag, nullptr) << v.name;
        int32_t w, h;
        tag->GetDimensions(w, h);
        EXPECT_EQ(w, v.width) << v.name;
        EXPECT_EQ(h, v.height) << v.name;
    }
    const struct {
        const char* name;
        int32_t firstLength;
    } audio[] = {{"a_mp3_11k_mono.flv", 52},  // MPEG-2.5 16 kbit/s: 104-byte frames
                 {"a_pcm_u8_5k_mono.flv", 186},
                 {"av_flashsv2_nelly.flv", 32},
                 {"av_flashsv_adpcm.flv", -1},
                 {"a_speex_16k.flv", -1}};
    for (const auto& a : audio) {
        auto flv = load(a.name);
        auto* tag = dynamic_cast<oFlvAudioTag*>(firstOf(*flv, 8));
        ASSERT_NE(tag, nullptr) << a.name;
        EXPECT_EQ(tag->GetLength(), a.firstLength) << a.name;
    }
    auto ts = load("av_flv1_mp3_ts16777.flv");
    auto* last = static_cast<oFlvTag*>(ts->Tags.Item(ts->Tags.Count()));
    EXPECT_EQ(last->TimeStamp.Value, 16779984u);
}

TEST_F(FlvFileTest, LoadFailuresPropagateInBatchModeAndWarnOtherwise) {
    Bytes file = FlvStart();
    AddTag(file, 9, 0, kVideo);
    file.Append(Bytes::Hex("09 00 00"));  // a cut-off header after one good tag
    const std::string name = WriteFile("cut.flv", file);

    SetBatchMode(true);
    auto batch = New<oFlv>();
    EXPECT_THROW(batch->LoadFromFile(name), koException);

    StatErr::ResetForTests();
    auto interactive = New<oFlv>();
    EXPECT_NO_THROW(interactive->LoadFromFile(name));
    EXPECT_EQ(interactive->Tags.Count(), 2u);  // the good tag and the one that failed
    EXPECT_EQ(Messages().back(), "Error loading FLV File.");
    ASSERT_TRUE(interactive->Messages());
    EXPECT_EQ(interactive->Messages()->back().code, 0xFF000006u);

    // A file that cannot be opened fails in either mode.
    for (bool batchMode : {true, false}) {
        StatErr::ResetForTests();
        SetBatchMode(batchMode);
        auto flv = New<oFlv>();
        const std::string missing = PathOf("missing.flv");
        EXPECT_EQ(ErrorOf<koException>([&] { flv->LoadFromFile(missing); }), "Cannot open file " + missing);
        EXPECT_TRUE(StatErr::Instance().Processes().empty());
    }
}

// A file given a status object of its own reports there: its mode decides whether a damaged file
// raises or warns, its log gets the messages and processes, and the process-wide one sees nothing,
// whatever its own mode. So do the script tags' values read on the way.
TEST_F(FlvFileTest, FileReportsToTheStatusObjectItIsGiven) {
    Bytes file = FlvStart();
    AddTag(file, 18, 0, Bytes().AmfString("onCue").U8(0x3F));  // an unknown marker: kept raw
    AddTag(file, 9, 40, kVideo);
    file.Append(Bytes::Hex("09 00 00"));  // a cut-off header after the good tags
    const std::string name = WriteFile("cut.flv", file);

    for (const bool ownBatch : {false, true}) {
        SCOPED_TRACE(ownBatch);
        StatErr::ResetForTests();
        SetBatchMode(!ownBatch);  // the opposite, to show which one decides
        StatErr own;
        own.SetBatch(ownBatch);
        auto flv = New<oFlv>();
        flv->ReportTo(&own);
        if (ownBatch) {
            EXPECT_THROW(flv->LoadFromFile(name), koException);
        } else {
            EXPECT_NO_THROW(flv->LoadFromFile(name));
            EXPECT_EQ(flv->Tags.Count(), 3u);
            const std::string written = PathOf("out.flv");
            flv->SaveToFile(written, true);
            EXPECT_EQ(own.Log().back().text, "Error loading FLV File.");
        }
        std::vector<std::string> texts;
        for (const auto& entry : own.Log()) texts.push_back(entry.text);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Error importing Amf."), texts.end());
        EXPECT_TRUE(own.Processes().empty());
        EXPECT_TRUE(StatErr::Instance().Log().empty());
        EXPECT_EQ(StatErr::Instance().WarningCount(), 0u);
    }
}

TEST_F(FlvFileTest, SaveFailuresPropagateInBatchModeAndWarnOtherwise) {
    const std::string existing = WriteFile("existing.flv", Bytes::Hex("01 02 03"));
    auto flv = New<oFlv>();

    SetBatchMode(true);
    EXPECT_EQ(ErrorOf<Exception>([&] { flv->SaveToFile(existing, false); }), "Error 1010 " + existing);
    EXPECT_EQ(ReadFile(existing), (std::vector<uint8_t>{1, 2, 3}));

    StatErr::ResetForTests();
    EXPECT_NO_THROW(flv->SaveToFile(existing, false));
    EXPECT_EQ(Messages().back(), "Error saving FLV File.");

    // A payload too long for FLV: the write fails and no file appears.
    StatErr::ResetForTests();
    SetBatchMode(true);
    oRef<oFlvTag> big(CreateFlvTag(7));
    std::vector<uint8_t> payload(kMaxFlvPayload + 1);
    big->RawData().Stream.WriteBlock(payload.data(), static_cast<uint32_t>(payload.size()));
    flv->Tags.Add(big.get());
    EXPECT_THROW(flv->SaveToFile(PathOf("new.flv"), true), koException);
    EXPECT_FALSE(fs::exists(PathOf("new.flv")));
    EXPECT_THROW(flv->SaveToFile(existing, true), koException);
    EXPECT_EQ(ReadFile(existing), (std::vector<uint8_t>{1, 2, 3}));
}

// Saving streams the file through a buffer of a few MiB: tags of every size around its edges, one
// larger than the buffer, come out as they went in.
TEST_F(FlvFileTest, SavedFileLargerThanTheOutputBufferIsWrittenWhole) {
    Bytes file = FlvStart();
    uint32_t time = 0;
    for (uint32_t size : {1u, 70000u, 5u << 20, 3u, 65536u, 4u << 20, 2u}) {
        for (int i = 0; i < 20; ++i) {
            Bytes payload = Bytes().U8(i % 2 ? 0x2E : 0x22).Fill(size - 1, static_cast<uint8_t>(size + i));
            AddTag(file, i % 2 ? 8 : 9, time += 40, payload);
            if (size > 100000) break;
        }
    }
    const std::string input = WriteFile("big.flv", file);
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->LoadFromFile(input);
    flv->SaveToFile(PathOf("out.flv"), true);
    EXPECT_TRUE(ReadFile(PathOf("out.flv")) == file.data);
    EXPECT_TRUE(Written(*flv) == file.data);
}

TEST_F(FlvFileTest, ReadingOwnsTheProgressAndKeepsTheTagsQuiet) {
    struct Recorder : IProgressDisplay, IStatusDisplay {
        std::vector<int> positions;
        std::vector<std::string> texts;
        void SetPosition(int p) override { positions.push_back(p); }
        int PanelCount() const override { return 1; }
        void SetPanelText(int, const std::string& text) override { texts.push_back(text); }
    } recorder;
    StatErr::Instance().AttachProgressDisplay(&recorder);
    StatErr::Instance().AttachStatusDisplay(&recorder, 0);
    Bytes file = FlvStart();
    for (int i = 0; i < 10; ++i) AddTag(file, 9, 40 * i, kVideo);
    auto flv = New<oFlv>();
    EXPECT_EQ(ReadInto(*flv, file), "");
    for (const auto& text : recorder.texts) EXPECT_EQ(text.find("Importing Tag"), std::string::npos);
    ASSERT_GE(recorder.positions.size(), 3u);
    EXPECT_GE(recorder.positions[recorder.positions.size() - 2], 90);
    for (size_t i = 2; i + 1 < recorder.positions.size(); ++i)
        EXPECT_LE(recorder.positions[i - 1], recorder.positions[i]);
}

// A file is read through windows of a bounded size that move forward as reading goes. Whatever
// the bound, with tags straddling every window edge, a header longer than a window, and tags
// large enough that windows after them are the mapping rather than a buffer, the load gives what
// reading the whole file as one stream gives: the same tags at the same (absolute) offsets, the
// same messages and progress, the same bytes written back; payloads still borrow from the input.
// So it does for the file cut inside a payload, a header or the last size, and with the next
// window read ahead by helper threads (tags longer than what is kept before the copy made ahead,
// or than the copy, take the window the usual way).
TEST_F(FlvFileTest, WindowedLoadReadsAsTheWholeFile) {
    Bytes whole = Bytes().FlvHeader(0x05, 9 + 21).Fill(21, 0xEE).U32BE(0);
    AddTag(whole, 18, 0, kScript);
    uint32_t time = 0;
    for (uint32_t size : {1u, 7u, 0u, 33u, 2u, 100u, 15u, 64u, 5u, 40000u, 70000u, 3u, 20000u, 9u}) {
        const bool audio = size % 2;
        Bytes payload;
        if (size > 0) payload.U8(audio ? 0x2E : 0x12).Fill(size - 1, static_cast<uint8_t>(size));
        AddTag(whole, audio ? 8 : 9, time += 40, payload);
    }
    AddTag(whole, 18, time, Bytes::Hex("FF FF"));  // not script data: kept raw, with a warning
    AddTag(whole, 7, time, Bytes::Hex("01 02 03"));
    const size_t lastTag = whole.size() - 4 - 14;
    const struct {
        const char* name;
        size_t length;
    } variants[] = {
        {"whole", whole.size()},
        {"cut in the last size", whole.size() - 2},
        {"cut in a payload", lastTag + 12},
        {"cut in a header", lastTag + 6},
    };
    using Outcome = LoadReport;
    auto read = [](auto&& load) { return ReportOf(load); };
    for (const auto& v : variants) {
        Bytes bytes;
        bytes.data.assign(whole.data.begin(), whole.data.begin() + static_cast<ptrdiff_t>(v.length));
        const std::string input = WriteFile("in.flv", bytes);
        const Outcome expected = read([&](oFlv& flv) { flv.ReadFlv(*StreamOf(bytes)); });
        for (const auto& [bound, ahead] :
             {std::pair{uint64_t{1}, 0u}, std::pair{uint64_t{16}, 0u}, std::pair{uint64_t{40}, 0u},
              std::pair{uint64_t{64}, 0u}, std::pair{uint64_t{200}, 0u}, std::pair{uint64_t{1} << 15, 0u},
              std::pair{oFlv::kReadWindow, 0u}, std::pair{uint64_t{40}, 4096u},
              std::pair{uint64_t{4096}, 4096u}, std::pair{uint64_t{200}, 65536u}}) {
            SCOPED_TRACE(std::string(v.name) + ", window of " + std::to_string(bound) + ", ahead " +
                         std::to_string(ahead));
            const ReadAheadForTest readAhead(ahead);
            const Outcome got = read([&](oFlv& flv) { flv.LoadFromFile(input, bound); });
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.messages, expected.messages);
            EXPECT_EQ(got.progress, expected.progress);
            EXPECT_EQ(HexOf(BytesOf(got.flv->ExtraData.Stream)),
                      HexOf(BytesOf(expected.flv->ExtraData.Stream)));
            ASSERT_EQ(got.flv->Tags.Count(), expected.flv->Tags.Count());
            for (uint32_t i = 1; i <= got.flv->Tags.Count(); ++i) {
                const auto *a = TagAt<oFlvTag>(*got.flv, i), *b = TagAt<oFlvTag>(*expected.flv, i);
                EXPECT_EQ(a->FileOffset.Value, b->FileOffset.Value) << i;
                EXPECT_EQ(a->DataSize.Value, b->DataSize.Value) << i;
                EXPECT_EQ(a->TestFlags(RawPayload), b->TestFlags(RawPayload)) << i;
            }
            EXPECT_TRUE(Written(*got.flv) == Written(*expected.flv));
            if (got.flv->Tags.Count() >= 7) {
                EXPECT_NE(TagAt<oFlvVideoTag>(*got.flv, 7)->VideoData.Stream.Lender(), nullptr);
            }
            if (v.length == whole.size()) {
                got.flv->SaveToFile(PathOf("out.flv"), true);
                EXPECT_TRUE(ReadFile(PathOf("out.flv")) == whole.data);
            }
        }
    }
}

// Reading ahead copies only what the page cache holds; the rest is read in order by the loader
// itself. With the file dropped from the cache (where the file system lets it go; the loader's
// own reads then bring parts of it back ahead of the helpers), and
// tags of every size against windows of 64 KiB read ahead after windows of 4 KiB, the tags are
// those of a load without it.
TEST_F(FlvFileTest, ReadAheadGivesTheTagsOfAPlainLoad) {
    Bytes file = FlvStart();
    uint32_t time = 0;
    for (int i = 0; i < 600; ++i) {
        const uint32_t size = i % 50 == 7 ? 90000u : i % 9 == 3 ? 20000u : 100u + 37u * (i % 80);
        AddTag(file, i % 3 ? 9 : 8, time += 20, Bytes().U8(i % 3 ? 0x22 : 0x2E).Fill(size - 1, 0x5A));
    }
    const std::string name = WriteFile("ahead.flv", file);
    SetBatchMode(true);
    // Offset, payload length and time of each tag; the loads are gone before the file is
    // dropped, since pages a mapping holds stay.
    auto tagsOf = [&] {
        auto flv = New<oFlv>();
        flv->LoadFromFile(name, 4096);
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> tags;
        for (uint32_t i = 1; i <= flv->Tags.Count(); ++i) {
            const auto* tag = TagAt<oFlvTag>(*flv, i);
            tags.emplace_back(tag->FileOffset.Value, tag->DataSize.Value, tag->TimeStamp.Value);
        }
        EXPECT_TRUE(Written(*flv) == file.data);
        return tags;
    };
    const auto plain = tagsOf();
    EXPECT_EQ(plain.size(), 600u);
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped from the cache" : "cached");
        if (dropped) {
#ifdef _WIN32
            continue;  // no way to drop a file from the cache there, and no reading ahead
#else
            const int fd = open(name.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            fsync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
#endif
        }
        const ReadAheadForTest readAhead(64u << 10);
        EXPECT_EQ(tagsOf(), plain);
    }
}

// Helper threads walk the tags of segments of the file ahead of the loader, each segment from the
// first place where a chain of tags begins, and the loader takes what they walked wherever it
// stands at one of those tags. Whatever the segments' size, the load gives what reading the file
// as one stream gives (the tags, their kind of object, the messages, the progress and the bytes
// written back): with tags the helpers leave to the loader between those they walk, payloads that
// hold a chain of tags of their own for a segment to begin in, sizes that no run follows on from,
// large tags whose headers the helpers read alone (headers of every kind, one too long for what
// they read), and a file cut in its last tag.
TEST_F(FlvFileTest, WalkingAheadGivesWhatReadingTheWholeFileGives) {
    // A chain of five small tags with right sizes, inside a payload.
    Bytes chain;
    for (int i = 0; i < 5; ++i) chain.U32BE(i ? 16 : 0).FlvTag(9, 0, Bytes::Hex("22 01 02 03 04"));
    chain.U32BE(16);
    enum Shape { Mixed, FalseChains, ZeroSizes, OneWrongSize, Large, Cut };
    auto build = [&](Shape shape) {
        Bytes file = FlvStart();
        AddTag(file, 18, 0, kScript);
        uint32_t time = 0;
        for (int i = 0; i < 1500; ++i) {
            time += 10;
            Bytes payload;
            if (i % 37 == 5) {
                AddTag(file, 18, time, kScript);  // left to the loader
                continue;
            }
            if (i % 211 == 9) {
                AddTag(file, 8, time, Bytes::Hex("AF 00 12 10"));  // an AAC configuration keeps its object
                continue;
            }
            if (i == 700) {
                AddTag(file, 7, time, Bytes::Hex("01 02 03"));  // another type
                continue;
            }
            const bool video = i % 3 != 0;
            const bool large = shape == Large && i < 700;
            const uint32_t size = large ? (video ? 20000u + 997u * (i % 7) : 300u + 800u * (i % 2)) : 20u + 53u * (i % 11);
            if (large && video) {
                // Headers of every kind: classic AVC, enhanced coded frames, and a modifier whose data
                // runs past the first bytes a sparse walk reads of each tag.
                if (i % 4 == 0) payload.Append(Bytes::Hex(i % 8 ? "27 01 00 00 21" : "17 01 00 00 00"));
                if (i % 4 == 1) payload.Append(Bytes::Hex("91 68 76 63 31 00 00 10"));
                if (i % 4 == 2) payload.Append(Bytes::Hex("A3 61 76 30 31"));
                if (i % 4 == 3) payload.Append(Bytes::Hex("97 FF 02 57")).Fill(600, 0).U8(0x01).Append(Bytes::Hex("68 76 63 31 00 00 00"));
            }
            payload.U8(video ? (i % 25 == 0 ? 0x12 : 0x22) : 0x2E);
            if (shape == FalseChains && i % 2) payload.Append(chain);
            payload.Fill(size, static_cast<uint8_t>(i));
            AddTag(file, video ? 9 : 8, time, payload);
            if (shape == OneWrongSize && i == 800) file.data[file.size() - 1] ^= 0x40;
        }
        if (shape == ZeroSizes)
            for (size_t at = 13; at + 11 <= file.size();) {
                at += 11 + (size_t{file.data[at + 1]} << 16 | size_t{file.data[at + 2]} << 8 | file.data[at + 3]);
                std::fill_n(file.data.begin() + static_cast<ptrdiff_t>(at), 4, 0);
                at += 4;
            }
        if (shape == Cut) file.data.resize(file.size() - 9);
        return file;
    };
    struct Outcome {
        std::string error;
        std::vector<std::string> messages;
        std::vector<int> progress;
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint8_t, bool>> tags;
        std::vector<uint8_t> written;
        // The statistics, from what the load noted of each tag: totals, then keyframe times and offsets.
        std::vector<uint64_t> facts;
    };
    auto read = [&](auto&& load) {
        LoadReport report = ReportOf(load);
        Outcome outcome{report.error, report.messages, report.progress, {}, {}, {}};
        oFlv* flv = report.flv.get();
        if (outcome.error.empty()) {
            StreamTotals totals;
            std::vector<KeyframeEntry> keyframes;
            ScanTags(*flv, totals, keyframes);
            outcome.facts = {totals.totalBytes, totals.videoBytes, totals.audioBytes, totals.keyFrames,
                             totals.videoFrames, totals.audioFrames, totals.pictures};
            for (const KeyframeEntry& k : keyframes) outcome.facts.insert(outcome.facts.end(), {k.time, k.fileOffset});
        }
        for (uint32_t i = 1; i <= flv->Tags.Count(); ++i) {
            const auto* tag = TagAt<oFlvTag>(*flv, i);
            outcome.tags.emplace_back(tag->FileOffset.Value, tag->DataSize.Value, tag->TimeStamp.Value,
                                      tag->TagType.Value, tag->TestFlags(RawPayload));
        }
        outcome.written = Written(*flv);
        return outcome;
    };
    for (const Shape shape : {Mixed, FalseChains, ZeroSizes, OneWrongSize, Large, Cut}) {
        const Bytes file = build(shape);
        const std::string input = WriteFile("walk.flv", file);
        const Outcome expected = read([&](oFlv& flv) { flv.ReadFlv(*StreamOf(file)); });
        ASSERT_GT(expected.tags.size(), 600u);
        for (const uint64_t segment : {uint64_t{100}, uint64_t{777}, uint64_t{8192}}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + ", segments of " + std::to_string(segment));
            const ReadAheadForTest walking(4096, segment);
            const uint64_t walkedBefore = oFlv::TagsWalked();
            const Outcome got = read([&](oFlv& flv) { flv.LoadFromFile(input, 4096); });
            const uint64_t walked = oFlv::TagsWalked() - walkedBefore;
            // The helpers walked most tags, unless the machine has no core to spare for them or
            // no way to read the page cache without waiting (Windows); hardly any where no run
            // follows on.
            if (shape == ZeroSizes)
                EXPECT_LT(walked, 100u);
            else if (UsableProcessors() > 1 && TMemoryMappedFile::CanReadCached())
                EXPECT_GT(walked, got.tags.size() / 2);
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.messages, expected.messages);
            EXPECT_EQ(got.progress, expected.progress);
            EXPECT_EQ(got.tags, expected.tags);
            EXPECT_EQ(got.facts, expected.facts);
            EXPECT_TRUE(got.written == expected.written);
        }
    }
}

// Small versions of files built to make the loader allocate as much as it can per input byte (a
// tag of strict arrays of one null, tags whose payload is one null). Under the file's own budget
// they decode in full; under one too small for the arrays, that tag alone is kept raw and
// written back byte for byte, and the budget it gave back lets the later tags decode.
TEST_F(FlvFileTest, ValuesBeyondTheDecodingBudgetKeepTheirTagRaw) {
    Bytes arrays;
    for (int i = 0; i < 1000; ++i) arrays.U8(0x0A).U32BE(1).U8(0x05);
    Bytes file = FlvStart(0);  // as written: script data is not announced in the header
    AddTag(file, 18, 0, arrays);
    for (int i = 1; i <= 3; ++i) AddTag(file, 18, i, Bytes::Hex("05"));
    const uint64_t pair = AmfValueCost(0x0A) + AmfValueCost(0x05);

    for (bool tight : {false, true}) {
        SCOPED_TRACE(tight);
        StatErr::ResetForTests();
        std::optional<DecodeBudget> budget;
        if (tight) budget.emplace(900 * pair + 3 * AmfValueCost(0x05));
        auto flv = New<oFlv>();
        EXPECT_EQ(ReadInto(*flv, file, budget ? &*budget : nullptr), "");
        ASSERT_EQ(flv->Tags.Count(), 4u);
        auto* first = TagAt<oFlvAmfTag>(*flv, 1);
        EXPECT_EQ(first->TestFlags(RawPayload), tight);
        EXPECT_EQ(first->Amf().DataList.Count(), tight ? 0u : 1000u);
        if (!tight) {
            EXPECT_EQ(AmfItem(first->Amf().DataList, 1000).TypeId(), 0x4010);
        }
        for (uint32_t i = 2; i <= 4; ++i) {
            EXPECT_FALSE(TagAt<oFlvAmfTag>(*flv, i)->TestFlags(RawPayload));
            EXPECT_EQ(TagAt<oFlvAmfTag>(*flv, i)->Amf().DataList.Count(), 1u);
        }
        const std::vector<std::string> expected{"Error importing Amf.", "Error parsing tag data."};
        EXPECT_EQ(Messages(), tight ? expected : std::vector<std::string>());
        EXPECT_EQ(Written(*flv), file.data);
    }
}

// Tag objects share the file's budget with its values: a file of more tiny tags than its size
// allows memory for fails to load (a whole file's budget is 6 bytes per input byte and 40 MiB,
// a tag object takes about 300), while the same tags within the budget load as before.
TEST_F(FlvFileTest, MoreTagsThanTheBudgetAllowsFailTheLoad) {
    Bytes file = FlvStart();
    for (int i = 0; i < 100; ++i) AddTag(file, i % 3 == 0 ? 8 : i % 3 == 1 ? 9 : 7, i, Bytes::Hex("2E"));
    for (const uint64_t limit : {uint64_t{100} * 400, uint64_t{50} * 400}) {
        SCOPED_TRACE(limit);
        StatErr::ResetForTests();
        DecodeBudget budget(limit);
        auto flv = New<oFlv>();
        const std::string error = ReadInto(*flv, file, &budget);
        if (limit == 100 * 400) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(flv->Tags.Count(), 100u);
            EXPECT_EQ(Written(*flv), file.data);
        } else {
            EXPECT_EQ(error, "An error occured.\rToo many tags for the memory a file of this size may take.");
        }
    }
}

// Another process cuts the input to 4 KiB while the loader is a tenth of the way through it: the
// next read comes back short (in blocks of 64 KiB), the file is found shorter once read (in
// larger blocks, which read all of it before the cut), or, with tags large enough that windows
// are the mapping, the pages past the cut read as zeros and mark the mapping damaged; the load
// fails with its error in either mode, so that nothing gets written from what was read.
TEST_F(FlvFileTest, InputCutWhileLoadingFailsTheLoadWithoutASignal) {
    ZAVRIN_LINUX_ONLY("a mapped file cut shorter (Windows refuses the cut)");
    for (const uint32_t payloadSize : {4096u, 32768u}) {  // a file of about 1 MiB, and of 8 MiB
        Bytes file = FlvStart();
        const Bytes payload = Bytes().U8(0x2E).Fill(payloadSize - 1, 0x55);
        for (int i = 0; i < 256; ++i) AddTag(file, 8, 26 * i, payload);
        for (const auto& [batchMode, bound, ahead] :
             {std::tuple{true, oFlv::kReadWindow, 0u}, std::tuple{false, oFlv::kReadWindow, 0u},
              std::tuple{true, uint64_t{64} << 10, 0u}, std::tuple{false, uint64_t{64} << 10, 0u},
              std::tuple{true, uint64_t{64} << 10, 65536u}}) {
            SCOPED_TRACE(std::to_string(payloadSize) + " " + std::to_string(batchMode) + " " +
                         std::to_string(bound) + " " + std::to_string(ahead));
            const ReadAheadForTest readAhead(ahead);
            StatErr::ResetForTests();
            SetBatchMode(batchMode);
            const std::string name = WriteFile("cut.flv", file);
            struct Cutter : IProgressDisplay {
                std::string name;
                bool cut = false;
                void SetPosition(int percent) override {
                    if (percent >= 10 && !cut) cut = truncate(name.c_str(), 4096) == 0;
                }
            } cutter;
            cutter.name = name;
            StatErr::Instance().AttachProgressDisplay(&cutter);
            auto flv = New<oFlv>();
            EXPECT_EQ(ErrorOf<koException>([&] { flv->LoadFromFile(name, bound); }),
                      "File changed while it was read: " + name);
            EXPECT_TRUE(cutter.cut);
            EXPECT_GT(flv->Tags.Count(), 10u);  // it did read on past the cut
            if (bound < file.size()) {
                EXPECT_LT(flv->Tags.Count(), 256u);  // but not to the end
            }
            EXPECT_TRUE(StatErr::Instance().Processes().empty());
            StatErr::Instance().AttachProgressDisplay(nullptr);
        }
    }
}

// Loaded payloads are views of the mapped input; a tag outlives its file object with its bytes,
// and a changed payload is the tag's own copy.
TEST_F(FlvFileTest, PayloadsBorrowTheInputUntilChanged) {
    Bytes file = FlvStart(0x05);
    AddTag(file, 8, 0, kAudio);
    AddTag(file, 9, 40, kVideo);
    AddTag(file, 7, 80, Bytes::Hex("AA BB"));
    const std::string name = WriteFile("in.flv", file);
    SetBatchMode(true);
    oRef<oFlvTag> video;
    {
        auto flv = New<oFlv>();
        flv->LoadFromFile(name);
        ASSERT_EQ(flv->Tags.Count(), 3u);
        EXPECT_TRUE(TagAt<oFlvAudioTag>(*flv, 1)->SoundData.Stream.Borrowed());
        EXPECT_TRUE(TagAt<oFlvTag>(*flv, 3)->RawData().Stream.Borrowed());
        auto* audio = TagAt<oFlvAudioTag>(*flv, 1);
        audio->SoundData.Stream.SetPosition(1);
        audio->SoundData.Stream.WriteByte(0x00);
        EXPECT_FALSE(audio->SoundData.Stream.Borrowed());
        flv->SaveToFile(PathOf("out.flv"), true);
        Bytes expected = FlvStart(0x05);
        AddTag(expected, 8, 0, Bytes::Hex("2E 00 FB 90 44"));
        AddTag(expected, 9, 40, kVideo);
        AddTag(expected, 7, 80, Bytes::Hex("AA BB"));
        EXPECT_TRUE(ReadFile(PathOf("out.flv")) == expected.data);
        EXPECT_TRUE(ReadFile(name) == file.data);
        video = oRef<oFlvTag>(TagAt<oFlvTag>(*flv, 2));
    }
    fs::remove(name);
    Bytes alone;
    AddTag(alone, 9, 40, kVideo);
    alone.data.resize(alone.size() - 4);  // without the previous-tag size
    EXPECT_TRUE(Written(*video) == alone.data);
}

// Audio, video and script tags keep no RawData: loading, writing in both forms and saving a
// file make none; only a tag of another type has one, and it goes with the tag.
TEST_F(FlvFileTest, TagsOfAFileMakeRawDataOnlyForOtherTypes) {
    const size_t before = oFlvTag::RawDataCount();
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "with a tag of type 7" : "audio, video and script data");
        Bytes file = FlvStart(0x05);
        AddTag(file, 18, 0, kScript);
        AddTag(file, 8, 0, kAudio);
        AddTag(file, 9, 40, kVideo);
        if (plain) AddTag(file, 7, 80, Bytes::Hex("AA BB"));
        const std::string name = WriteFile("in.flv", file);
        SetBatchMode(true);
        {
            auto flv = New<oFlv>();
            flv->LoadFromFile(name);
            EXPECT_EQ(Written(*flv), file.data);
            koStream native;
            WriteObject(flv.get(), native);
            ResetGraphSupport();
            flv->SaveToFile(PathOf("out.flv"), true);
            EXPECT_TRUE(ReadFile(PathOf("out.flv")) == file.data);
            EXPECT_EQ(oFlvTag::RawDataCount(), before + plain);
        }
        EXPECT_EQ(oFlvTag::RawDataCount(), before);
    }
}

// Unchanged tags are copied from the input in runs; a run ends at a tag whose header, payload or
// preceding size field differs from what is written, and the output is the same either way.
TEST_F(FlvFileTest, RunsOfUnchangedTagsAreCopiedAndChangedOnesRewritten) {
    const Bytes big = Bytes().U8(0x22).Fill(100000, 0x33);
    Bytes input = FlvStart(), expected = FlvStart();
    for (uint32_t i = 0; i < 12; ++i) {
        Bytes payload = big;
        payload.data[5] = static_cast<uint8_t>(i);
        AddTag(input, 9, 40 * i, payload);
        if (i == 7) payload.data[1] = 0x44;                     // changed after loading
        AddTag(expected, 9, i == 4 ? 99999 : 40 * i, payload);  // tag 5's time is changed
    }
    // The size field before tag 10 is wrong in the input: tags 10 and on cannot join the run
    // before it.
    const size_t tagBytes = 11 + big.size() + 4;
    input.data[13 + 9 * tagBytes - 1] ^= 0xFF;
    const std::string name = WriteFile("runs.flv", input);
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->LoadFromFile(name);
    ASSERT_EQ(flv->Tags.Count(), 12u);
    TagAt<oFlvTag>(*flv, 5)->TimeStamp.Value = 99999;
    auto& data = TagAt<oFlvVideoTag>(*flv, 8)->VideoData.Stream;
    data.SetPosition(1);
    data.WriteByte(0x44);
    flv->SaveToFile(PathOf("out.flv"), true);
    expected.data[4] = kFlvHasVideo;
    EXPECT_TRUE(ReadFile(PathOf("out.flv")) == expected.data);
}

// The writer tells an unchanged tag from what the loader recorded of its header instead of
// reading the input again: every change of what a tag writes must still end the copied run there,
// and a change that writes the same bytes may or may not; the output is the same either way.
TEST_F(FlvFileTest, EveryChangeToWhatATagWritesIsWrittenThoughRunsAreCopied) {
    struct TagFields {
        uint8_t type;
        uint32_t time;
        uint32_t streamId;
        Bytes payload;
    };
    Bytes sound = Bytes::Hex("2E FF FB 90").Fill(400, 0x44);
    const std::vector<TagFields> input{
        {8, 0, 0, sound},
        {9, 40, 0x000102, Bytes().U8(0x12).Fill(300000, 0x33)},  // long enough for the kernel copy
        {7, 80, 0, Bytes::Hex("AA BB")},
        {18, 80, 0, Bytes::Hex("FF FF")},  // not script data: kept raw
        {8, 26, 0, sound},
    };
    auto build = [](const std::vector<TagFields>& tags) {
        uint8_t flags = 0;  // as the writer rebuilds them
        for (const TagFields& t : tags) flags |= t.type == 8 ? kFlvHasAudio : t.type == 9 ? kFlvHasVideo : 0;
        Bytes b = FlvStart(flags);
        for (const TagFields& t : tags) {
            const auto size = static_cast<uint32_t>(t.payload.size());
            b.U8(t.type).U24BE(size).U24BE(t.time & 0xFFFFFF).U8(static_cast<uint8_t>(t.time >> 24));
            b.U24BE(t.streamId).Append(t.payload).U32BE(11 + size);
        }
        return b;
    };
    const struct {
        const char* name;
        uint32_t tag;
        std::function<void(oFlvTag&)> change;
        std::function<void(TagFields&)> written;
    } cases[] = {
        {"nothing", 1, [](oFlvTag&) {}, [](TagFields&) {}},
        {"time", 1, [](oFlvTag& t) { t.TimeStamp.Value = 0x01000020; },
         [](TagFields& s) { s.time = 0x01000020; }},
        {"stream id", 2, [](oFlvTag& t) { t.Reserved.Value = 0xABCDEF00; },
         [](TagFields& s) { s.streamId = 0xEFCDAB; }},  // bytes 8..10 of the header, 8 lowest
        {"the byte of Reserved the time replaces", 2, [](oFlvTag& t) { t.Reserved.Value |= 0x7F; },
         [](TagFields&) {}},
        {"type of a plain tag", 3, [](oFlvTag& t) { t.TagType.Value = 6; }, [](TagFields& s) { s.type = 6; }},
        {"type of an audio tag", 1, [](oFlvTag& t) { t.TagType.Value = 7; },
         [](TagFields& s) { s.type = 7; }},
        {"type of a raw script tag", 4, [](oFlvTag& t) { t.TagType.Value = 7; },
         [](TagFields& s) { s.type = 7; }},
        {"sound flags", 5, [](oFlvTag& t) { static_cast<oFlvAudioTag&>(t).SoundFlags.Value = 0x2F; },
         [](TagFields& s) { s.payload.data[0] = 0x2F; }},
        {"data size only", 2, [](oFlvTag& t) { t.DataSize.Value = 5; }, [](TagFields&) {}},
        {"payload emptied in place", 5,
         [](oFlvTag& t) { static_cast<oFlvAudioTag&>(t).SoundData.Stream.DropContent(); },
         [](TagFields& s) { s.payload.data.resize(1); }},
        {"raw payload emptied in place", 4, [](oFlvTag& t) { t.RawData().Stream.DropContent(); },
         [](TagFields& s) { s.payload.data.clear(); }},
    };
    const std::string name = WriteFile("in.flv", build(input));
    SetBatchMode(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatErr::ResetForTests();
        auto flv = New<oFlv>();
        flv->LoadFromFile(name);
        ASSERT_EQ(flv->Tags.Count(), input.size());
        c.change(*TagAt<oFlvTag>(*flv, c.tag));
        std::vector<TagFields> expected = input;
        c.written(expected[c.tag - 1]);
        flv->SaveToFile(PathOf("out.flv"), true);
        EXPECT_TRUE(ReadFile(PathOf("out.flv")) == build(expected).data);
    }
}

// The play time of MP3 sound comes from bits of its first frame header, which an audio tag read
// from a file keeps instead of reading its view of the file again; once its data is changed or
// replaced, the bits come from the data as it is then.
TEST_F(FlvFileTest, Mp3PlayTimeFollowsTheSoundDataAsItIsNow) {
    Bytes file = FlvStart(kFlvHasAudio);
    AddTag(file, 8, 0, Bytes::Hex("2E FF FB 90").Fill(413, 0x44));  // MPEG-1, 128 kbit/s, 416 bytes
    const std::string name = WriteFile("mp3.flv", file);
    SetBatchMode(true);
    const Bytes slower = Bytes::Hex("FF FB 50").Fill(413, 0x44);  // 64 kbit/s
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile);
        auto flv = New<oFlv>();
        if (fromFile) {
            flv->LoadFromFile(name);
        } else {
            ASSERT_EQ(ReadInto(*flv, file), "");
        }
        auto* audio = TagAt<oFlvAudioTag>(*flv, 1);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->SoundData.Stream.Borrowed(), fromFile);
        EXPECT_EQ(audio->GetLength(), 26);
        auto copy = New<oFlvAudioTag>();
        audio->CopyTo(*copy);
        EXPECT_EQ(copy->GetLength(), 26);
        audio->SoundData.Stream.SetPosition(3);
        audio->SoundData.Stream.WriteByte(0x50);
        EXPECT_EQ(audio->GetLength(), 52);
        flv = New<oFlv>();
        flv->LoadFromFile(name);
        audio = TagAt<oFlvAudioTag>(*flv, 1);
        audio->SoundData.Assign(*StreamOf(slower), static_cast<uint32_t>(slower.size()));
        EXPECT_EQ(audio->GetLength(), 52);
    }
}

// Another process cuts the input after it was loaded but before the tags that borrow its bytes
// are saved: the save fails and neither writes nor replaces anything.
TEST_F(FlvFileTest, InputCutBeforeSavingFailsTheSave) {
    ZAVRIN_LINUX_ONLY("a mapped file cut shorter (Windows refuses the cut)");
    Bytes file = FlvStart();
    const Bytes payload = Bytes().U8(0x2E).Fill(4095, 0x55);
    for (int i = 0; i < 64; ++i) AddTag(file, 8, 26 * i, payload);
    const std::string name = WriteFile("cut.flv", file);
    const std::string target = WriteFile("target.flv", Bytes::Hex("01 02 03"));
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->LoadFromFile(name);
    ASSERT_EQ(truncate(name.c_str(), 4096), 0);
    EXPECT_EQ(ErrorOf<koException>([&] { flv->SaveToFile(target, true); }),
              "File changed while it was read: " + name);
    EXPECT_EQ(ReadFile(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(FlvTypes, AreRegisteredAndCreateTheirObjects) {
    for (uint16_t id : {0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4006, 0x4014}) {
        const TypeInfo* info = sFactory().Find(id);
        ASSERT_NE(info, nullptr) << std::hex << id;
        oRef<oBase> object(info->create());
        ASSERT_TRUE(object) << std::hex << id;
        EXPECT_EQ(object->TypeId(), id);
    }
}
