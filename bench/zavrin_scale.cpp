// Times the whole job on large generated files next to copying them and next to other tools that
// write a keyframe index, side by side in one run, and shows the peak memory of each.
//
//   zavrin_scale [--runs N] [--dir DIR] [--out-dir DIR] [--program PATH] [--huge] [--only NAME]
//                [--keep] [--size MB] [--tags N] [--hd]
//   zavrin_scale --scale [--runs N] [--dir DIR] [--out-dir DIR] [--program PATH] [--huge]
//   zavrin_scale --placements --disk DIR [--runs N] [--dir DIR] [--program PATH] [--size MB] [--hd]
//                [--huge]
//
// --only runs one input; --keep leaves the last input in DIR as zavrin_scale_in.flv. --out-dir
// puts the outputs in another directory than the inputs (default: the same). --size sets the
// media file's size in MB (default 1000) and --tags the small-tag file's tag count (default
// 1,200,000), for quick runs. --hd makes the media file's video that of a 720p stream at about
// 12 Mb/s (frames of 30 to 70 KB) instead of about 1.5 Mb/s (3 to 9 KB).
// With --scale, --tags and --size set the largest step instead.
// --placements runs the media file where input and output live in three placements: both in
// DIR (tmpfs by default), both in the --disk directory, and the input there with the output in
// DIR. Each row runs the program (or the library) beside its anchor: `cat IN > OUT` when the
// output is in memory, `cat IN > OUT && sync OUT` when it is on disk; there each run finds an
// existing output to replace, as a rewrite does, and the program makes the new file durable before
// the rename (a new name it does not sync). And yamdi, when installed. The rows name each
// directory's file system. Run as root, it adds rows on XFS and btrfs images it makes and mounts
// in the --disk directory (mkfs.xfs and mkfs.btrfs from xfsprogs and btrfs-progs; skipped with a
// note otherwise): the program in the GNU interface, whose output shares the input's blocks there,
// against `cat IN > T && sync T && mv T OUT` and yamdi, with the new space each output took (its
// extents that FIEMAP does not mark shared); with --huge also for the file over 4 GiB.
// --scale shows how the cost grows with the input instead: the small-tag file at 100,000 to
// 2,000,000 tags (time per tag) and the media file at 100 MB to 1 GB, and 5 GB with --huge (time
// per byte, beside cat), for the library run and, with --program, the program.
//
// Inputs, generated into DIR (default /dev/shm, so that the disk does not set the pace):
//   media     about 1 GB of audio and video at realistic sizes, a keyframe every 2 s
//   small     1.2 million small tags
//   long      a 5-hour recording whose times cross 2^24 ms (the extended timestamp byte)
//   huge      (--huge only) a file over 4 GiB
// Contenders, each run alternately, N times (default 3), output into DIR:
//   program   PATH IN OUT /k, when --program is given
//   library   this build's load, statistics, metadata import, keyframe index and save, in a child
//             process of its own (this program started again in a hidden mode)
//   cat       cat IN > OUT
//   yamdi, flvmeta, ffmpeg (-c copy -flvflags add_keyframe_index), when installed
// Printed: the median wall time, the ratio of the first contender's time to each contender's
// (below 1: faster than that contender), the peak resident set (ru_maxrss from wait4; it counts
// the mapped input's pages that were touched) and the peak of anonymous memory (RssAnon of
// /proc/PID/status, sampled every 2 ms).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "amf/oAmfArray.h"
#include "core/StatErr.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "engine/KeyframeIndex.h"
#include "engine/MetaDataObject.h"
#include "flv/oFlv.h"

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// Input files

class FlvWriter {
  public:
    explicit FlvWriter(const std::string& name) : m_file(std::fopen(name.c_str(), "wb")) {
        if (!m_file) {
            std::perror(name.c_str());
            std::exit(2);
        }
        std::setvbuf(m_file, nullptr, _IOFBF, 1 << 22);
        static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
        Put(header, sizeof header);
    }
    ~FlvWriter() { std::fclose(m_file); }

