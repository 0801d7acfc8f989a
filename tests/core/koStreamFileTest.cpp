// Whole-file load through a mapping and safe save of a byte stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/MemoryMap.h"
#include "core/koStream.h"
#include "support/ByteBuilder.h"
#include "support/ExpectError.h"
#include "support/ScratchDir.h"
#include "support/LinuxOnly.h"

namespace zavrin {
namespace {

using test::Bytes;
using test::ErrorOf;
using test::StreamOf;

class koStreamFile : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& content) {
        return dir.Write(name, content);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    test::ScratchDir dir;
};
using koStreamFileDeathTest = koStreamFile;

TEST_F(koStreamFile, LoadReadsTheFileInPlace) {
    const std::string first = Write("a.flv", "FLV\x01"), second = Write("b.flv", "xyz");
    auto s = StreamOf(Bytes::Hex("01 02 03 04 05 06"));
    s->LoadFromFile(first, true);
    EXPECT_FALSE(s->OwnsMemory());
    EXPECT_EQ(s->Size(), 4u);
    EXPECT_EQ(s->Position(), 1u);
    EXPECT_EQ(s->ReadChars(4), std::string("FLV\x01"));
    s->LoadFromFile(second, true);  // replaces the first mapping
    EXPECT_EQ(s->ReadChars(3), "xyz");
    EXPECT_EQ(ErrorOf([&] { s->ReadByte(); }), "Error 1009");
}

// A view borrowed from a mapped file outlives the stream that loaded it, reads the file's bytes in
// place, and is copied the first time it changes, leaving the mapping and other views alone.
TEST_F(koStreamFile, BorrowedViewsKeepTheMappingAndCopyOnChange) {
    const std::string name = Write("a.flv", "0123456789");
    koStream first, second, emptied;
    {
        koStream file;
        file.LoadFromFile(name, true);
        file.SetPosition(3);
        ASSERT_TRUE(first.Borrow(file, 4));
        EXPECT_EQ(file.Position(), 7u);
        auto window = file.Window(3);  // a window of a mapped file lends as well
        ASSERT_TRUE(second.Borrow(*window, 3));
        EXPECT_FALSE(emptied.Borrow(*window, 1));  // nothing left in the window
        file.SetPosition(1);
        ASSERT_TRUE(emptied.Borrow(file, 2));
        EXPECT_FALSE(first.Borrow(file, 9));  // more than the file holds: nothing changes
    }
    EXPECT_TRUE(first.Borrowed());
    EXPECT_EQ(first.ReadChars(4), "2345");
    EXPECT_EQ(second.ReadChars(3), "678");

    const uint8_t* mapped = second.Data();
    first.SetPosition(2);
    first.WriteByte('x');
    first.WriteBlock("yz", 2);  // grows past the borrowed bytes
    EXPECT_FALSE(first.Borrowed());
    EXPECT_TRUE(first.OwnsMemory());
    first.SetPosition(1);
    EXPECT_EQ(first.ReadChars(first.Size()), "2xyz");
    EXPECT_EQ(second.Data(), mapped);
    second.SetPosition(1);
    EXPECT_EQ(second.ReadChars(3), "678");

    emptied.Clear();  // let go without a copy
    EXPECT_FALSE(emptied.Borrowed());
    EXPECT_EQ(emptied.Size(), 0u);
    EXPECT_EQ(emptied.Data(), nullptr);

    // Memory that is not a mapped file is never borrowed.
    auto plain = StreamOf(Bytes::Hex("01 02"));
    EXPECT_FALSE(emptied.Borrow(*plain, 2));
    EXPECT_EQ(plain->Position(), 1u);
}


// Each stream knows its own lender, so views of two mappings are never confused, not even views
// of 0 bytes at a view's very end where another mapping could begin. Each view holds its mapping,
// which goes with the last of them; a view that is changed into a copy of its own lets go of it.
#ifndef _WIN32
TEST_F(koStreamFile, ViewsOfTwoMappingsKeepTheirOwnLender) {
    // Whole pages: a view then ends exactly where the next mapping could begin.
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    const std::string names[2] = {Write("a.flv", std::string(page, 'a')),
                                  Write("b.flv", std::string(page, 'b'))};
    const uint32_t before = TMemoryMappedFile::MappedCount();
    koStream starts[2], changed[2], ends[2];
    std::unique_ptr<koStream> windows[2], tails[2];
    const TMemoryMappedFile* files[2];
    const uint8_t* views[2];
    {
        koStream loaded[2];
        for (int i = 0; i < 2; ++i) {
            loaded[i].LoadFromFile(names[i], true);
            files[i] = loaded[i].Lender();
            ASSERT_NE(files[i], nullptr);
            views[i] = files[i]->view;
            ASSERT_TRUE(starts[i].Borrow(loaded[i], 0));
            ASSERT_TRUE(changed[i].Borrow(loaded[i], 3));
            loaded[i].SetPosition(page + 1);
            ASSERT_TRUE(ends[i].Borrow(loaded[i], 0));
            windows[i] = loaded[i].Window(0);
            tails[i] = koStream::CreateOnMapping(*const_cast<TMemoryMappedFile*>(files[i]), page, 0);
        }
    }
    ASSERT_NE(files[0], files[1]);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i].Data(), views[i]);
        EXPECT_EQ(ends[i].Data(), views[i] + page);
        EXPECT_EQ(windows[i]->Data(), views[i] + page);
        EXPECT_EQ(tails[i]->Data(), views[i] + page);
        for (const koStream* s : {&starts[i], &changed[i], &ends[i], windows[i].get(), tails[i].get()})
            EXPECT_EQ(s->Lender(), files[i]);
    }
    EXPECT_EQ(TMemoryMappedFile::MappedCount(), before + 2);

    // The first file's views go one by one: it stays mapped until the last.
    starts[0].Clear();
    ends[0].Clear();
    windows[0].reset();
    tails[0].reset();
    EXPECT_EQ(TMemoryMappedFile::MappedCount(), before + 2);
    EXPECT_EQ(changed[0].ReadChars(3), "aaa");
    changed[0].SetPosition(2);
    changed[0].WriteByte('x');  // copied, and the last count on the first file let go
    EXPECT_EQ(changed[0].Lender(), nullptr);
    EXPECT_EQ(TMemoryMappedFile::MappedCount(), before + 1);
    changed[0].SetPosition(1);
    EXPECT_EQ(changed[0].ReadChars(3), "axa");

    // The second file is untouched by all that, and goes with its last view too.
    EXPECT_EQ(ends[1].Lender(), files[1]);
    EXPECT_EQ(changed[1].ReadChars(3), "bbb");
    starts[1].Clear();
    changed[1].Clear();
    ends[1].Clear();
    windows[1].reset();
    EXPECT_EQ(TMemoryMappedFile::MappedCount(), before + 1);
    tails[1].reset();
    EXPECT_EQ(TMemoryMappedFile::MappedCount(), before);
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, ViewsOfTwoMappingsKeepTheirOwnLender,
                         "mappings of one page each (sysconf)")
