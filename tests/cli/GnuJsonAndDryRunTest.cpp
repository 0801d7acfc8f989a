// --json and --dry-run through the built program: the objects of every form of the GNU command
// line, parsed; names a line or an encoding would make ambiguous; and a dry run that leaves the
// tree exactly as it was, yet fails where a real run fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CliTestSupport.h"
#include "cli/GnuDriver.h"
#include "engine/InjectMetaData.h"
#include "support/ScratchDir.h"
#include "support/TagListBuilder.h"
#include "support/LinuxOnly.h"

namespace zavrin::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every object of a run's standard output, one per line; a line that is no JSON object fails.
std::vector<Json> Objects(const std::string& out) {
    // A line that does not parse is still pushed, so the vector has one element per complete line
    // and a caller's size check counts lines, not valid objects. Empty output gives an empty
    // vector without a failure.
    std::vector<Json> objects;
    size_t at = 0;
    // Only text that ends in a line feed becomes an object. For "{}\n{}\n" the feeds are at 2 and
    // 5, and at ends as 6, the size of the text.
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        // With exceptions turned off, bad JSON yields a discarded value, for which is_object() is
        // false. The run is then reported as a failed expectation with the line's text instead of
        // ending the test by a throw.
        const Json object = Json::parse(out.substr(at, end - at), nullptr, false);
        EXPECT_TRUE(object.is_object()) << out.substr(at, end - at);
        objects.push_back(object);
    }
    // Text after the last line feed is never parsed by the loop. It leaves at short of the size,
    // which is how it is noticed here.
    EXPECT_EQ(at, out.size()) << "a last line without its line feed";
    return objects;
}

