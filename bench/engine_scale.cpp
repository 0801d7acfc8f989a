// Times the metadata steps whose cost could grow faster than the file: the import of a file
// holding many stray onMetaData tags, and the keyframe index of a file of many keyframes.
//
//   engine_scale [stray tags] [keyframes]     (default: 100000 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchTags.h"
#include "amf/oAmfArray.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "engine/KeyframeIndex.h"
#include "engine/MetaDataObject.h"
#include "flv/oFlv.h"
#include "flv/oFlvVideoTag.h"

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

using bench::Tag;

// A file whose every other tag is a valid onMetaData tag, the rest video frames.
int StrayImport(uint32_t stray) {
    koStream bytes;
    // The length is passed because the header holds zero bytes, at which a C string would end.
    bytes.WriteBlock("FLV\x01\x05\x00\x00\x00\x09", 9);
    bytes.WriteU32BE(0);
    // In AMF0: a string (02) of length 000A with the ten letters of the name, then an ECMA array
    // (08) with count 0, closed by 00 00 09.
    const std::vector<uint8_t> meta = {0x02, 0x00, 0x0A, 'o',  'n',  'M',  'e',  't',  'a',  'D', 'a',
                                       't',  'a',  0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09};
    const std::vector<uint8_t> video = {0x22, 0x00, 0x00, 0x84, 0x02, 0x93, 0x26};
    for (uint32_t i = 0; i < stray; ++i) {
        Tag(bytes, 18, i * 40, meta);
        Tag(bytes, 9, i * 40, video);
    }
    // Stream positions count from 1, and writing left the position at the end, so it goes back
    // before the read.
    bytes.SetPosition(1);
    auto flv = New<oFlv>();
    flv->ReadFlv(bytes);
    auto metaData = New<MetaDataObject>();
    // The clock starts after the parse, so only the import is measured.
    const auto start = Clock::now();
    metaData->ImportMetaData(*flv);
    const double took = Seconds(start);
    // The input pairs each onMetaData tag with one video tag, so a complete import leaves exactly
    // the video tags: by default 100,000 of 200,000.
    if (flv->TagCount() != stray) {
        std::fprintf(stderr, "import left %u tags, expected %u\n", flv->TagCount(), stray);
        return 1;
    }
    std::printf("import, %u onMetaData tags among %u: %.3f s (%u warnings)\n", stray, 2 * stray, took,
                StatErr::Instance().WarningCount());
    return 0;
}

// Builds the tags in memory instead of parsing a file, then times the three steps of indexing one
// by one.
int KeyframeIndex(uint32_t keyframes) {
    auto flv = New<oFlv>();
    flv->Tags.Reserve(keyframes);
    for (uint32_t i = 0; i < keyframes; ++i) {
        auto* tag = Create<oFlvVideoTag>();
        tag->TimeStamp.Value = i * 40;
        // Frame type 1 in the high half marks a keyframe, codec 2 in the low half is H.263. The
        // count check at the end needs every tag to be a keyframe.
        tag->VideoFlags.Value = 0x12;
        tag->VideoFlags.SetUnassigned(false);
        tag->VideoData.Stream.WriteBlock("\x00\x00\x84\x02\x93\x26", 6);
        flv->Tags.Add(tag);
    }
    auto meta = New<MetaDataObject>();
    meta->ImportMetaData(*flv);
    oAmfArray* positions = nullptr;
    oAmfArray* times = nullptr;
    auto start = Clock::now();
    BuildKeyframeIndex(*meta, *flv, positions, times, false);
    const double build = Seconds(start);
    start = Clock::now();
    InsertMetaTags(*meta, *flv, true);
    const double insert = Seconds(start);
    start = Clock::now();
    // Tags put in ahead of a keyframe move its offset in the file, so positions are filled in only
    // after the insertion.
    AssignKeyframePositions(*flv, *positions);
    const double assign = Seconds(start);
    if (positions->Items.Count() != keyframes) return 1;
    std::printf("keyframe index, %u keyframes: build %.3f s, insert %.3f s, positions %.3f s\n", keyframes,
                build, insert, assign);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAllTypes();
    SetBatchMode(true);
    const uint32_t stray = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const uint32_t keyframes = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000000;
    try {
        // The second benchmark is skipped when the first fails.
        if (StrayImport(stray) != 0 || KeyframeIndex(keyframes) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