#endif

#ifndef _WIN32
TEST_F(koStreamFile, LoadRefusesAnythingButANonEmptyRegularFile) {
    const std::string empty = Write("empty.flv", "");
    const std::string directory = dir.Path("sub.flv");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string pipe = dir.Path("pipe.flv");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);  // no writer: opening must not wait for one
    const std::string huge = dir.Path("huge.flv");
    {
        const int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);  // sparse, 4 GiB
        close(fd);
    }
    for (const std::string& name :
         {dir.Path("missing.flv"), empty, directory, pipe, huge, std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        for (bool readOnly : {true, false}) {
            koStream s;
            EXPECT_EQ(ErrorOf([&] { s.LoadFromFile(name, readOnly); }), "Cannot open file " + name);
            EXPECT_EQ(s.Size(), 0u);
            EXPECT_EQ(ErrorOf([&] { s.ReadByte(); }), "Error 1009");
        }
    }
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, LoadRefusesAnythingButANonEmptyRegularFile, "a FIFO and /dev/null")
#endif

#ifndef _WIN32
TEST_F(koStreamFile, SaveCreatesANewFileWithTheUsualPermissions) {
    const mode_t old = umask(022);
    auto s = StreamOf(Bytes::Hex("46 4C 56 00 FF"));
    const std::string target = dir.Path("new.flv");
    s->SaveToFile(target, false);
    umask(old);
    EXPECT_EQ(Read(target), std::string("FLV\0\xFF", 5));
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"new.flv"}));

    koStream empty;
    empty.SaveToFile(dir.Path("empty.flv"), false);
    EXPECT_EQ(Read(dir.Path("empty.flv")), "");
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, SaveCreatesANewFileWithTheUsualPermissions,
                         "POSIX permission bits and the umask")