// Collects six bits per character and emits a byte as soon as eight are waiting. For "Yw==", Y is
// 24 and w is 48, so group is 24 * 64 + 48 = 1584 with 12 bits waiting; 1584 >> 4 is 99, the
// letter c. The padding ends the loop and the 4 spare bits are dropped. The text may hold only
// characters of the alphabet and padding, with no line breaks.
std::string Base64Decoded(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Bits already emitted stay in group and fall off its top in time, which is well defined
        // for an unsigned type. At most 12 low bits are still needed, and the 0xFF mask below
        // hides the older ones.
        group = group << 6 | static_cast<uint32_t>(digits.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return bytes;
}

// in.flv (no metadata), text.flv (no FLV file), dir/a.flv, dir/b.flv, dir/sub/c.flv, out/.
class JsonAndDryRunTest : public testing::Test {
  protected:
    // Needs an empty directory: copy_file without options throws when its target exists.
    // GoogleTest calls this before each test, and Reset calls it again within one.
    void SetUp() override {
        fs::copy_file(std::string(ZAVRIN_TEST_DATA) + "/golden/in_av.flv", dir.Path("in.flv"));
        dir.Write("text.flv", "this is no FLV file");
        // Makes dir as well as dir/sub, so it has to come before the samples are copied into them.
        fs::create_directories(dir.Path("dir/sub"));
        fs::create_directory(dir.Path("out"));
        for (const char* name : {"dir/a.flv", "dir/b.flv", "dir/sub/c.flv"}) CopySample(dir.Path(name));
    }
    // Empties the scratch directory but keeps the directory itself, which belongs to the
    // ScratchDir, then builds the tree anew.
    void Reset() {
        for (const auto& entry : fs::directory_iterator(dir.Path(""))) fs::remove_all(entry.path());
        SetUp();
    }
    // The arguments name files relative to the scratch directory, so the expected texts can hold
    // short names such as "in.flv" wherever that directory lies.
    ProgramRun Run(const std::vector<std::string>& args) {
        return RunZavrin(args, InDirectory(dir.Path("")));
    }
    // The program with in.flv on standard input.
    ProgramRun RunFromStandardInput(const std::vector<std::string>& args) {
        RunSettings settings = InDirectory(dir.Path(""));
        settings.standardInput = dir.Path("in.flv");
        return RunZavrin(args, settings);
    }

    // GoogleTest builds a new fixture object for each test, so files left by one test are not seen
    // by the next.
    ScratchDir dir;
};

// Each row of the table runs on a fresh tree and is compared object by object, in order. The
// checks after the table pin exact texts and values, which the table leaves open.
TEST_F(JsonAndDryRunTest, OneObjectPerFileForEveryFormOfTheCommandLine) {
    struct Expected {
        std::string input;
        Json output;  // a name or null
        Json report;
        std::string status;
    };
    struct Case {
        std::vector<std::string> args;  // after --json
        std::vector<Expected> objects;
        int code = 0;
    };
    const Json none = nullptr;
    // Objects follow the order of the command line, with a directory expanded where it stands,
    // even under -j 3: missing.flv keeps its place between dir/sub/c.flv and in.flv. A failed file
    // makes the exit code 1, also when another file disagrees; disagreement alone gives 3, and a
    // skipped file leaves it 0.
    const std::vector<Case> cases = {
        {{"-k", "in.flv", "-o", "out.flv"}, {{"in.flv", "out.flv", none, "ok"}}},
        {{"in.flv"}, {{"in.flv", "in.flv", none, "ok"}}},
        {{"-x", "json", "in.flv", "-o", "out.flv"}, {{"in.flv", "out.flv", "out.json", "ok"}}},
        {{"dir", "-o", "out"},
         {{"dir/a.flv", "out/a.flv", none, "ok"}, {"dir/b.flv", "out/b.flv", none, "ok"}}},
        {{"-x", "-r", "dir", "-o", "out"},
         {{"dir/a.flv", "out/a.flv", "out/a.xml", "ok"},
          {"dir/b.flv", "out/b.flv", "out/b.xml", "ok"},
          {"dir/sub/c.flv", "out/sub/c.flv", "out/sub/c.xml", "ok"}}},
        {{"-j", "3", "-k", "-r", "dir", "missing.flv", "in.flv"},
         {{"dir/a.flv", "dir/a.flv", none, "ok"},
          {"dir/b.flv", "dir/b.flv", none, "ok"},
          {"dir/sub/c.flv", "dir/sub/c.flv", none, "ok"},
          {"missing.flv", "missing.flv", none, "failed"},
          {"in.flv", "in.flv", none, "ok"}},
         1},
        {{"missing.flv", "text.flv", "in.flv", "-o", "out"},
         {{"missing.flv", "out/missing.flv", none, "failed"},
          {"text.flv", "out/text.flv", none, "failed"},
          {"in.flv", "out/in.flv", none, "ok"}},
         1},
        {{"--check", "in.flv", "dir/a.flv", "text.flv"},
         {{"in.flv", none, none, "disagrees"},
          {"dir/a.flv", none, none, "ok"},
          {"text.flv", none, none, "failed"}},
         1},
        {{"--check", "-q", "in.flv"}, {{"in.flv", none, none, "disagrees"}}, 3},
        {{"--dump", "-o", "out", "dir"},
         {{"dir/a.flv", "out/a.xml", none, "ok"}, {"dir/b.flv", "out/b.xml", none, "ok"}}},
        {{"--min-age", "100000", "in.flv"}, {{"in.flv", "in.flv", none, "skipped"}}},
    };
    for (const Case& c : cases) {
        // Rows depend on a fresh tree: the second one rewrites in.flv in place, while the --check
        // rows count on an in.flv that has no metadata.
        Reset();
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const ProgramRun run = Run(args);
        EXPECT_EQ(run.exitCode, c.code);
        EXPECT_EQ(run.err, "");  // every word about a file is in its object
        const std::vector<Json> objects = Objects(run.out);
        // An assertion, not an expectation, because the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ(objects.size(), c.objects.size()) << run.out;
        for (size_t i = 0; i < objects.size(); ++i) {
            const Json& o = objects[i];
            const Expected& e = c.objects[i];
            EXPECT_EQ(o["input"], e.input);
            EXPECT_EQ(o["output"], e.output);
            EXPECT_EQ(o["report"], e.report);
            EXPECT_EQ(o["status"], e.status);
            EXPECT_EQ(o["dry_run"], false);
            EXPECT_TRUE(o["warnings"].is_array());
            // Looks at the first argument alone, so a row of the table that checks or dumps must
            // start with exactly "--check" or "--dump".
            const bool inject = c.args[0] != "--check" && c.args[0] != "--dump";
            // What was written is there exactly when it was written.
            EXPECT_EQ(o.contains("entries"), inject && e.status == "ok") << o;
            // A file that agrees has the key too; only a file that could not be checked lacks it.
            EXPECT_EQ(o.contains("disagreements"), c.args[0] == "--check" && e.status != "failed") << o;
            // The cause is read from each object without asking whether it is there: where nothing
            // failed or was skipped it is present but not a string. A file that disagrees counts
            // as having no cause.
            EXPECT_EQ(o["cause"].is_string(), e.status == "failed" || e.status == "skipped") << o;
            if (e.report.is_string() && o.contains("entries")) {
                const std::string report = ReadWholeFile(dir.Path(e.report.get<std::string>()));
                // Reports come as XML or JSON, and the first character tells which. Only a JSON
                // report can be compared with the object's entries; for the XML ones the reading
                // shows no more than that the file has content.
                if (report.front() == '{') {
                    EXPECT_EQ(o["entries"], Json::parse(report));
                }
            }
        }
    }
    // The causes and texts themselves.
    Reset();
    std::vector<Json> objects = Objects(Run({"--json", "--check", "in.flv", "missing.flv"}).out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["disagreements"], Json::parse(R"([{"entry":"onMetaData","text":"missing"}])"));
    EXPECT_EQ(objects[1]["cause"], "No such file or directory");
    objects = Objects(Run({"--json", "-k", "in.flv", "-o", "out.flv"}).out);
    ASSERT_EQ(objects.size(), 1u);
    // The entry has to describe the output, not the input, so it is compared with the size of
    // out.flv on disk.
    EXPECT_EQ(objects[0]["entries"]["filesize"], fs::file_size(dir.Path("out.flv")));
    EXPECT_EQ(objects[0]["entries"]["keyframes"]["filepositions"].size(), 2u);
    objects = Objects(Run({"--json", "--min-age", "100000", "in.flv"}).out);
    ASSERT_EQ(objects.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The rest
    // of the text depends on when the file was made and is left out.
    EXPECT_EQ(objects[0]["cause"].get<std::string>().rfind("skipped, modified ", 0), 0u);

    // Standard input, into a file or, in a dry run only, to standard output.
    ProgramRun run = RunFromStandardInput({"--json", "-k", "-", "-o", "piped.flv"});
    EXPECT_EQ(run.exitCode, 0);
    objects = Objects(run.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["input"], "-");
    EXPECT_EQ(objects[0]["output"], "piped.flv");
    EXPECT_EQ(objects[0]["entries"]["filesize"], fs::file_size(dir.Path("piped.flv")));
    // Without --dry-run, "--json -" is refused, because FLV bytes and objects would share standard
    // output. A dry run writes no FLV bytes, so here the objects have the stream to themselves.
    run = RunFromStandardInput({"--json", "--dry-run", "-k", "-"});
    EXPECT_EQ(run.exitCode, 0);
    objects = Objects(run.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["output"], "-");
    EXPECT_EQ(objects[0]["dry_run"], true);
    EXPECT_TRUE(objects[0]["entries"].contains("keyframes"));
}

// Both refusals are usage errors: exit code 2, and for the FLV file nothing on standard output.
// Standard output is the target either by "-o -" or, with "-" as the input and no -o, by default.
TEST_F(JsonAndDryRunTest, StandardOutputThatTakesAFileOrADumpRefusesJson) {
    const std::string tryHelp = "Try 'zavrin --help' for more information.\n";
    const std::string flv = "zavrin: --json: the FLV file goes to standard output; give -o\n" + tryHelp;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--json", "in.flv", "-o", "-"}, {"--json", "-"}}) {
        const ProgramRun run = Run(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, flv);
    }
    // A dump with no -o has standard output as its target, so its documents would stand among the
    // objects.
    const ProgramRun dump = Run({"--json", "--dump", "in.flv"});
    EXPECT_EQ(dump.exitCode, 2);
    EXPECT_EQ(
        dump.err,
        "zavrin: --json: --dump writes its documents to standard output; give -o, or use --dump=json\n" +
            tryHelp);
}

TEST_F(JsonAndDryRunTest, NamesWithALineFeedOrInvalidUtf8AreNeverAmbiguous) {
    ZAVRIN_LINUX_ONLY("file names with a line feed or bytes that are not UTF-8 (Windows allows neither)");
    fs::create_directory(dir.Path("odd"));
    // The byte E9 opens a three-byte sequence in UTF-8, and the full stop after it cannot continue
    // one, so the name is invalid. The full stop also ends the hex escape, which would swallow a
    // following hex digit.
    const std::string newline = "two\nlines.flv", latin1 = "caf\xe9.flv";
    for (const std::string& name : {newline, latin1}) CopySample(dir.Path("odd/" + name));
    const ProgramRun run = Run({"--json", "-x", "odd"});
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<Json> objects = Objects(run.out);  // two lines, whatever the names hold
    ASSERT_EQ(objects.size(), 2u);
    // Byte order of the names: "c" before "t".
    const Json& bytes = objects[0];
    // The bytes EF BF BD are U+FFFD, put in place of the one bad byte. Two different names could
    // become the same text this way, so the exact bytes travel in the keys ending in "_bytes".
    EXPECT_EQ(bytes["input"], "odd/caf\xef\xbf\xbd.flv");
    EXPECT_EQ(Base64Decoded(bytes["input_bytes"]), "odd/" + latin1);
    // No -o was given, so the file is rewritten in place and the output's bytes equal the input's.
    EXPECT_EQ(Base64Decoded(bytes["output_bytes"]), "odd/" + latin1);
    EXPECT_EQ(Base64Decoded(bytes["report_bytes"]), "odd/caf\xe9.xml");
    // Shows that a reader of the object can reach the real file through the decoded bytes, which
    // the replaced text would not allow.
    EXPECT_TRUE(fs::exists(dir.Path(Base64Decoded(bytes["report_bytes"]))));
    const Json& text = objects[1];
    // Inside a JSON string the line feed is escaped, so the object stays on one line and parsing
    // gives the name back whole.
    EXPECT_EQ(text["input"], "odd/" + newline);
    EXPECT_FALSE(text.contains("input_bytes"));  // valid UTF-8 needs no second form
    EXPECT_EQ(text["report"], "odd/two\nlines.xml");
}

// Each object as it would be without the time of the run.
std::vector<Json> WithoutRunDate(std::vector<Json> objects) {
    // Works on a copy, so the caller's objects keep their dates. The check for entries matters: on
    // an object without them, operator[] would add a null, and erasing a key from null throws.
    for (Json& o : objects)
        if (o.contains("entries")) o["entries"].erase("metadatadate");
    return objects;
}

TEST_F(JsonAndDryRunTest, WorkersGiveTheObjectsOfOneJobAndOneForAWorkerThatDied) {
    // Objects longer than a worker sends over its pipe (an index of 3,000 keyframes).
    TagList many;
    // Gives 3,000 keyframes with timestamps from 0 to 119,960, each of which adds to the index in
    // the object.
    for (uint32_t i = 0; i < 3000; ++i) many.Video(i * 40, KeyFrame());
    for (const char* name : {"dir/long1.flv", "dir/long2.flv"}) dir.Write(name, many.bytes.data);
    const std::vector<std::string> args = {"--json", "-k", "-r", "dir", "-o", "out"};
    const ProgramRun one = Run({"--json", "-j", "1", "-k", "-r", "dir", "-o", "out"});
    const ProgramRun four = Run({"--json", "-j", "4", "-k", "-r", "dir", "-o", "out"});
    EXPECT_EQ(four.exitCode, 0);
    const std::vector<Json> objects = WithoutRunDate(Objects(one.out));
    ASSERT_EQ(objects.size(), 5u);
    // Guards the setup: if the objects became short, the comparison with four workers would still
    // pass but no longer cover long ones.
    EXPECT_GT(one.out.size(), 2 * 16384u);
    // The order is dir/a, dir/b, dir/long1, dir/long2, dir/sub/c, so index 3 is the second long
    // file.
    EXPECT_EQ(objects[3]["entries"]["keyframes"]["times"].size(), 3000u);
    // Both runs write to the same names under out, so once the date is gone the objects must match
    // in content and in order, whichever worker finishes first.
    EXPECT_EQ(WithoutRunDate(Objects(four.out)), objects);
#ifndef _WIN32

    // The first worker whose files are complete in their temporaries is killed there: its file
    // gets a failed object in its place, the others theirs, and standard error nothing.
    const std::string once = dir.Write("kill-once", "");
    // A hook set here cannot reach a separately started program, so the driver is called in this
    // process and its workers inherit the hook. The number of jobs must stay above 1, or the
    // signal would end the test itself.
    SetBeforeCommitHook([once] {
        // Removing the file is atomic between processes: one caller gets 0 and dies, and later
        // ones find no file and go on. SIGKILL cannot be caught, so the worker has no chance to
        // report or clean up.
        if (unlink(once.c_str()) == 0) raise(SIGKILL);
    });
    std::ostringstream out, err;
    // Full paths, because the call keeps the test program's own working directory.
    const int code = RunGnuDriver({"--json", "-j", "2", "-k", "-r", dir.Path("dir"), "-o", dir.Path("out")},
                                  out, err, GnuEnvironment{});
    // The hook outlives the call, so it is removed before the checks; an ASSERT that leaves the
    // test early cannot then carry it into another test.
    SetBeforeCommitHook(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.str(), "");
    const std::vector<Json> killed = Objects(out.str());
    ASSERT_EQ(killed.size(), 5u) << out.str();
    size_t failed = 0;
    // Which file loses its worker depends on timing, so the loop accepts the failure at whichever
    // index it falls and counts that there was one.
    for (size_t i = 0; i < killed.size(); ++i) {
        // The earlier runs used relative names and this one full paths, so the expected name is
        // put under the scratch directory first.
        EXPECT_EQ(killed[i]["input"], dir.Path(objects[i]["input"]));
        if (killed[i]["status"] == "failed") {
            ++failed;
            EXPECT_EQ(killed[i]["cause"], "the worker process was ended by signal 9 (Killed)");
        } else {
            EXPECT_EQ(killed[i]["status"], "ok");
        }
    }
    EXPECT_EQ(failed, 1u);
#endif
}

// What a dry run may not change: every name of the tree, and of each its type, size, times of
// modification and status change, and inode.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    // Maps each relative name to its state as text, so comparing two maps finds added, removed and
    // altered names at once. Access times are left out, since merely reading an input may change
    // them.
    std::map<std::string, std::string> files;
#ifdef _WIN32
    // Windows has no inode number or status-change time to compare: the type, size and time of
    // modification.
    const auto state = [](const fs::path& path) {
        const fs::file_status status = fs::symlink_status(path);
        std::error_code error;
        // Only a regular file has its size asked for, as a directory has none that is portable.
        // The error argument keeps a failing call from throwing.
        const uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
        return std::to_string(static_cast<int>(status.type())) + " " + std::to_string(size) + " " +
               std::to_string(fs::last_write_time(path, error).time_since_epoch().count());
    };
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = state(entry.path());
    files["."] = state(root);
    return files;
#else
    // The iterator does not enter directory links by default, and lstat does not follow them, so a
    // link is recorded as itself and not as its target.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        // The parts catch different changes: the inode shows a file replaced by an equal copy, and
        // the status-change time shows a write whose modification time was set back afterwards. A
        // directory's own times reveal a temporary made and removed between two snapshots.
        files[fs::relative(entry.path(), root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
            std::to_string(st.st_ino);
    }
    struct stat st;
    // The iterator does not yield the root itself. Its modification time is added under "." so
    // that a name created and deleted directly in it still shows.
    if (lstat(root.c_str(), &st) == 0)
        files["."] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    return files;
#endif
}

TEST_F(JsonAndDryRunTest, DryRunWritesNothingAndSaysWhatWouldBeWritten) {
    // Above the size from which the output's temporary is made before the input is read.
    TagList big;
    // Each payload is one byte plus 12 << 20 = 12,582,912 bytes, so the three tags come to about
    // 36 MiB.
    for (uint32_t i = 0; i < 3; ++i) big.Video(i * 40, Bytes().U8(0x12).Fill(12u << 20, 0x55));
    dir.Write("big.flv", big.bytes.data);
    // Starts empty, so that the recursive dump would have to make deep/sub; the snapshots show
    // that a dry run does not.
    fs::create_directory(dir.Path("deep"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The rows share one tree with no reset between them, which works because each must leave it
    // unchanged. A target of "-" stands for standard output, where only the line about the file
    // may appear, not the file or the dump.
    const std::vector<Case> cases = {
        {{"-k", "-x", "in.flv"}, "in.flv -> in.flv, in.xml (dry run)\n"},
        {{"-k", "in.flv", "-o", "new.flv"}, "in.flv -> new.flv (dry run)\n"},
        {{"-kl", "-r", "-x", "json", "dir", "-o", "out"},
         "dir/a.flv -> out/a.flv, out/a.json (dry run)\ndir/b.flv -> out/b.flv, out/b.json (dry run)\n"
         "dir/sub/c.flv -> out/sub/c.flv, out/sub/c.json (dry run)\n"},
        {{"-j", "2", "-r", "dir"},
         "dir/a.flv -> dir/a.flv (dry run)\ndir/b.flv -> dir/b.flv (dry run)\n"
         "dir/sub/c.flv -> dir/sub/c.flv (dry run)\n"},
        {{"--dump=json", "-r", "dir", "-o", "deep"},
         "dir/a.flv -> deep/a.json (dry run)\ndir/b.flv -> deep/b.json (dry run)\n"
         "dir/sub/c.flv -> deep/sub/c.json (dry run)\n"},
        {{"--dump", "in.flv"}, "in.flv -> - (dry run)\n"},
        {{"-k", "in.flv", "-o", "-"}, "in.flv -> - (dry run)\n"},
        {{"big.flv"}, "big.flv -> big.flv (dry run)\n"},
        {{"big.flv", "-o", "out"}, "big.flv -> out/big.flv (dry run)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const auto before = Snapshot(dir.Dir());
        const ProgramRun run = Run(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Snapshot(dir.Dir()), before);
    }
    // The same command line for real writes what the dry run named.
    const ProgramRun dry = Run({"--json", "--dry-run", "-k", "-r", "-x", "json", "dir", "-o", "out"});
    // Has to follow the dry run, which must see the tree before these outputs exist.
    const ProgramRun real = Run({"--json", "-k", "-r", "-x", "json", "dir", "-o", "out"});
    std::vector<Json> dryObjects = Objects(dry.out), realObjects = Objects(real.out);
    ASSERT_EQ(dryObjects.size(), 3u);
    ASSERT_EQ(realObjects.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dryObjects[i]["dry_run"], true);
        EXPECT_EQ(realObjects[i]["dry_run"], false);
        // Goes through pointers so that the keys are erased from the vectors' own elements. What
        // is left, including computed entries such as the file size, must be equal, so the dry run
        // has to work the metadata out and not just the names.
        for (Json* o : {&dryObjects[i], &realObjects[i]}) {
            o->erase("dry_run");
            (*o)["entries"].erase("metadatadate");
        }
        EXPECT_EQ(dryObjects[i], realObjects[i]);
        EXPECT_TRUE(fs::exists(dir.Path(realObjects[i]["report"].get<std::string>())));
    }
}

// Each command line is run dry and then for real on the same tree, and the real run's messages and
// exit code serve as the expected values.
TEST_F(JsonAndDryRunTest, DryRunFailsWhereARealRunFails) {
    ZAVRIN_LINUX_ONLY("directory symbolic links (Wine makes none)");
    // A link where a real run would make a subdirectory, a directory where it would write the
    // file, a file where it would make the subdirectory, an input that is no FLV file.
    fs::create_directories(dir.Path("out/a.flv"));
    fs::create_directories(dir.Path("into"));
    // The link leads to a real directory, so writing through it would be possible; the run has to
    // fail because it is a link.
    fs::create_directory_symlink(dir.Path("dir"), dir.Path("into/sub"));
    fs::create_directory(dir.Path("plain"));
    dir.Write("plain/sub", "");
    // The first three rows meet one obstacle each: out/a.flv is a directory, into/sub is a link
    // and plain/sub is a file. The last fails on its input alone.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-r", "dir", "-o", "out"},
                                               {"-r", "dir", "-o", "into"},
                                               {"-r", "dir", "-o", "plain"},
                                               {"-k", "text.flv", "-o", "x.flv"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> dryArgs = {"--dry-run"};
        dryArgs.insert(dryArgs.end(), args.begin(), args.end());
        // Taken anew for each row, since the real run of the row before may have written the files
        // that did not fail.
        const auto before = Snapshot(dir.Dir());
        const ProgramRun dry = Run(dryArgs);
        EXPECT_EQ(Snapshot(dir.Dir()), before);
        EXPECT_EQ(dry.exitCode, 1);
        EXPECT_NE(dry.err, "");
        // Runs only after the tree has been compared, because it may change the tree.
        const ProgramRun real = Run(args);
        // The messages must match word for word, so a dry run has to find the same obstacle and
        // name it in the same way.
        EXPECT_EQ(dry.err, real.err) << dry.out;
        EXPECT_EQ(dry.exitCode, real.exitCode);
    }
}

}  // namespace
}  // namespace zavrin::test