    void Tag(uint8_t type, uint32_t time, const uint8_t* payload, uint32_t size) {
        const uint8_t h[11] = {type,
                               static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8),
                               static_cast<uint8_t>(size),
                               static_cast<uint8_t>(time >> 16),
                               static_cast<uint8_t>(time >> 8),
                               static_cast<uint8_t>(time),
                               static_cast<uint8_t>(time >> 24),
                               0,
                               0,
                               0};
        Put(h, sizeof h);
        Put(payload, size);
        const uint32_t previous = 11 + size;
        const uint8_t p[4] = {static_cast<uint8_t>(previous >> 24), static_cast<uint8_t>(previous >> 16),
                              static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)};
        Put(p, 4);
        ++tags;
    }
    uint64_t bytes = 0, tags = 0;

  private:
    void Put(const void* p, size_t n) {
        if (n && std::fwrite(p, 1, n, m_file) != n) {
            std::perror("write");
            std::exit(2);
        }
        bytes += n;
    }
    FILE* m_file;
};

// A small onMetaData tag such as a recorder writes, to be replaced.
const std::vector<uint8_t> kOldMeta = {0x02, 0x00, 0x0A, 'o',  'n',  'M',  'e',  't',  'a',  'D',
                                       'a',  't',  'a',  0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08,
                                       'd',  'u',  'r',  'a',  't',  'i',  'o',  'n',  0x00, 0,
                                       0,    0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x09};

// Deterministic bytes, so that nothing compresses or repeats page by page.
struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15u;
    uint32_t Next() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return static_cast<uint32_t>(state);
    }
    void Fill(std::vector<uint8_t>& v, size_t from) {
        for (size_t i = from; i < v.size(); ++i) v[i] = static_cast<uint8_t>(Next());
    }
};

// Audio: MP3 at 128 kbit/s, one 417-byte frame per 26 ms tag. Video: H.263 at 25 frames a second,
// inter frames of 3-9 KB, a keyframe of 40-60 KB every 2 s. Each kind keeps its own clock, and
// the tags are interleaved by time.
struct MediaPlan {
    uint32_t fps = 25, gopFrames = 50;
    uint32_t interMin = 3000, interSpread = 6000, keyMin = 40000, keySpread = 20000;
    uint32_t audioBytes = 417;
};

// A 720p stream at about 12 Mb/s: 30 frames a second of 30 to 70 KB, keyframes of 150 to 250 KB.
constexpr MediaPlan kHdPlan{30, 60, 30000, 40000, 150000, 100000, 417};

uint64_t BuildMedia(const std::string& name, uint64_t targetBytes, uint64_t maxMs, const MediaPlan& plan) {
    FlvWriter out(name);
    Noise noise;
    out.Tag(18, 0, kOldMeta.data(), static_cast<uint32_t>(kOldMeta.size()));
    std::vector<uint8_t> audio(plan.audioBytes), video;
    noise.Fill(audio, 0);
    audio[0] = 0x2E, audio[1] = 0xFF, audio[2] = 0xFB, audio[3] = 0x90;
    uint64_t audioTime = 0, frame = 0;
    while (out.bytes < targetBytes && audioTime < maxMs) {
        const uint64_t videoTime = frame * 1000 / plan.fps;
        if (audioTime <= videoTime) {
            out.Tag(8, static_cast<uint32_t>(audioTime), audio.data(), plan.audioBytes);
            audioTime += 26;
            continue;
        }
        const bool key = frame % plan.gopFrames == 0;
        const uint32_t size = key ? plan.keyMin + noise.Next() % plan.keySpread
                                  : plan.interMin + noise.Next() % plan.interSpread;
        video.resize(size);
        noise.Fill(video, 0);
        // Flags (frame type, codec 2) and an H.263 picture header of 352 x 288.
        video[0] = key ? 0x12 : 0x22, video[1] = 0x00, video[2] = 0x00, video[3] = 0x80, video[4] = 0x01;
        out.Tag(9, static_cast<uint32_t>(videoTime), video.data(), size);
        ++frame;
    }
    return out.tags;
}