#endif

TEST_F(koStreamFile, SaveWithoutOverwriteRefusesAnExistingFile) {
    const std::string target = Write("old.flv", "old");
    auto s = StreamOf(Bytes::Hex("01"));
    EXPECT_EQ(ErrorOf([&] { s->SaveToFile(target, false); }), "Error 1010 " + target);
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"old.flv"}));
}

#ifndef _WIN32
TEST_F(koStreamFile, ReplacingKeepsPermissionBitsAndOwner) {
    const std::string target = Write("old.flv", "old content");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
    }
    auto s = StreamOf(Bytes().Raw("new"));
    s->SaveToFile(target, true);
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(ModeOf(target), 0640u);
    if (root) {
        struct stat st {};
        stat(target.c_str(), &st);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"old.flv"}));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, ReplacingKeepsPermissionBitsAndOwner,
                         "POSIX permission bits and owners")
#endif

TEST_F(koStreamFile, SavingOverTheLoadedFileKeepsTheLoadedBytesReadable) {
    const std::string name = Write("same.flv", "abcdef");
    koStream in;
    in.LoadFromFile(name, true);
    auto out = StreamOf(Bytes().Raw("XYZ"));
    out->SaveToFile(name, true);
    EXPECT_EQ(Read(name), "XYZ");
    EXPECT_EQ(in.ReadChars(6), "abcdef");  // the old file lives on under the mapping
}

#ifndef _WIN32
TEST_F(koStreamFile, SaveThroughASymbolicLinkReplacesTheFileItNames) {
    const std::string real = Write("real.flv", "old");
    const std::string link = dir.Path("link.flv");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    StreamOf(Bytes().Raw("new"))->SaveToFile(link, true);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Read(real), "new");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"real.flv", "link.flv"}));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, SaveThroughASymbolicLinkReplacesTheFileItNames,
                         "symbolic links (symlink, lstat)")
#endif

// A link whose file does not exist yet is followed like a live one: the file it names is made,
// the link stays a link; with overwrite = false too, since nothing is there to overwrite.
#ifndef _WIN32
TEST_F(koStreamFile, SaveThroughADanglingLinkCreatesTheFileItNames) {
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
    struct Case {
        const char* link;
        std::string pointsTo;  // as stored in the link
        const char* created;   // where the file must appear
        bool overwrite;
    };
    const Case cases[] = {
        {"absolute.flv", dir.Path("a.flv"), "a.flv", true},
        {"relative.flv", "sub/b.flv", "sub/b.flv", false},
        {"chain.flv", "absolute2.flv", "c.flv", true},  // link to a link to the file
    };
    ASSERT_EQ(symlink(dir.Path("c.flv").c_str(), dir.Path("absolute2.flv").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = dir.Path(c.link);
        ASSERT_EQ(symlink(c.pointsTo.c_str(), link.c_str()), 0);
        StreamOf(Bytes().Raw("new"))->SaveToFile(link, c.overwrite);
        struct stat st {};
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(Read(dir.Path(c.created)), "new");
        EXPECT_EQ(Read(link), "new");
    }
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"sub", "a.flv", "c.flv", "absolute.flv", "absolute2.flv",
                                                  "relative.flv", "chain.flv"}));
    EXPECT_TRUE(std::filesystem::exists(dir.Path("sub/b.flv")));
    // Once the file exists, overwrite = false refuses it through the link as well.
    const std::string relative = dir.Path("relative.flv");
    EXPECT_EQ(ErrorOf([&] { StreamOf(Bytes().Raw("x"))->SaveToFile(relative, false); }),
              "Error 1010 " + relative);
    EXPECT_EQ(Read(dir.Path("sub/b.flv")), "new");
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, SaveThroughADanglingLinkCreatesTheFileItNames,
                         "symbolic links (symlink, lstat)")
