// The tag list keeps audio and video tags read from a file as records and makes their objects on
// demand. A file read from memory gets an object for every tag: the two must be told apart by
// nothing but memory, so every case is loaded both ways and compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/MemoryMap.h"
#include "core/koStream.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/FlvTestSupport.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"

namespace zavrin::test {
namespace {

std::vector<uint8_t> Native(oBase& object) {
    koStream stream;
    object.SaveToStream(stream);
    return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

std::vector<uint32_t> Times(oFlv& flv) {
    std::vector<uint32_t> times;
    for (uint32_t i = 1; i <= flv.TagCount(); ++i) times.push_back(flv.TagAt(i)->TimeStamp.Value);
    return times;
}

class TagRecordTest : public FlvTest {
  protected:
    oRef<oFlv> FromFile(const std::vector<uint8_t>& bytes) {
        auto flv = New<oFlv>();
        flv->LoadFromFile(dir.Write("in.flv", bytes));
        return flv;
    }
    oRef<oFlv> FromMemory(const std::vector<uint8_t>& bytes) {
        auto flv = New<oFlv>();
        auto stream = koStream::CreateOnMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
        flv->ReadFlv(*stream);
        return flv;
    }

    // Statistics, the written file and, tag by tag, the objects made from the records.
    void ExpectSame(const std::vector<uint8_t>& bytes) {
        auto records = FromFile(bytes);
        auto objects = FromMemory(bytes);
        ASSERT_EQ(records->TagCount(), objects->TagCount());
        // Before the statistics, a record's end time is an object's: 0, whatever the tag's time.
        for (uint32_t i = 1; i <= objects->TagCount(); ++i)
            EXPECT_EQ(records->Tags.Peek(i - 1)->EndTime, objects->TagAt(i)->EndTime) << i;

        StreamTotals t1, t2;
        std::vector<KeyframeEntry> k1, k2;
        ScanTags(*records, t1, k1);
        ScanTags(*objects, t2, k2);
        EXPECT_EQ(records->Duration, objects->Duration);
        EXPECT_EQ(std::vector<uint64_t>({t1.totalBytes, t1.videoBytes, t1.audioBytes, t1.dataBytes, t1.keyFrames,
                                         t1.videoFrames, t1.audioFrames, t1.pictures}),
                  std::vector<uint64_t>({t2.totalBytes, t2.videoBytes, t2.audioBytes, t2.dataBytes, t2.keyFrames,
                                         t2.videoFrames, t2.audioFrames, t2.pictures}));
        ASSERT_EQ(k1.size(), k2.size());
        for (size_t i = 0; i < k1.size(); ++i) {
            EXPECT_EQ(k1[i].time, k2[i].time);
            EXPECT_EQ(k1[i].fileOffset, k2[i].fileOffset);
        }
        EXPECT_EQ(KeyframeFilePositions(*records), KeyframeFilePositions(*objects));
        EXPECT_EQ(records->VideoCodecId(), objects->VideoCodecId());
        EXPECT_EQ(records->AudioCodecId(), objects->AudioCodecId());
        EXPECT_EQ(records->LastKeyframeTimeStamp(), objects->LastKeyframeTimeStamp());
        EXPECT_EQ(records->CanSeekToEnd(), objects->CanSeekToEnd());
        EXPECT_EQ(records->AudioDelay(), objects->AudioDelay());
        int32_t w1, h1, w2, h2;
        records->GetPictureSize(w1, h1);
        objects->GetPictureSize(w2, h2);
        EXPECT_EQ(w1, w2);
        EXPECT_EQ(h1, h2);
        // Written before any object was made from a record, then again after every one was.
        const std::vector<uint8_t> written = Written(*objects);
        EXPECT_EQ(Written(*records), written);
        for (uint32_t i = 1; i <= objects->TagCount(); ++i) {
            SCOPED_TRACE(i);
            oFlvTag* made = records->TagAt(i);
            oFlvTag* read = objects->TagAt(i);
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->TypeId(), read->TypeId());
            EXPECT_EQ(made->EndTime, read->EndTime);
            // Script tags refer to their values by identity, which differs between two objects;
            // the written file above compares them.
            if (made->TypeId() != kFlvAmfTagId) {
                EXPECT_EQ(Native(*made), Native(*read));
            }
            EXPECT_EQ(records->TagAt(i), made) << "made once, then kept";
        }
        EXPECT_EQ(Written(*records), written);
    }

    ScratchDir dir;
};

TEST_F(TagRecordTest, RecordsBehaveAsTheObjectsReadFromMemory) {
    const struct {
        const char* name;
        TagList tags;
    } cases[] = {
        {"mixed media",
         TagList(3)
             .Script(0, Event("onMetaData", Mixed(Bytes())))
             .Audio(0, PcmAudio(40))
             .Video(0, KeyFrame())
             .Audio(23, Mp3Audio())
             .Audio(30, Bytes::Hex("2E FF"))  // an MP3 frame header cut short
             .Video(40, InterFrame())
             .Audio(50, Bytes())  // empty: an object, kept raw
             .Tag(7, 60, Bytes::Hex("01 02"))
             .Video(0x1000010, AvcKeyFrame())  // past 2^24 ms
             .Audio(0x1000020, PcmAudio(26))},
        {"AAC configuration and frames",
         TagList()
             .Audio(0, Bytes::Hex("AF 00 12 10"))
             .Audio(0, Bytes::Hex("AF 01 21 10 04"))
             .Audio(23, Bytes::Hex("AF 01 21 10 04"))
             .Audio(46, Bytes::Hex("AF"))},
        {"video only, last one a keyframe", TagList().Video(0, KeyFrame()).Video(33, InterFrame()).Video(66, KeyFrame())},
        // Ends more than 65 s after the tag's time: a frame before a long gap, a long sound, and
        // the last frame, which lasts as long as the sound after it.
        {"end times far after the tags' times",
         TagList()
             .Video(0, KeyFrame())
             .Audio(0, PcmAudio(70000))
             .Video(70000, InterFrame())
             .Video(70040, KeyFrame())
             .Audio(140000, PcmAudio(40))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSame(c.tags.bytes.data);
    }
}

// A record holds the largest payload offset, size and time bit for bit, beside the flags packed
// with them; a larger offset is refused, and the loader keeps such a tag as an object.
TEST_F(TagRecordTest, RecordsHoldTheirLargestValues) {
    auto* file = new TMemoryMappedFile;  // never read: records only name their file
    {
        oFlvTagList list;
        const uint64_t largest = (uint64_t{1} << 37) - 1;
        ASSERT_TRUE(list.AddRecord(*file, largest, 0xFFFFFF, kFlvVideo, 0xFFFFFFFF, 0xAB, 0xCD, true));
        ASSERT_TRUE(list.AddRecord(*file, 15, 1, kFlvAudio, 0, 0, 0, false));
        EXPECT_FALSE(list.AddRecord(*file, largest + 1, 1, kFlvAudio, 0, 0, 0, false));
        ASSERT_EQ(list.Count(), 2u);
        const auto& big = list.At(0);
        EXPECT_FALSE(oFlvTagList::IsObject(big));
        EXPECT_EQ(oFlvTagList::PayloadOffset(big), largest);
        EXPECT_EQ(oFlvTagList::PayloadSize(big), 0xFFFFFFu);
        EXPECT_EQ(oFlvTagList::Type(big), kFlvVideo);
        EXPECT_TRUE(oFlvTagList::SizeBefore(big));
        EXPECT_EQ(big.time, 0xFFFFFFFFu);
        EXPECT_EQ(big.lead, 0xAB);
        EXPECT_EQ(big.kept, 0xCD);
        const auto& small = list.At(1);
        EXPECT_EQ(oFlvTagList::PayloadOffset(small), 15u);
        EXPECT_EQ(oFlvTagList::PayloadSize(small), 1u);
        EXPECT_EQ(oFlvTagList::Type(small), kFlvAudio);
        EXPECT_FALSE(oFlvTagList::SizeBefore(small));
        // End times the records hold: none yet, the tag's own time, the latest one.
        EXPECT_EQ(list.EndTime(0), 0u);
        list.SetEndTime(0, 0xFFFFFFFF);
        EXPECT_EQ(list.EndTime(0), 0xFFFFFFFFu);
        for (const uint32_t end : {0u, 1u, 65534u}) {
            list.SetEndTime(1, end);
            EXPECT_EQ(list.EndTime(1), end);
        }
        EXPECT_FALSE(oFlvTagList::IsObject(list.At(1)));
    }
    file->Release();
}

// A tag with a stream id other than 0 keeps it, whichever way it was read.
TEST_F(TagRecordTest, StreamIdIsKept) {
    TagList tags;
    tags.Audio(0, PcmAudio(20)).Video(0, KeyFrame());
    std::vector<uint8_t> bytes = tags.bytes.data;
    bytes[13 + 8] = 0x12;  // stream id of the first tag
    bytes[13 + 10] = 0x34;
    ExpectSame(bytes);
}

TEST_F(TagRecordTest, EveryDataFileGivesTheSameAnswersBothWays) {
    for (const auto& entry : std::filesystem::directory_iterator(ZAVRIN_TEST_DATA)) {
        if (entry.path().extension() != ".flv") continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ExpectSame(bytes);
    }
}

// Taking entries out and putting them in anywhere keeps the order of the rest, whether the list
// moves the entries before or after the place (it moves the shorter side). The long list outgrows
// a heap block into a large one, and grows again there.
TEST_F(TagRecordTest, EditsKeepTheOrderOfTheRest) {
    for (const uint32_t n : {40u, 200000u}) {
        SCOPED_TRACE(n);
        TagList tags;
        for (uint32_t i = 0; i < n; ++i) tags.Audio(i, PcmAudio(1));
        auto flv = FromFile(tags.bytes.data);
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < n; ++i) expected.push_back(i);

        auto extra = [] {
            oFlvTag* tag = CreateFlvTag(kFlvScriptData);
            tag->TimeStamp.Value = 1000000;
            return tag;
        };
        flv->Tags.Delete(1);  // front half: the entries before move
        expected.erase(expected.begin());
        flv->Tags.Delete(n - 5);  // back half: the entries after move
        expected.erase(expected.begin() + (n - 6));
        flv->Tags.Insert(1, extra());
        expected.insert(expected.begin(), 1000000);
        flv->Tags.Insert(n - 10, extra());
        expected.insert(expected.begin() + (n - 11), 1000000);
        // Dropping records of the type offered makes their objects; near the front and near the back.
        const uint32_t dropped = flv->Tags.DeleteWhere(kFlvAudio, [n](oBase* item) {
            const uint32_t time = static_cast<oFlvTag*>(item)->TimeStamp.Value;
            return time == 3 || time == 5 || time == n - 3;
        });
        EXPECT_EQ(dropped, 3u);
        std::erase_if(expected, [n](uint32_t t) { return t == 3 || t == 5 || t == n - 3; });
        // Added at the end after all that: the list grows again.
        for (int k = 0; k < 3; ++k) {
            flv->Tags.Add(extra());
            expected.push_back(1000000);
        }
        EXPECT_EQ(Times(*flv), expected);

        // A pass that looks for another type than the records' is offered none of them.
        auto fresh = FromFile(tags.bytes.data);
        int asked = 0;
        EXPECT_EQ(fresh->Tags.DeleteWhere(kFlvVideo, [&](oBase*) { return ++asked, true; }), 0u);
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(fresh->TagCount(), n);
    }
}

}  // namespace
}  // namespace zavrin::test