// Tiny tags in turn: a 24-byte audio tag, a 40-byte video tag, a keyframe every 3 s.
uint64_t BuildSmall(const std::string& name, uint32_t tags) {
    FlvWriter out(name);
    out.Tag(18, 0, kOldMeta.data(), static_cast<uint32_t>(kOldMeta.size()));
    std::vector<uint8_t> audio(24, 0x55), video(40, 0x66);
    audio[0] = 0x2E, audio[1] = 0xFF, audio[2] = 0xFB, audio[3] = 0x90;
    video[1] = 0x00, video[2] = 0x00, video[3] = 0x84, video[4] = 0x02, video[5] = 0x93;
    for (uint32_t i = 1; i < tags; ++i) {
        const uint32_t n = i / 2;
        if (i % 2) {
            out.Tag(8, n * 26, audio.data(), static_cast<uint32_t>(audio.size()));
        } else {
            video[0] = n % 75 == 0 ? 0x12 : 0x22;
            out.Tag(9, n * 40, video.data(), static_cast<uint32_t>(video.size()));
        }
    }
    return out.tags;
}

// ---------------------------------------------------------------------------------------------
// The library path, in a process of its own

int RunLibrary(const char* input, const char* output) {
    RegisterAllTypes();
    SetBatchMode(true);
    try {
        auto flv = New<oFlv>();
        flv->LoadFromFile(input);
        flv->ComputeEndTimes();
        auto meta = New<MetaDataObject>();
        meta->ImportMetaData(*flv);
        meta->SetNumber("duration", false, flv->GetDuration() / 1000.0);
        oAmfArray* positions = nullptr;
        oAmfArray* times = nullptr;
        BuildKeyframeIndex(*meta, *flv, positions, times, false);
        InsertMetaTags(*meta, *flv, true);
        AssignKeyframePositions(*flv, *positions);
        flv->SaveToFile(output, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "library run failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Running and measuring

struct Sample {
    double seconds = 0;
    long maxRssKiB = 0;
    long anonPeakKiB = 0;
    double newBytes = 0;  // what the file system's free space went down by (with a blocks directory)
    bool ok = false;
};

long AnonKiB(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    return 0;
}

// Starts argv with standard output going to stdoutFile when one is given.
Sample Run(const std::vector<std::string>& argv, const std::string& stdoutFile, bool quiet) {
    Sample sample;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return sample;
    if (pid == 0) {
        if (!stdoutFile.empty()) {
            const int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
            close(fd);
        } else {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        }
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        sample.anonPeakKiB = std::max(sample.anonPeakKiB, AnonKiB(pid));
        usleep(2000);
    }
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sample.maxRssKiB = usage.ru_maxrss;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

struct Contender {
    Contender(std::string n, std::vector<std::string> a, bool out = false)
        : name(std::move(n)), argv(std::move(a)), toStdout(out) {}
    std::string name;
    std::vector<std::string> argv;  // IN and OUT stand for the files
    bool toStdout = false;
    std::vector<Sample> samples;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs every contender runs times, alternated, and gives each one's median wall time and peaks.
struct Figures {
    double seconds = 0;
    long anonKiB = 0, maxRssKiB = 0;
    double newBytes = 0;  // median
    bool ok = true;
};

// The bytes of a file's extents that it shares with no other file: what it took of the file
// system's space (FIEMAP, once the file is on disk). The free space before and after a run
// would say the same later, when the file system has freed what the run before removed.
double UnsharedBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    constexpr unsigned kExtents = 512;
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    double unshared = 0;
    for (uint64_t from = 0;;) {
        std::memset(buffer.data(), 0, buffer.size());
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            if (!(e.fe_flags & FIEMAP_EXTENT_SHARED)) unshared += static_cast<double>(e.fe_length);
            from = e.fe_logical + e.fe_length;
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last) break;
    }
    close(fd);
    return unshared;
}

// Set when a run of the first contender (the program or the library) fails, so that the exit
// status tells a scripted run.
bool g_firstFailed = false;

// With replace, each run finds an empty file in the output's place instead of none: the program
// then replaces an existing file, which it makes durable before the rename.
void SyncFileSystemOf(const std::string& path) {
    if (const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// With blocks, each run's sample also holds the space its output took (outside the time).
std::vector<Figures> Collect(const std::string& input, const std::string& output,
                             std::vector<Contender> contenders, int runs, bool replace = false,
                             bool blocks = false) {
    for (int r = 0; r < runs; ++r) {
        for (auto& c : contenders) {
            std::vector<std::string> argv;
            for (const auto& a : c.argv) argv.push_back(a == "IN" ? input : a == "OUT" ? output : a);
            unlink(output.c_str());
            if (replace) close(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            // What the run before left to write back (yamdi does not sync) and to free (the output
            // it removed) is done first: these runs take milliseconds, and would pay for it.
            if (blocks) SyncFileSystemOf(output);
            Sample s = Run(argv, c.toStdout ? output : std::string(), &c != &contenders.front());
            if (blocks) s.newBytes = UnsharedBytes(output);
            struct stat out {};
            if (stat(output.c_str(), &out) != 0 || out.st_size == 0) s.ok = false;
            c.samples.push_back(s);
        }
    }
    unlink(output.c_str());
    std::vector<Figures> result;
    for (const auto& c : contenders) {
        Figures f;
        std::vector<double> t, blocks;
        for (const auto& s : c.samples) {
            t.push_back(s.seconds);
            blocks.push_back(s.newBytes);
            f.anonKiB = std::max(f.anonKiB, s.anonPeakKiB);
            f.maxRssKiB = std::max(f.maxRssKiB, s.maxRssKiB);
            f.ok = f.ok && s.ok;
        }
        f.seconds = Median(t);
        f.newBytes = Median(blocks);
        if (result.empty() && !f.ok) g_firstFailed = true;
        result.push_back(f);
    }
    return result;
}

void Measure(const std::string& label, const std::string& input, const std::string& output,
             const std::vector<Contender>& contenders, int runs, uint64_t tags) {
    struct stat st {};
    stat(input.c_str(), &st);
    const auto figures = Collect(input, output, contenders, runs);
    std::printf("\n%s: %.1f MB, %llu tags, %d runs each (median)\n", label.c_str(), st.st_size / 1e6,
                static_cast<unsigned long long>(tags), runs);
    std::printf("  %-10s %9s %9s %12s %12s %14s\n", "", "wall s", "ours/this", "maxrss MiB", "anon MiB",
                "anon B/tag");
    const double ours = figures.front().seconds;
    for (size_t i = 0; i < contenders.size(); ++i) {
        const Figures& f = figures[i];
        std::printf("  %-10s %9.3f %8.2fx %12.1f %12.1f %14.1f%s\n", contenders[i].name.c_str(), f.seconds,
                    f.seconds > 0 ? ours / f.seconds : 0, f.maxRssKiB / 1024.0, f.anonKiB / 1024.0,
                    tags ? f.anonKiB * 1024.0 / static_cast<double>(tags) : 0, f.ok ? "" : "  (failed)");
    }
    std::fflush(stdout);
}

// The file system a directory is on, by name for the common ones.
std::string FileSystemOf(const std::string& dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return "?";
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x01021994: return "tmpfs";
        case 0xEF53: return "ext4";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x794C7630: return "overlay";
        default: {
            char hex[24];
            std::snprintf(hex, sizeof hex, "fs 0x%lx", static_cast<unsigned long>(fs.f_type));
            return hex;
        }
    }
}

// One media file, three placements of input and output; each row's contenders run alternately
// and are compared with that row's anchor.
void Placements(const std::string& memoryDir, const std::string& diskDir, const std::string& program,
                const std::string& self, uint64_t mediaBytes, const MediaPlan& plan, int runs) {
    const std::string memoryIn = memoryDir + "/zavrin_scale_in.flv", diskIn = diskDir + "/zavrin_scale_in.flv";
    const std::string memoryOut = memoryDir + "/zavrin_scale_out.flv", diskOut = diskDir + "/zavrin_scale_out.flv";
    const uint64_t tags = BuildMedia(memoryIn, mediaBytes, UINT64_MAX, plan);
    BuildMedia(diskIn, mediaBytes, UINT64_MAX, plan);
    // The disk input is written back before the runs, so that its writeback does not fall into
    // theirs: the disk would otherwise be busy with it through the first of the disk rows.
    if (const int fd = open(diskIn.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        fsync(fd);
        close(fd);
    }
    struct stat st {};
    stat(memoryIn.c_str(), &st);
    const std::string memoryFs = FileSystemOf(memoryDir), diskFs = FileSystemOf(diskDir);
    struct Row {
        std::string label, input, output;
        bool durable;  // the output is on disk: the anchor syncs it
    };
    const Row rows[] = {
        {memoryFs + " -> " + memoryFs, memoryIn, memoryOut, false},
        {diskFs + " -> " + diskFs, diskIn, diskOut, true},
        {diskFs + " -> " + memoryFs, diskIn, memoryOut, false},
    };
    std::printf("\nplacements: media%s, %.1f MB, %llu tags, %d runs each (median); %s is %s, %s is %s\n",
                plan.interMin == kHdPlan.interMin ? " (hd)" : "", st.st_size / 1e6,
                static_cast<unsigned long long>(tags), runs, memoryDir.c_str(), memoryFs.c_str(),
                diskDir.c_str(), diskFs.c_str());
    std::printf("  %-16s %-14s %9s %10s %12s %12s %12s %12s\n", "input -> output", "", "wall s", "/anchor",
                "maxrss MiB", "anon MiB", "rss B/tag", "anon B/tag");
    for (const Row& row : rows) {
        std::vector<Contender> contenders;
        if (!program.empty())
            contenders.push_back(Contender("program", {program, "IN", "OUT", "/k"}));
        else
            contenders.push_back(Contender("library", {self, "--library-child", "IN", "OUT"}));
        if (row.durable)
            contenders.push_back(
                Contender("cat+sync", {"/bin/sh", "-c", "cat \"$0\" > \"$1\" && sync \"$1\"", "IN", "OUT"}));
        else
            contenders.push_back(Contender("cat", {"/bin/cat", "IN"}, true));
        if (Executable("/usr/bin/yamdi"))
            contenders.push_back(Contender("yamdi", {"/usr/bin/yamdi", "-i", "IN", "-o", "OUT"}));
        const auto figures = Collect(row.input, row.output, contenders, runs, row.durable);
        const double anchor = figures[1].seconds;
        for (size_t i = 0; i < contenders.size(); ++i) {
            const Figures& f = figures[i];
            std::printf("  %-16s %-14s %9.3f %9.2fx %12.1f %12.1f %12.1f %12.1f%s\n", i == 0 ? row.label.c_str() : "",
                        contenders[i].name.c_str(), f.seconds, anchor > 0 ? f.seconds / anchor : 0,
                        f.maxRssKiB / 1024.0, f.anonKiB / 1024.0, f.maxRssKiB * 1024.0 / static_cast<double>(tags),
                        f.anonKiB * 1024.0 / static_cast<double>(tags), f.ok ? "" : "  (failed)");
        }
        std::fflush(stdout);
    }
    unlink(memoryIn.c_str());
    unlink(diskIn.c_str());
}

// A file system image made in a directory and loop-mounted beside it; unmounted and removed at the
// end. Needs root and the file system's mkfs.
class LoopMount {
  public:
    LoopMount(const std::string& dir, const std::string& type, uint64_t bytes)
        : m_image(dir + "/zavrin_scale_" + type + ".img"), m_mount(dir + "/zavrin_scale_" + type) {
        if (geteuid() != 0) {
            why = "not root";
            return;
        }
        const std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f -m reflink=1 " : "mkfs.btrfs -q -f ";
        const std::string make = "mkdir -p '" + m_mount + "' && truncate -s " + std::to_string(bytes) + " '" +
                                 m_image + "' && " + mkfs + "'" + m_image +
                                 "' >/dev/null 2>&1 && mount -o loop '" + m_image + "' '" + m_mount +
                                 "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            why = "no " + type + " image could be made and mounted (mkfs." + type + " installed?)";
            std::system(("rmdir '" + m_mount + "' 2>/dev/null; rm -f '" + m_image + "'").c_str());
            return;
        }
        m_mounted = true;
    }
    ~LoopMount() {
        if (m_mounted)
            std::system(
                ("umount '" + m_mount + "' && rmdir '" + m_mount + "' && rm -f '" + m_image + "'").c_str());
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    const std::string& Dir() const { return m_mount; }
    std::string why;  // empty once mounted

  private:
    std::string m_image, m_mount;
    bool m_mounted = false;
};

// The rows on file systems that share blocks between files: the media file (and with huge the file
// over 4 GiB) on loop-mounted XFS and btrfs images in diskDir, the program (GNU interface, so that
// the metadata is padded for shared blocks) writing an output beside its input, and again with
// --share-blocks=never, against `cat IN > T && sync T && mv T OUT` and yamdi, with the space each
// output took.
void SharedPlacements(const std::string& diskDir, const std::string& program, uint64_t mediaBytes,
                      const MediaPlan& plan, bool huge, int runs) {
    std::printf("\nshared blocks: input and output on one loop-mounted file system, %d runs each (median)\n",
                runs);
    if (program.empty()) {
        std::printf("  skipped: the rows need --program (the GNU interface pads, the library does not)\n");
        return;
    }
    std::printf("  %-16s %-14s %9s %10s %12s\n", "file system", "", "wall s", "/anchor", "new MiB");
    for (const char* type : {"xfs", "btrfs"}) {
        const uint64_t largest = huge ? 4400000000ull : mediaBytes;
        // Sparse: the input, one output at a time, and room for the file system's own.
        const LoopMount mount(diskDir, type, std::max<uint64_t>(2 * largest + (1ull << 30), 1ull << 30));
        if (!mount.why.empty()) {
            std::printf("  %-16s skipped: %s\n", type, mount.why.c_str());
            continue;
        }
        std::vector<std::pair<std::string, uint64_t>> files = {{"media", mediaBytes}};
        if (huge) files.push_back({"huge", 4400000000ull});
        for (const auto& [name, bytes] : files) {
            const std::string in = mount.Dir() + "/zavrin_scale_in.flv",
                              out = mount.Dir() + "/zavrin_scale_out.flv";
            BuildMedia(in, bytes, UINT64_MAX, name == "huge" ? MediaPlan{} : plan);
            if (const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
                fsync(fd);
                close(fd);
            }
            struct stat st {};
            stat(in.c_str(), &st);
            std::vector<Contender> contenders = {
                Contender("program", {program, "-q", "-k", "-o", "OUT", "IN"}),
                // The same without the padding: every block copied, as before it existed.
                Contender("never", {program, "-q", "-k", "--share-blocks=never", "-o", "OUT", "IN"}),
                Contender("cat+sync+mv",
                          {"/bin/sh", "-c", "cat \"$0\" > \"$1.t\" && sync \"$1.t\" && mv \"$1.t\" \"$1\"",
                           "IN", "OUT"})};
            if (Executable("/usr/bin/yamdi"))
                contenders.push_back(Contender("yamdi", {"/usr/bin/yamdi", "-i", "IN", "-o", "OUT"}));
            const auto figures = Collect(in, out, contenders, runs, true, true);
            const double anchor = figures[2].seconds;
            const std::string label =
                std::string(type) + " " + name + " " + std::to_string(st.st_size / 1000000) + "MB";
            for (size_t i = 0; i < contenders.size(); ++i) {
                const Figures& f = figures[i];
                std::printf("  %-16s %-14s %9.3f %9.2fx %12.2f%s\n", i == 0 ? label.c_str() : "",
                            contenders[i].name.c_str(), f.seconds, anchor > 0 ? f.seconds / anchor : 0,
                            f.newBytes / (1 << 20), f.ok ? "" : "  (failed)");
            }
            std::fflush(stdout);
            unlink(in.c_str());
        }
    }
}

// Cost per tag over growing tag counts, and cost per byte over growing file sizes.
// Without tags and bytes the usual steps; with them, steps up to those.
void Scale(const std::string& in, const std::string& out, const std::vector<Contender>& contenders, int runs,
           bool huge, uint32_t tags, uint64_t bytes) {
    std::printf("\nsmall tags, growing count (%d runs each, median)\n", runs);
    std::printf("  %-10s %10s %9s %10s %12s\n", "", "tags", "wall s", "ns/tag", "anon B/tag");
    std::vector<uint32_t> counts = {100000u, 500000u, 1000000u, 2000000u};
    if (tags) counts = {std::max(tags / 20, 2u), std::max(tags / 4, 2u), std::max(tags / 2, 2u), tags};
    for (uint32_t count : counts) {
        const uint64_t tags = BuildSmall(in, count);
        const auto figures = Collect(in, out, contenders, runs);
        for (size_t i = 0; i < contenders.size(); ++i)
            std::printf("  %-10s %10llu %9.3f %10.0f %12.1f%s\n", contenders[i].name.c_str(),
                        static_cast<unsigned long long>(tags), figures[i].seconds,
                        figures[i].seconds * 1e9 / tags, figures[i].anonKiB * 1024.0 / tags,
                        figures[i].ok ? "" : "  (failed)");
        std::fflush(stdout);
    }
    std::printf("\nmedia, growing size (%d runs each, median)\n", runs);
    std::printf("  %-10s %10s %9s %10s %12s\n", "", "MB", "wall s", "s/GB", "anon MiB");
    std::vector<uint64_t> sizes = {100000000ull, 500000000ull, 1000000000ull};
    if (bytes) sizes = {bytes / 10, bytes / 2, bytes};
    if (huge) sizes.push_back(5000000000ull);
    std::vector<Contender> withCat = contenders;
    withCat.push_back(Contender("cat", {"/bin/cat", "IN"}, true));
    for (uint64_t size : sizes) {
        BuildMedia(in, size, UINT64_MAX, MediaPlan{});
        struct stat st {};
        stat(in.c_str(), &st);
        const auto figures = Collect(in, out, withCat, runs);
        for (size_t i = 0; i < withCat.size(); ++i)
            std::printf("  %-10s %10.0f %9.3f %10.3f %12.1f%s\n", withCat[i].name.c_str(), st.st_size / 1e6,
                        figures[i].seconds, figures[i].seconds * 1e9 / static_cast<double>(st.st_size),
                        figures[i].anonKiB / 1024.0, figures[i].ok ? "" : "  (failed)");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--library-child") == 0) return RunLibrary(argv[2], argv[3]);

    int runs = 3;
    std::string dir = "/dev/shm", outDir, diskDir, program, only;
    bool huge = false, keep = false, scale = false, placements = false;
    MediaPlan plan;
    uint64_t mediaBytes = 1000000000ull;
    uint32_t smallTags = 1200000;
    bool sizeGiven = false, tagsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--out-dir" && i + 1 < argc)
            outDir = argv[++i];
        else if (a == "--disk" && i + 1 < argc)
            diskDir = argv[++i];
        else if (a == "--size" && i + 1 < argc)
            mediaBytes = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) * 1000000ull, sizeGiven = true;
        else if (a == "--tags" && i + 1 < argc)
            smallTags = static_cast<uint32_t>(std::max(2ul, std::strtoul(argv[++i], nullptr, 10))), tagsGiven = true;
        else if (a == "--placements")
            placements = true;
        else if (a == "--program" && i + 1 < argc)
            program = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--huge")
            huge = true;
        else if (a == "--hd")
            plan = kHdPlan;
        else if (a == "--keep")
            keep = true;
        else if (a == "--scale")
            scale = true;
        else {
            std::fprintf(
                stderr,
                "usage: zavrin_scale [--runs N] [--dir DIR] [--out-dir DIR] [--program PATH] [--huge] "
                "[--only NAME] [--keep] [--size MB] [--tags N] [--hd]\n"
                "       zavrin_scale --scale [--runs N] [--dir DIR] [--out-dir DIR] [--program PATH] "
                "[--huge]\n"
                "       zavrin_scale --placements --disk DIR [--runs N] [--dir DIR] [--program PATH] "
                "[--size MB] [--hd] [--huge]\n");
            return 2;
        }
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    if (placements) {
        if (diskDir.empty()) {
            std::fprintf(stderr, "zavrin_scale: --placements needs --disk DIR, a directory on disk\n");
            return 2;
        }
        Placements(dir, diskDir, program, self, mediaBytes, plan, runs);
        SharedPlacements(diskDir, program, mediaBytes, plan, huge, runs);
        return g_firstFailed ? 1 : 0;
    }
    if (outDir.empty()) outDir = dir;

    std::vector<Contender> contenders;
    // The first contender is the one the ratios compare with: the program when given.
    if (!program.empty()) contenders.push_back(Contender("program", {program, "IN", "OUT", "/k"}));
    contenders.push_back(Contender("library", {self, "--library-child", "IN", "OUT"}));
    const std::string in = dir + "/zavrin_scale_in.flv", out = outDir + "/zavrin_scale_out.flv";
    if (scale) {
        Scale(in, out, contenders, runs, huge, tagsGiven ? smallTags : 0, sizeGiven ? mediaBytes : 0);
        unlink(in.c_str());
        return g_firstFailed ? 1 : 0;
    }
    contenders.push_back(Contender("cat", {"/bin/cat", "IN"}, true));
    if (Executable("/usr/bin/yamdi"))
        contenders.push_back(Contender("yamdi", {"/usr/bin/yamdi", "-i", "IN", "-o", "OUT"}));
    if (Executable("/usr/bin/flvmeta"))
        contenders.push_back(Contender("flvmeta", {"/usr/bin/flvmeta", "-U", "IN", "OUT"}));
    if (Executable("/usr/bin/ffmpeg"))
        contenders.push_back(
            Contender("ffmpeg", {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "IN", "-c", "copy",
                                 "-flvflags", "add_keyframe_index", "-f", "flv", "OUT"}));

    auto wants = [&](const char* name) { return only.empty() || only == name; };
    if (wants("media")) {
        const uint64_t tags = BuildMedia(in, mediaBytes, UINT64_MAX, plan);
        Measure(std::string(plan.interMin == kHdPlan.interMin ? "media (hd)" : "media") + ": about " +
                    std::to_string(mediaBytes / 1000000) + " MB, keyframe every 2 s",
                in, out,
                contenders, runs, tags);
    }
    if (wants("small")) {
        const uint64_t tags = BuildSmall(in, smallTags);
        Measure("small: " + std::to_string(smallTags) + " small tags", in, out, contenders, runs, tags);
    }
    if (wants("long")) {
        // Five hours at a low rate: 10 frames a second of 150-450 bytes, keyframes of 2-3 KB
        // every 5 s, 16 kbit/s audio.
        MediaPlan plan;
        plan.fps = 10, plan.gopFrames = 50, plan.interMin = 150, plan.interSpread = 300;
        plan.keyMin = 2000, plan.keySpread = 1000, plan.audioBytes = 52;
        const uint64_t tags = BuildMedia(in, UINT64_MAX, 5ull * 3600 * 1000, plan);
        Measure("long: 5 hours, times past 2^24 ms", in, out, contenders, runs, tags);
    }
    if (huge && wants("huge")) {
        const uint64_t tags = BuildMedia(in, 4400000000ull, UINT64_MAX, MediaPlan{});
        Measure("huge: over 4 GiB", in, out, contenders, runs, tags);
    }
    if (!keep) unlink(in.c_str());
    return g_firstFailed ? 1 : 0;
}