#endif

// A dangling link into a directory that does not exist, or a loop of links, cannot be saved
// through: the save fails and neither the link nor anything else changes.
#ifndef _WIN32
TEST_F(koStreamFile, SaveThroughALinkThatCannotBeFollowedFailsAndChangesNothing) {
    const std::string missing = dir.Path("missing.flv"), loop1 = dir.Path("loop1.flv"),
                      loop2 = dir.Path("loop2.flv");
    ASSERT_EQ(symlink(dir.Path("nodir/out.flv").c_str(), missing.c_str()), 0);
    ASSERT_EQ(symlink("loop2.flv", loop1.c_str()), 0);
    ASSERT_EQ(symlink("loop1.flv", loop2.c_str()), 0);
    for (const std::string& link : {missing, loop1}) {
        for (bool overwrite : {true, false}) {
            EXPECT_EQ(ErrorOf([&] { StreamOf(Bytes().Raw("new"))->SaveToFile(link, overwrite); }),
                      "Error 1011 " + link);
        }
    }
    struct stat st {};
    ASSERT_EQ(lstat(missing.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"missing.flv", "loop1.flv", "loop2.flv"}));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, SaveThroughALinkThatCannotBeFollowedFailsAndChangesNothing,
                         "symbolic links (symlink, lstat)")
#endif

TEST_F(koStreamFile, FailedSaveLeavesNoTemporaryAndNothingChanged) {
    const std::string directory = dir.Path("sub.flv");
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    const std::string inMissingDirectory = dir.Path("missing/out.flv");
    auto s = StreamOf(Bytes::Hex("01 02"));
    EXPECT_EQ(ErrorOf([&] { s->SaveToFile(inMissingDirectory, true); }), "Error 1011 " + inMissingDirectory);
    EXPECT_EQ(ErrorOf([&] { s->SaveToFile(directory, true); }), "Error 1011 " + directory);
    EXPECT_EQ(ErrorOf([&] { s->SaveToFile(directory, false); }), "Error 1010 " + directory);
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"sub.flv"}));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A mapped file cut shorter by someone else: the bytes past the new end read as zeros instead of
// raising SIGBUS, and the stream says so; the bytes before the cut are still the file's.
#ifndef _WIN32
TEST_F(koStreamFile, FileCutWhileMappedReadsZerosAndMarksTheStream) {
    const uint32_t size = 1 << 20;
    const std::string name = Write("cut.flv", std::string(size, 'x'));
    koStream s;
    s.LoadFromFile(name, true);
    EXPECT_EQ(s.ByteAt(1), 'x');
    ASSERT_EQ(truncate(name.c_str(), 4096), 0);
    EXPECT_EQ(s.ByteAt(4096), 'x');
    EXPECT_FALSE(s.MappingDamaged());  // nothing past the cut was touched yet
    EXPECT_EQ(s.ByteAt(size / 2), 0);
    EXPECT_TRUE(s.MappingDamaged());
    const std::string all = s.ReadChars(size);  // one bulk copy across the cut
    EXPECT_EQ(all, std::string(4096, 'x') + std::string(size - 4096, '\0'));
    // A later load is a new mapping, undamaged.
    s.LoadFromFile(Write("whole.flv", "abc"), true);
    EXPECT_FALSE(s.MappingDamaged());
    EXPECT_EQ(s.ReadChars(3), "abc");
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, FileCutWhileMappedReadsZerosAndMarksTheStream,
                         "a mapped file cut shorter (Windows refuses the cut)")
#endif

