// The repair stage that gives a recording whose times restart or jump one continuous timeline: a
// table of recordings built in code, each with the exact times written and the ledger.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/oFlv.h"
#include "repair/RepairLedger.h"
#include "repair/Timeline.h"
#include "support/RecordingBuilder.h"
#include "support/RepairDamages.h"
#include "support/ScratchDir.h"

namespace zavrin::test {
namespace {

// A stretch of a recording as a recorder writes it: per frame a picture (a keyframe every fifth)
// and a sound 20 ms later, from start on at step ms a frame. Payloads differ tag by tag.
struct Stretch {
    // In milliseconds. A time before 0 is given as its unsigned wrap: with uint32_t(-40) and a
    // step of 40, the first picture is at -40 and the second wraps round to 0.
    uint32_t start;
    uint32_t frames;
    uint32_t step = 40;
    // When set, sound and picture share one time, so putting the sound first does not make the
    // times run backwards.
    bool audioFirst = false;  // the sound of each frame before its picture
};

// A frame gives two tags, so in a single stretch the picture of frame f is tag 2f, or 2f + 1 with
// audioFirst; the tag numbers in the tables below rest on this. The frame count begins again with
// each stretch, which therefore opens with a keyframe.
std::vector<TagSpec> Build(const std::vector<Stretch>& stretches) {
    std::vector<TagSpec> tags;
    // Runs on across the stretches, so that a restart at the same times is not a repeat of the
    // same payloads. It is one byte wide: past 255 tags seeds would come round again, and the
    // longest recording here has 140.
    uint8_t seed = 0;
    for (const Stretch& s : stretches)
        for (uint32_t f = 0; f < s.frames; ++f) {
            const uint32_t t = s.start + f * s.step;
            TagSpec video{9, t, Filler(f % 5 == 0 ? 0x12 : 0x22, 30 + f % 7, ++seed)};
            TagSpec audio{8, t + 20, Filler(0x2E, 20 + f % 3, ++seed)};
            if (s.audioFirst) audio.time = t;
            tags.push_back(s.audioFirst ? audio : video);
            tags.push_back(s.audioFirst ? video : audio);
        }
    return tags;
}

// Only the sound: an AAC-like track at 23 ms a frame.
std::vector<TagSpec> Sound(const std::vector<uint32_t>& starts, uint32_t frames) {
    // Ten frames from 0 end at 207 ms, so a restart continued one frame later lands on 230.
    std::vector<TagSpec> tags;
    uint8_t seed = 0;
    for (uint32_t start : starts)
        for (uint32_t f = 0; f < frames; ++f) tags.push_back({8, start + f * 23, Filler(0x2E, 24, ++seed)});
    return tags;
}

// An expected ledger entry. The tag is an index from 0 into the input, not the written file, and
// the times are signed so that a start of -40 can be stated as such.
struct Timed {
    Kind kind;
    uint32_t tag;
    int64_t from, to;
};

// Takes the tags through a real file: written, loaded, given to the timeline stage alone,
// serialised and parsed back. The result can thus be compared with a list of tags, or passed in
// again for a second repair.
std::vector<TagSpec> Repaired(const std::vector<TagSpec>& tags, RepairLedger& ledger, uint32_t maxGap) {
    ScratchDir dir;
    const std::string path = (dir.Dir() / "in.flv").string();
    const Bytes bytes = FileOf(tags);
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before it is loaded.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
    StatErr::ResetForTests();
    SetBatchMode(true);
    auto flv = New<oFlv>();
    flv->LoadFromFile(path);
    RepairTimeline(*flv, ledger, maxGap);
    koStream out;
    flv->WriteFlv(out);
    return TagsOf(std::vector<uint8_t>(out.Data(), out.Data() + out.Size()));
}

// Adds ms to the times of tags [from, to).
std::function<void(std::vector<TagSpec>&)> Shift(size_t from, size_t to, int64_t ms) {
    // Captures by copy, because the function is called long after the arguments of Shift are gone.
    return [=](std::vector<TagSpec>& t) {
        // The sum is cut to 32 bits, which makes wrapped times come out right: 4294967256 (-40)
        // plus 40 gives 0.
        for (size_t i = from; i < to && i < t.size(); ++i) t[i].time = static_cast<uint32_t>(t[i].time + ms);
    };
}

// Each row states its expected times as a change to its own input, so payloads and tag order are
// checked to be untouched as well. A restart is expected one frame after the last picture, 360 +
// 40 = 400 ms, and the sound moves by the same amount, which keeps its distance from the picture.
TEST(TimelineTest, JumpsAndRestartsAreClosedAndTheRecordingsOwnSpacingIsLeftAlone) {
    // Stretches of 10 frames: 20 tags, the last picture 360 ms after the first, the last sound 380.
    const uint32_t hour = 3'600'000;
    const struct {
        const char* what;
        std::vector<TagSpec> tags;
        uint32_t maxGap;
        // Null means that the times are expected back as they were given.
        std::function<void(std::vector<TagSpec>&)> expect;  // from the input's times
        std::vector<Timed> ledger;
    } cases[] = {
        {"a restart at 0: one frame after the last picture",
         Build({{0, 10}, {0, 10}}),
         500,
         Shift(20, 40, 400),
         {{Kind::TimeJump, 20, 0, 400}}},
        {"a restart whose sound comes first moves with its picture",
         Build({{0, 10, 40, true}, {0, 10, 40, true}}),
         500,
         Shift(20, 40, 400),
         {{Kind::TimeJump, 21, 0, 400}}},
        {"a jump of 30 s forward",
         Build({{0, 10}, {30'360, 10}}),
         500,
         Shift(20, 40, 400 - 30'360),
         {{Kind::TimeJump, 20, 30'360, 400}}},
        {"a jump of 2 s back",
         Build({{0, 60}, {2'400 - 2'000, 10}}),
         500,
         Shift(120, 140, 2'000),
         {{Kind::TimeJump, 120, 400, 2'400}}},
        {"a negative start",
         Build({{uint32_t(-40), 10}}),
         500,
         Shift(0, 20, 40),
         {{Kind::StartRebased, 0, -40, 0}}},
        {"a start at one hour, then a restart",
         Build({{hour, 10}, {0, 10}}),
         500,
         [](std::vector<TagSpec>& t) {
             // The two stretches move in opposite directions: the first loses the hour and ends at
             // 360 ms, and the second is then placed from 400.
             Shift(0, 20, -int64_t{hour})(t);
             Shift(20, 40, 400)(t);
         },
         {{Kind::StartRebased, 0, hour, 0}, {Kind::TimeJump, 20, 0, 400}}},
        {"only sound, restarting: judged at every frame",
         Sound({0, 0}, 10),
         500,
         Shift(10, 20, 230),
         {{Kind::TimeJump, 10, 0, 230}}},
        {"a gap of 700 ms is a jump",
         Build({{0, 10}, {1'060, 10}}),
         500,
         Shift(20, 40, -660),
         {{Kind::TimeJump, 20, 1'060, 400}}},
        {"... and not with --max-gap 1000", Build({{0, 10}, {1'060, 10}}), 1000, nullptr, {}},
        {"a stall of 300 ms", Build({{0, 10}, {700, 10}}), 500, nullptr, {}},
        {"variable frame rate", Build({{0, 5, 33}, {200, 5, 50}, {450, 5, 33}}), 500, nullptr, {}},
        // Frame 7 is inside the second GOP; frame 10 begins the third.
        {"a jump of 30 s forward inside a GOP",
         [] {
             // Tag 14 is the picture of frame 7, at 280 ms; the shift puts it at 30,280, while the
             // picture before it stays at 240.
             auto t = Build({{0, 20}});
             Shift(14, 40, 30'000)(t);
             return t;
         }(),
         500,
         Shift(14, 40, -30'000),
         {{Kind::TimeJump, 14, 30'280, 280}}},
        {"... and one at the next keyframe, the sound first: both tracks keep their timing",
         [] {
             // With the sound first, tags 14 and 20 are sounds, yet the ledger is to name the
             // pictures after them, 15 and 21. The shifts add up from tag 20 on, so the picture of
             // frame 10 is read at 60,400; that input time is what the ledger holds, not one
             // already corrected by the first jump.
             auto t = Build({{0, 20, 40, true}});
             Shift(14, 40, 30'000)(t);
             Shift(20, 40, 30'000)(t);
             return t;
         }(),
         500,
         [](std::vector<TagSpec>& t) {
             Shift(14, 40, -30'000)(t);
             Shift(20, 40, -30'000)(t);
         },
         {{Kind::TimeJump, 15, 30'280, 280}, {Kind::TimeJump, 21, 60'400, 400}}},
        {"a picture before the one it follows is set to its time",
         [] {
             // The picture before is tag 4, at 80 ms. The expected time is 80, not the 120 that
             // the picture had before it was changed.
             auto t = Build({{0, 10}});
             t[6].time = 40;  // the fourth picture (120 ms) said to be 40
             return t;
         }(),
         500,
         [](std::vector<TagSpec>& t) { t[6].time = 80; },
         {{Kind::TimeClamped, 6, 40, 80}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepairLedger ledger;
        const std::vector<TagSpec> written = Repaired(c.tags, ledger, c.maxGap);
        std::vector<TagSpec> expected = c.tags;
        // Calling an empty std::function would throw, hence the test.
        if (c.expect) c.expect(expected);
        EXPECT_EQ(written, expected);
        const auto at = Starts(c.tags);
        // Fatal, since the loop below indexes the ledger by the row's count; a mismatch also ends
        // the whole test, with the later rows not run.
        ASSERT_EQ(ledger.entries.size(), c.ledger.size());
        for (size_t i = 0; i < c.ledger.size(); ++i) {
            const RepairEntry& e = ledger.entries[i];
            EXPECT_EQ(e.kind, c.ledger[i].kind) << i;
            EXPECT_EQ(e.tag, c.ledger[i].tag) << i;
            EXPECT_EQ(e.offset, at[c.ledger[i].tag]) << i;
            EXPECT_EQ(e.timeFrom, c.ledger[i].from) << i;
            EXPECT_EQ(e.timeTo, c.ledger[i].to) << i;
        }
        // Repaired again: nothing changes, nothing to report.
        RepairLedger again;
        // Must use the same limit: the row with a 700 ms gap kept under 1000 would be closed under
        // 500.
        EXPECT_EQ(Repaired(written, again, c.maxGap), written);
        EXPECT_TRUE(again.Empty());
    }
}

// The tags [from, to) of tags, their times moved by ms.
std::vector<TagSpec> Slice(const std::vector<TagSpec>& tags, size_t from, size_t to, int64_t ms = 0) {
    // The range must lie within tags; unlike Shift, nothing clips it.
    std::vector<TagSpec> part(tags.begin() + long(from), tags.begin() + long(to));
    for (TagSpec& t : part) t.time = static_cast<uint32_t>(t.time + ms);
    return part;
}

std::vector<TagSpec> Join(std::initializer_list<std::vector<TagSpec>> parts) {
    std::vector<TagSpec> tags;
    for (const auto& p : parts) tags.insert(tags.end(), p.begin(), p.end());
    return tags;
}

// Inputs are spliced from slices of one recording, so a slice used twice is a true repeat of
// payloads. In the first row, input tags 20 to 29 repeat 10 to 19 and are dropped; tag 30, at 200
// ms, then follows the picture at 360 and moves to 400. In the second, the recording breaks off
// after tag 15, so just six tags repeat, and tag 22 is the first new one: 120 ms becomes 320.
TEST(TimelineTest, WhatIsSentAgainAfterADiscontinuityIsDroppedAndNothingElse) {
    // Two stretches of 10 frames (GOPs of 5 pictures, 20 tags each); the second from 200 ms on.
    const auto base = Build({{0, 10}, {200, 10}});
    // The second stretch begins at 400, one frame after 360, so once the repeated GOP is gone no
    // jump is left to close.
    const auto later = Build({{0, 10}, {400, 10}});
    const auto still = [] {  // the second GOP's pictures and sound those of the first
        auto t = Build({{0, 10}});
        // Copies payloads but not times, which go on at 40 ms a frame: equal content alone must
        // not count as sent again.
        for (size_t i = 10; i < 20; ++i) t[i].payload = t[i - 10].payload;
        return t;
    }();
    const struct {
        const char* what;
        std::vector<TagSpec> tags, expected;
        std::vector<Timed> ledger;
        // Runs parallel to ledger and needs as many elements, since both are read with the same
        // index.
        std::vector<uint32_t> lost;  // tagsLost of each entry
    } cases[] = {
        {"a restart that sends the last GOP again: dropped, then the jump",
         Join({Slice(base, 0, 20), Slice(base, 10, 20, -200), Slice(base, 20, 40)}),
         Join({Slice(base, 0, 20), Slice(base, 20, 40, 200)}),
         {{Kind::GopDropped, 20, 0, 0}, {Kind::TimeJump, 30, 200, 400}},
         {10, 0}},
        {"a restart repeating the pictures of a GOP cut short: trimmed tag by tag",
         Join({Slice(base, 0, 16), Slice(base, 10, 20, -200), Slice(base, 20, 40)}),
         Join({Slice(base, 0, 16), Slice(base, 16, 20), Slice(base, 20, 40, 200)}),
         {{Kind::OverlapTrimmed, 16, 0, 0}, {Kind::TimeJump, 22, 120, 320}},
         {6, 0}},
        {"a GOP sent again with its own times: dropped, nothing moves",
         Join({Slice(later, 0, 20), Slice(later, 10, 20), Slice(later, 20, 40)}),
         later,
         {{Kind::GopDropped, 20, 0, 0}},
         {10}},
        {"a still picture repeated without a discontinuity is no duplicate", still, still, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepairLedger ledger;
        const std::vector<TagSpec> written = Repaired(c.tags, ledger, kDefaultMaxGapMs);
        EXPECT_EQ(written, c.expected);
        const auto at = Starts(c.tags);
        ASSERT_EQ(ledger.entries.size(), c.ledger.size());
        for (size_t i = 0; i < c.ledger.size(); ++i) {
            const RepairEntry& e = ledger.entries[i];
            EXPECT_EQ(e.kind, c.ledger[i].kind) << i;
            EXPECT_EQ(e.tag, c.ledger[i].tag) << i;
            EXPECT_EQ(e.offset, at[c.ledger[i].tag]) << i;
            EXPECT_EQ(e.tagsLost, c.lost[i]) << i;
            // For other kinds the row's from and to are not compared; the kind, tag, offset and
            // number of tags lost are what is checked.
            if (IsTimelineKind(e.kind)) {
                EXPECT_EQ(e.timeFrom, c.ledger[i].from) << i;
                EXPECT_EQ(e.timeTo, c.ledger[i].to) << i;
            }
        }
        RepairLedger again;
        EXPECT_EQ(Repaired(written, again, kDefaultMaxGapMs), written);
        EXPECT_TRUE(again.Empty());
    }
}

TEST(TimelineTest, TheLedgerSaysWhatMovedAndWhy) {
    RepairLedger ledger;
    // The written tags are ignored here; the wording is what is tested.
    Repaired(Build({{0, 10}, {0, 10}}), ledger, kDefaultMaxGapMs);
    ASSERT_EQ(ledger.entries.size(), 1u);
    EXPECT_EQ(ledger.entries[0].why,
              "video at 0 ms after 360 ms (360 ms back); continued one frame interval (40 ms) after 360 ms");
    EXPECT_EQ(ledger.Summary(), "repaired: 1 time jump closed");
    // The offset is that of tag 20: 13 bytes before the first tag, 20 times 15 bytes of tag header
    // and trailing size, and 324 + 209 bytes of picture and sound payload make 846, or 0x34E.
    // Changing the payload sizes in Build changes this text.
    EXPECT_EQ(ledger.CheckLines()[0], "time-jump at 0x0000034E, 0 ms -> 400 ms: " + ledger.entries[0].why);
}

}  // namespace
}  // namespace zavrin::test
