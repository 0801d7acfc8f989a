// Fuzzes the repairing reading and the repair stages: the input is written to a file and loaded as
// --repair loads it. Whatever the input, a load that succeeds writes a file that the plain reading
// loads in step, with the same tags, and that a second repair finds nothing to change in; each part
// the file would be cut into (--split), repaired again, is unchanged and cut no further. A load may
// fail (a file with no tag in step at all), but must never crash, leak or run away. With the tags
// walked ahead by helper threads in small segments, both readings, repairing and plain, give the
// same as without.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "flv/oFlv.h"
#include "repair/Parts.h"
#include "repair/RepairLedger.h"
#include "repair/Stages.h"

using namespace zavrin;

namespace {

std::string g_dir;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

void RemoveDir() {
    for (const char* name : {"/in.flv", "/out.flv", "/part.flv"}) std::remove((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

std::string BytesOf(oFlv& flv) {
    koStream out;
    flv.WriteFlv(out);
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// Loads read the tags walked ahead in segments of this many bytes while it lives (0: as usual).
struct Walking {
    explicit Walking(uint64_t segment) : on(segment != 0) {
        if (on) {
            oFlv::SetReadAhead(0, 4096);
            oFlv::SetWalkSegment(segment);
        }
    }
    ~Walking() {
        if (on) {
            oFlv::SetReadAhead(oFlv::kReadAheadFrom, oFlv::kReadAheadWindow);
            oFlv::SetWalkSegment(0);
        }
    }
    const bool on;
};

// The file's bytes as WriteFlv gives them, or false when the repairing load failed; with parts,
// also the bytes of each part it would be cut into.
bool Repaired(const std::string& path, std::string& written, RepairLedger& ledger,
              std::vector<std::string>* parts = nullptr, uint64_t segment = 0) {
    StatErr::ResetForTests();
    StatErr::Instance().SetBatch(true);
    oRef<oFlv> flv = New<oFlv>();
    flv->RepairInto(&ledger.entries);
    try {
        const Walking walking(segment);
        flv->LoadFromFile(path, segment ? 4096 : oFlv::kReadWindow);
        RepairStages(*flv, ledger);
    } catch (const std::exception&) {
        return false;
    }
    written = BytesOf(*flv);
    if (parts) {
        const std::vector<FilePart> plan = PlanParts(*flv);
        for (const FilePart& part : plan) {
            if (plan.size() == 1) break;
            if (part.from >= part.to) std::abort();
            parts->push_back(BytesOf(*BuildPart(*flv, part, ledger, kDefaultMaxGapMs)));
        }
    }
    return true;
}

// The plain reading's outcome: what it wrote, or its error.
std::string PlainLoaded(const std::string& path, uint64_t segment) {
    StatErr::ResetForTests();
    StatErr::Instance().SetBatch(true);
    oRef<oFlv> flv = New<oFlv>();
    try {
        const Walking walking(segment);
        flv->LoadFromFile(path, segment ? 4096 : oFlv::kReadWindow);
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
    return BytesOf(*flv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterAllTypes();
    char pattern[] = "/tmp/zavrin-fuzz-repair-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    g_dir = pattern;
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = g_dir + "/in.flv";
    const std::string out = g_dir + "/out.flv";
    if (!WriteFile(in, data, size)) std::abort();
    // Segments of 64 to 2,104 bytes, set by the input's last byte.
    const uint64_t segment = 64 + 8 * uint64_t{size ? data[size - 1] : 0u};
    if (PlainLoaded(in, 0) != PlainLoaded(in, segment)) std::abort();
    std::string written;
    RepairLedger ledger;
    std::vector<std::string> parts;
    const bool repaired = Repaired(in, written, ledger, &parts);
    {
        std::string walked;
        RepairLedger walkedLedger;
        std::vector<std::string> walkedParts;
        if (Repaired(in, walked, walkedLedger, &walkedParts, segment) != repaired) std::abort();
        if (repaired && (walked != written || walkedParts != parts ||
                         walkedLedger.entries.size() != ledger.entries.size()))
            std::abort();
    }
    if (!repaired) return 0;

    // The plain reading takes what the repair wrote, tag for tag.
    StatErr::ResetForTests();
    StatErr::Instance().SetBatch(true);
    oRef<oFlv> plain = New<oFlv>();
    auto stream = koStream::CreateOnMemory(reinterpret_cast<const uint8_t*>(written.data()),
                                           static_cast<int32_t>(written.size()));
    try {
        plain->ReadFlv(*stream);
    } catch (const std::exception&) {
        std::abort();
    }
    koStream again;
    plain->WriteFlv(again);
    if (again.Size() != written.size() ||
        std::string(reinterpret_cast<const char*>(again.Data()), again.Size()) != written)
        std::abort();

    // Repaired again: unchanged, and nothing to log but what stays as it was.
    if (!WriteFile(out, reinterpret_cast<const uint8_t*>(written.data()), written.size())) std::abort();
    std::string twice;
    RepairLedger second;
    if (!Repaired(out, twice, second) || twice != written) std::abort();
    for (const RepairEntry& e : second.entries)
        if (!IsReportOnly(e.kind)) std::abort();

    // Each part, repaired again: unchanged, and no part of it to cut off.
    const std::string partPath = g_dir + "/part.flv";
    for (const std::string& part : parts) {
        if (!WriteFile(partPath, reinterpret_cast<const uint8_t*>(part.data()), part.size())) std::abort();
        std::string again;
        RepairLedger partLedger;
        std::vector<std::string> further;
        if (!Repaired(partPath, again, partLedger, &further) || again != part || !further.empty())
            std::abort();
        for (const RepairEntry& e : partLedger.entries)
            if (!IsReportOnly(e.kind)) std::abort();
    }
    return 0;
}