// A file of 4 GiB and more (sparse: it takes no room) is mapped whole and read through windows at
// 64-bit offsets, which lend their bytes and keep the mapping alive; a cut past 4 GiB is caught by
// the guard like any other.
#ifndef _WIN32
TEST_F(koStreamFile, WindowsOfAMappingBeyond4GiB) {
    const uint64_t far = 0x100000000ull + 10;
    const std::string name = dir.Path("huge.flv");
    {
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x100000000ll + 3 * 4096), 0);
        ASSERT_EQ(pwrite(fd, "FAR!", 4, static_cast<off_t>(far)), 4);
        close(fd);
    }
    auto* file = new TMemoryMappedFile;
    file->access = TMemoryMappedFile::ReadOnly;
    file->creation = TMemoryMappedFile::OpenExisting;
    file->Open(name);
    EXPECT_EQ(file->sizeHigh, 1u);
    EXPECT_EQ(file->size, 3u * 4096);
    EXPECT_EQ(file->Length(), 0x100000000ull + 3 * 4096);
    file->Map();

    auto window = koStream::CreateOnMapping(*file, far, 6);
    file->Release();  // the window holds the mapping from here on
    EXPECT_TRUE(window->ReadOnly());
    EXPECT_EQ(window->Lender(), file);
    EXPECT_EQ(window->ReadChars(4), "FAR!");
    koStream view;
    ASSERT_TRUE(view.Borrow(*window, 2));
    window.reset();
    EXPECT_EQ(view.ReadChars(2), std::string(2, '\0'));  // still mapped through the view
    EXPECT_EQ(ErrorOf([&] {
                  koStream::CreateOnMapping(*const_cast<TMemoryMappedFile*>(view.Lender()),
                                            file->Length() - 2, 3);
              }),
              "Error 1009");

    ASSERT_EQ(truncate(name.c_str(), 0x100000000ll + 4096), 0);
    auto tail = koStream::CreateOnMapping(*const_cast<TMemoryMappedFile*>(view.Lender()),
                                          0x100000000ull + 2 * 4096, 4);
    EXPECT_EQ(tail->ReadU32BE(), 0u);  // zeros, not a bus error
    EXPECT_TRUE(view.Lender()->Damaged());
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFile, WindowsOfAMappingBeyond4GiB,
                         "a sparse file cut while mapped (Windows refuses the cut)")
#endif

// Bus errors that are not about a view of ours keep their usual end.
#ifndef _WIN32
TEST_F(koStreamFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    koStream s;
    s.LoadFromFile(Write("a.flv", "abc"), true);  // the handler is in place from here on
    const std::string other = Write("other.bin", std::string(65536, 'y'));
    auto readCutFileMappedElsewhere = [&] {
        const int fd = open(other.c_str(), O_RDONLY);
        auto* p = static_cast<volatile const char*>(mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE, fd, 0));
        if (ftruncate(open(other.c_str(), O_WRONLY), 0) != 0) std::_Exit(3);
        std::_Exit(p[40000]);
    };
    // Killed by the signal, or, where a handler was there before ours (a sanitizer's), ended by it.
    auto endedByBusError = [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS
                                   : WIFEXITED(status) && WEXITSTATUS(status) != 0;
    };
    EXPECT_EXIT(readCutFileMappedElsewhere(), endedByBusError, "");
    EXPECT_EXIT(raise(SIGBUS), endedByBusError, "");
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFileDeathTest, OtherBusErrorsStillEndTheProcess, "SIGBUS and mmap")
#endif

#ifndef _WIN32
// Runs in a child: with a file-size limit the write of the temporary fails part-way.
void SaveUnderFileSizeLimit(const koStream& s, const std::string& name) {
    std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending us
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::fprintf(stderr, "[%s]\n", ErrorOf([&] { s.SaveToFile(name, true); }).c_str());
    std::fflush(stderr);
    std::_Exit(0);
}
#endif

#ifndef _WIN32
TEST_F(koStreamFileDeathTest, WriteFailurePartWayLeavesTheTargetAsItWas) {
    const std::string old(3000, 'o');
    const std::string target = Write("out.flv", old);
    auto s = StreamOf(Bytes().Fill(65536, 0x5A));
    EXPECT_EXIT(SaveUnderFileSizeLimit(*s, target), ::testing::ExitedWithCode(0),
                "\\[Error 1012" + target + "\\]");
    EXPECT_EQ(Read(target), old);
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"out.flv"}));
}
#else
ZAVRIN_LINUX_ONLY_TEST_F(koStreamFileDeathTest, WriteFailurePartWayLeavesTheTargetAsItWas,
                         "a file-size limit (RLIMIT_FSIZE)")
#endif

}  // namespace
}  // namespace zavrin
