/*
 * Checks the file-system helpers against real files, directories, links, FIFOs and lock files. A
 * test usually builds a small tree in a ScratchDir, calls one helper, then compares both the
 * returned error number and what is left on disk. Inherited descriptors and lock conflicts are
 * tested through a second process, because neither can be seen from inside one. Timings taken with
 * dtime tell an immediate answer from one given after a period of retrying. Near the end, a table
 * of ways to open a file is crossed with a table of entries already standing at its name.
 */
#include "filesys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "scratch_dir.h"
#include "util.h"

// POSIX leaves it to the program to declare this variable; run_status hands it on so the child
// gets the same environment.
extern char** environ;

namespace {

// Runs a program directly and returns its exit status (-1 when it could not run).
int run_status(std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is taken by value so that they can be
    // modified and stay alive until the spawn is done. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn does no PATH search, so the first argument must be a full path. It returns an
    // error number directly, hence the comparison with 0.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status;
    // A child killed by a signal has no exit status. It gives -1, which no real status (0 to 255)
    // can equal.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether a child process started now would see descriptor fd open.
bool child_sees_fd(int fd) {
    // /proc/self is resolved by the child, so the path names the child's own descriptor table. For
    // fd 5 it looks for /proc/self/fd/5, and test exits with 0 only if that exists.
    return run_status({"/usr/bin/test", "-e", "/proc/self/fd/" + std::to_string(fd)}) == 0;
}

std::string slurp(const std::string& path) {
    std::string s;
    // ASSERT_EQ cannot be used in a function that returns a value. A failed read is therefore
    // recorded as a failure and the caller goes on to compare whatever the string holds.
    EXPECT_EQ(read_file_string(path.c_str(), s), 0) << path;
    return s;
}

mode_t mode_of(const std::string& path) {
    // Zeroed first, so a path that stat cannot reach gives mode 0 rather than leftover stack
    // contents. The mask below drops the file type and keeps the permission, setuid, setgid and
    // sticky bits.
    struct stat sb {};
    stat(path.c_str(), &sb);
    return sb.st_mode & 07777;
}

std::set<std::string> scanner_names(const std::string& dir) {
    // A set, because the order in which a directory lists its entries is not defined.
    std::set<std::string> names;
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) names.insert(name);
    return names;
}

TEST(TypeTests, EachTestAnswersForEachKindOfPath) {
    ScratchDir d;
    std::string file = d.write("file", "x");
    std::string dir = d / "dir";
    mkdir(dir.c_str(), 0700);
    std::string link_file = d / "link_file", link_dir = d / "link_dir", dangling = d / "dangling";
    symlink(file.c_str(), link_file.c_str());
    symlink(dir.c_str(), link_dir.c_str());
    symlink((d / "nowhere").c_str(), dangling.c_str());
    std::string missing = d / "missing";

    struct Case {
        std::string path;
        // The first three columns judge the entry itself, the next three what a link leads to. The
        // dangling link is the one row where exists and or_symlink differ.
        bool file, dir, link, file_follow, dir_follow, exists, or_symlink;
    } cases[] = {
        {file, true, false, false, true, false, true, true},
        {dir, false, true, false, false, true, true, true},
        {link_file, false, false, true, true, false, true, true},
        {link_dir, false, false, true, false, true, true, true},
        {dangling, false, false, true, false, false, false, true},
        {missing, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const char* p = c.path.c_str();
        // Adds the path to the message of any check that fails in this round, since the checks are
        // the same lines for each row.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_file(p), c.file);
        EXPECT_EQ(is_dir(p), c.dir);
        EXPECT_EQ(is_symlink(p), c.link);
        EXPECT_EQ(is_file_follow_symlinks(p), c.file_follow);
        EXPECT_EQ(is_dir_follow_symlinks(p), c.dir_follow);
        EXPECT_EQ(nuvix_file_exists(p), c.exists);
        EXPECT_EQ(nuvix_file_or_symlink_exists(p), c.or_symlink);
    }
}

TEST(TypeTests, DirIsEmptyWhenItHoldsNothingOrCannotBeOpened) {
    ScratchDir d;
    EXPECT_TRUE(is_dir_empty(d.path().c_str()));
    // An answer of true does not prove that the directory is there. Code that needs to know must
    // ask is_dir as well, as the first CleanOutDir test does.
    EXPECT_TRUE(is_dir_empty((d / "missing").c_str()));
    d.write(".hidden", "");
    EXPECT_FALSE(is_dir_empty(d.path().c_str()));
}

TEST(DirScanning, ScannerSkipsDotFilesButDirScanDoesNot) {
    ScratchDir d;
    d.write(".hidden", "");
    d.write("a", "");
    d.write("b", "");
    EXPECT_EQ(scanner_names(d.path()), (std::set<std::string>{"a", "b"}));

    std::set<std::string> names;
    DIR* dirp = dir_open(d.path().c_str());
    ASSERT_NE(dirp, nullptr);
    char name[NUVIX_PATH_SIZE];
    int retval;
    while ((retval = dir_scan(name, dirp, sizeof name)) == 0) names.insert(name);
    dir_close(dirp);
    // The loop stops at any nonzero value, so this tells a normal end of the directory from a read
    // error. The names expected below also show that "." and ".." are not reported.
    EXPECT_EQ(retval, ERR_NOT_FOUND);
    EXPECT_EQ(names, (std::set<std::string>{".hidden", "a", "b"}));
}

TEST(DirScanning, DirScanCutsLongNamesToTheBuffer) {
    ScratchDir d;
    d.write("abcdefgh", "");
    DIR* dirp = dir_open(d.path().c_str());
    // Four bytes hold three characters and the terminator, so "abcdefgh" comes back as "abc". The
    // call still returns 0, so a caller gets no sign that the name was cut.
    char name[4];
    ASSERT_EQ(dir_scan(name, dirp, sizeof name), 0);
    EXPECT_STREQ(name, "abc");
    dir_close(dirp);
}

TEST(DirScanning, ScannerOfMissingDirectoryYieldsNothing) {
    ScratchDir d;
    EXPECT_TRUE(scanner_names(d / "missing").empty());
    EXPECT_EQ(dir_open((d / "missing").c_str()), nullptr);
}

TEST(Fopen, MissingFileForReadingIsNullWithoutWaiting) {
    ScratchDir d;
    // These modes need an existing file. A missing one is a final answer, so it must not go
    // through the retry period, which the limit of 0.2 seconds would reveal.
    for (const char* mode : {"r", "rb", "r+"}) {
        double start = dtime();
        EXPECT_EQ(nuvix_fopen((d / "missing").c_str(), mode), nullptr) << mode;
        EXPECT_LT(dtime() - start, 0.2) << mode;
    }
}

TEST(Fopen, ReturnedStreamsAreNotInheritedByChildren) {
    ScratchDir d;
    std::string path = d.write("f", "data");
    // The probe itself must be able to see an inherited descriptor, or the test proves nothing.
    int plain = open(path.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    ASSERT_TRUE(child_sees_fd(plain));
    close(plain);

    for (const char* mode : {"r", "w", "a"}) {
        FILE* f = nuvix_fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        // The probe has to run while the stream is still open; after fclose the descriptor would
        // be absent in the child whatever flags it had.
        EXPECT_FALSE(child_sees_fd(fileno(f))) << mode;
        fclose(f);
    }
}

TEST(Fopen, FailureThatIsNoInterruptionGivesNull) {
    ScratchDir d;
    // A directory in place of the file: fopen for writing fails with EISDIR.
    EXPECT_EQ(nuvix_fopen(d.path().c_str(), "w"), nullptr);
}

TEST(Delete, MissingFileSucceedsAtOnce) {
    ScratchDir d;
    double start = dtime();
    // A file that is already gone counts as deleted, so callers need not check for it first.
    EXPECT_EQ(nuvix_delete_file((d / "missing").c_str()), 0);
    EXPECT_LT(dtime() - start, 0.2);
}

TEST(Delete, RemovesFilesAndDanglingLinks) {
    ScratchDir d;
    std::string file = d.write("f", "x");
    std::string link = d / "link";
    symlink((d / "nowhere").c_str(), link.c_str());
    EXPECT_EQ(nuvix_delete_file(file.c_str()), 0);
    EXPECT_EQ(nuvix_delete_file(link.c_str()), 0);
    // The test that does not follow links is needed here: a dangling link left in place would look
    // absent to nuvix_file_exists.
    EXPECT_FALSE(nuvix_file_or_symlink_exists(file.c_str()));
    EXPECT_FALSE(nuvix_file_or_symlink_exists(link.c_str()));
}

TEST(Delete, UndeletablePathGivesErrUnlinkAfterFiveSecondsAndNamesIt) {
    ScratchDir d;
    // unlink refuses a directory even to root, so this path stays undeletable.
    std::string path = d / "stuck";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Emptied first, so the path compared at the end must have been stored by this call and not by
    // an earlier one.
    nuvix_failed_file[0] = 0;
    double start = dtime();
    EXPECT_EQ(nuvix_delete_file(path.c_str()), ERR_UNLINK);
    double elapsed = dtime() - start;
    // The lower bound shows that the deletion was retried for the full period; the upper bound
    // leaves three seconds of slack for a busy machine. This test therefore takes at least five
    // seconds.
    EXPECT_GE(elapsed, 5.0);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_STREQ(nuvix_failed_file, path.c_str());
}

TEST(Rename, MovesFileAndReplacesTarget) {
    ScratchDir d;
    std::string from = d.write("from", "new");
    std::string to = d.write("to", "old");
    EXPECT_EQ(nuvix_rename(from.c_str(), to.c_str()), 0);
    EXPECT_FALSE(nuvix_file_exists(from.c_str()));
    EXPECT_EQ(slurp(to), "new");
}

TEST(Rename, MissingSourceIsFileMissingAtOnce) {
    ScratchDir d;
    double start = dtime();
    // A missing source has its own error number and skips the retries that other rename failures
    // go through.
    EXPECT_EQ(nuvix_rename((d / "missing").c_str(), (d / "to").c_str()), ERR_FILE_MISSING);
    EXPECT_LT(dtime() - start, 0.2);
}

TEST(Rename, AcrossFileSystemsFallsBackToMv) {
    ScratchDir d;
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/dev/shm/kelpmoor_test_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm to move from";
    write(fd, "moved", 5);
    close(fd);
    struct stat a {}, b {};
    stat(tmpl, &a);
    stat(d.path().c_str(), &b);
    // Within one file system a plain rename succeeds, so the fallback would not be reached and the
    // test would show nothing.
    if (a.st_dev == b.st_dev) {
        unlink(tmpl);
        GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
    }
    std::string to = d / "-looks-like-an-option";
    EXPECT_EQ(nuvix_rename(tmpl, to.c_str()), 0);
    EXPECT_FALSE(nuvix_file_exists(tmpl));
    EXPECT_EQ(slurp(to), "moved");
    // Does something only when the move failed; after a successful one the name is already gone
    // and the error is ignored.
    unlink(tmpl);
}

TEST(Rename, OntoADirectoryFailsAndLeavesBothAlone) {
    ScratchDir d;
    std::string from = d.write("from", "keep");
    std::string to = d / "dir";
    mkdir(to.c_str(), 0700);
    d.write("dir/occupant", "");
    double start = dtime();
    EXPECT_EQ(nuvix_rename(from.c_str(), to.c_str()), ERR_RENAME);
    // Unlike a missing source, this failure is reported only after the retry period.
    EXPECT_GE(dtime() - start, 5.0);
    EXPECT_EQ(slurp(from), "keep");
    // mv would have moved the file into the directory and called it success.
    EXPECT_FALSE(nuvix_file_exists((to + "/from").c_str()));
}

TEST(Copy, CopiesContentsOverSeveralBlocks) {
    ScratchDir d;
    std::string contents;
    // The pattern repeats every 251 bytes. As 251 is prime, it does not line up with blocks of a
    // power-of-two size, so a lost, repeated or swapped block changes the result.
    for (int i = 0; i < 200000; i++) contents += static_cast<char>(i * 7 % 251);
    std::string from = d.write("from", contents);
    EXPECT_EQ(nuvix_copy(from.c_str(), (d / "to").c_str()), 0);
    EXPECT_EQ(slurp(d / "to"), contents);
}

TEST(Copy, ReportsEachFailure) {
    ScratchDir d;
    std::string small = d.write("small", "abc");
    std::string big = d.write("big", std::string(200000, 'x'));
    EXPECT_EQ(nuvix_copy((d / "missing").c_str(), (d / "to").c_str()), ERR_FOPEN);
    EXPECT_EQ(nuvix_copy(small.c_str(), d.path().c_str()), ERR_FOPEN);
    // /dev/full takes the open but refuses every write: a full disk.
    EXPECT_EQ(nuvix_copy(big.c_str(), "/dev/full"), ERR_FWRITE);
    // Three bytes can wait in a stdio buffer until it is flushed or closed, where the large file
    // already fails while writing. This case catches a copy that ignores an error arriving that
    // late.
    EXPECT_EQ(nuvix_copy(small.c_str(), "/dev/full"), ERR_FWRITE);
    // A directory is no file to copy.
    EXPECT_EQ(nuvix_copy(d.path().c_str(), (d / "to").c_str()), ERR_FOPEN);
    // A file that opens but fails to read (memory at address 0): not an empty copy.
    if (access("/proc/self/mem", R_OK) == 0) {
        EXPECT_EQ(nuvix_copy("/proc/self/mem", (d / "to").c_str()), ERR_FREAD);
    }
}

TEST(CopyAttributes, CopiesModeAndOwner) {
    ScratchDir d;
    std::string from = d.write("from", ""), to = d.write("to", "");
    chmod(from.c_str(), 0640);
    // Giving a file to another user takes root privilege. Without it the owner and group stay as
    // they were and the checks of 1234 and 4321 fail.
    chown(from.c_str(), 1234, 4321);
    EXPECT_EQ(nuvix_copy_attributes(from.c_str(), to.c_str()), 0);
    struct stat sb {};
    stat(to.c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(sb.st_uid, 1234u);
    EXPECT_EQ(sb.st_gid, 4321u);
    EXPECT_EQ(nuvix_copy_attributes((d / "missing").c_str(), to.c_str()), ERR_STAT);
    // The source can be read here, so the first step to touch the missing target is the one that
    // sets its mode, and its error is the one returned.
    EXPECT_EQ(nuvix_copy_attributes(from.c_str(), (d / "missing").c_str()), ERR_CHMOD);
}

TEST(Chown, SetsGroupOnlyAndZeroDoesNothing) {
    ScratchDir d;
    std::string f = d.write("f", "");
    chown(f.c_str(), 55, 66);
    EXPECT_EQ(nuvix_chown(f.c_str(), 0), 0);
    // Only the group moves, from 66 to 77; the owner must still be 55 afterwards.
    EXPECT_EQ(nuvix_chown(f.c_str(), 77), 0);
    struct stat sb {};
    stat(f.c_str(), &sb);
    EXPECT_EQ(sb.st_uid, 55u);
    EXPECT_EQ(sb.st_gid, 77u);
    EXPECT_EQ(nuvix_chown((d / "missing").c_str(), 77), ERR_CHOWN);
}

TEST(SmallFileOps, TouchTruncateAndSize) {
    ScratchDir d;
    std::string f = d / "f";
    // Starts at a value no file can have, so the 0 checked below must have been written by
    // file_size.
    double size = -1;
    EXPECT_EQ(file_size(f.c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(nuvix_touch_file(f.c_str()), 0);
    EXPECT_EQ(file_size(f.c_str(), size), 0);
    EXPECT_EQ(size, 0);
    d.write("f", "0123456789");
    EXPECT_EQ(nuvix_touch_file(f.c_str()), 0);  // an existing file is left alone
    EXPECT_EQ(slurp(f), "0123456789");
    EXPECT_EQ(nuvix_truncate(f.c_str(), 4), 0);
    EXPECT_EQ(slurp(f), "0123");
    EXPECT_EQ(nuvix_truncate((d / "missing").c_str(), 4), ERR_TRUNCATE);
    // Failure to create the file gives plain -1 here, not one of the ERR_ numbers the neighbouring
    // helpers return.
    EXPECT_EQ(nuvix_touch_file((d / "no/such/dir").c_str()), -1);
}

TEST(Mkdir, NewDirectoryIs0771WhateverTheMask) {
    ScratchDir d;
    // Under this mask an ordinary mkdir with 0771 would end up as 0700, so finding 0771 shows that
    // the mask was set aside. It is process-wide, which is why it must be put back for later
    // tests.
    mode_t old = umask(077);
    std::string dir = d / "new";
    EXPECT_EQ(nuvix_mkdir(dir.c_str()), 0);
    EXPECT_EQ(umask(old), 077u);  // the mask is the caller's again
    EXPECT_EQ(mode_of(dir), 0771u);
}

TEST(Mkdir, ExistingDirectoryKeepsItsMode) {
    ScratchDir d;
    std::string dir = d / "old";
    mkdir(dir.c_str(), 0700);
    // The mode given to mkdir is filtered by the umask, the one given to chmod is not, so the
    // starting mode is exactly 0700.
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(nuvix_mkdir(dir.c_str()), 0);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Something existing at the path is accepted only if it is a directory.
    std::string file = d.write("file", "");
    EXPECT_EQ(nuvix_mkdir(file.c_str()), ERR_MKDIR);
}

TEST(MakeDirs, CreatesEachDirectoryOfThePathButNotTheFile) {
    ScratchDir d;
    std::string base = d / "slots/1";
    std::filesystem::create_directories(base);
    // The last component is taken as a file name and left alone; only "shared" and "shared/sub"
    // are made.
    EXPECT_EQ(nuvix_make_dirs(base.c_str(), "shared/sub/file.txt"), 0);
    EXPECT_TRUE(is_dir((base + "/shared").c_str()));
    EXPECT_TRUE(is_dir((base + "/shared/sub").c_str()));
    EXPECT_FALSE(nuvix_file_or_symlink_exists((base + "/shared/sub/file.txt").c_str()));
    EXPECT_EQ(mode_of(base + "/shared/sub"), 0771u);
}

TEST(MakeDirs, TooLongAPathOverflowsAndCreatesNothing) {
    ScratchDir d;
    // The base and the run of letters add up to 1024 characters; the joining slash and "/file"
    // bring the whole to 1030. With a base of 30 that is 30 + 1 + 994 + 5. The length has to be
    // checked before the first directory is made.
    std::string rel = std::string(1024 - d.path().size(), 'a') + "/file";
    EXPECT_EQ(nuvix_make_dirs(d.path().c_str(), rel.c_str()), ERR_BUFFER_OVERFLOW);
    EXPECT_TRUE(is_dir_empty(d.path().c_str()));
}

TEST(MakeDirs, FileInTheWayStopsWithMkdirError) {
    ScratchDir d;
    d.write("shared", "");
    // "shared" exists as a regular file, so the walk fails at its first component and never gets
    // to "sub".
    EXPECT_EQ(nuvix_make_dirs(d.path().c_str(), "shared/sub/file.txt"), ERR_MKDIR);
}

TEST(Rmdir, RemovesEmptyDirectoryOnly) {
    ScratchDir d;
    std::string dir = d / "dir";
    mkdir(dir.c_str(), 0700);
    d.write("dir/f", "");
    // The file inside makes the removal fail; once it is unlinked, the same call on the same path
    // succeeds.
    EXPECT_EQ(nuvix_rmdir(dir.c_str()), ERR_RMDIR);
    unlink((dir + "/f").c_str());
    EXPECT_EQ(nuvix_rmdir(dir.c_str()), 0);
    EXPECT_FALSE(nuvix_file_exists(dir.c_str()));
}

TEST(CleanOutDir, LeavesOnlyTheTopDirectoryEmpty) {
    ScratchDir d;
    std::string top = d / "top";
    // The tree has files at several depths, a hidden file and an empty directory, so cleaning must
    // recurse, include dot files and remove directories after their contents.
    std::filesystem::create_directories(top + "/a/b/c");
    std::filesystem::create_directories(top + "/empty");
    d.write("top/f", "1");
    d.write("top/.hidden", "1");
    d.write("top/a/f", "1");
    d.write("top/a/b/c/f", "1");
    EXPECT_EQ(clean_out_dir(top.c_str()), 0);
    EXPECT_TRUE(is_dir(top.c_str()));
    EXPECT_TRUE(is_dir_empty(top.c_str()));
}

TEST(CleanOutDir, RemovesLinksWithoutTouchingWhatTheyPointTo) {
    ScratchDir d;
    std::string top = d / "top", outside = d / "outside";
    std::filesystem::create_directories(top);
    std::filesystem::create_directories(outside);
    std::string precious = d.write("outside/precious", "keep");
    // This link must be removed as an entry. Descending through it would delete the file in
    // "outside", which the last check reads back.
    symlink(outside.c_str(), (top + "/link_dir").c_str());
    symlink(precious.c_str(), (top + "/link_file").c_str());
    symlink((d / "nowhere").c_str(), (top + "/dangling").c_str());
    EXPECT_EQ(clean_out_dir(top.c_str()), 0);
    EXPECT_TRUE(is_dir_empty(top.c_str()));
    EXPECT_EQ(slurp(precious), "keep");
}

TEST(CleanOutDir, MissingDirectoryCountsAsClean) {
    ScratchDir d;
    // Differs from dir_size, which reports ERR_OPENDIR for a missing directory.
    EXPECT_EQ(clean_out_dir((d / "missing").c_str()), 0);
}

TEST(DirSize, AddsRegularFilesAndSubdirectoriesOnlyWhenRecursing) {
    ScratchDir d;
    // The sizes are chosen so that the sum shows what was counted: 100 + 20 = 120 without
    // recursion, and 3 more from "sub/c" with it. Counting the link, by its own length or its
    // target's, would break both sums.
    d.write("a", std::string(100, 'x'));
    d.write(".b", std::string(20, 'x'));
    mkdir((d / "sub").c_str(), 0700);
    d.write("sub/c", std::string(3, 'x'));
    symlink((d / "a").c_str(), (d / "link").c_str());
    double size = -1;
    EXPECT_EQ(dir_size(d.path().c_str(), size, false), 0);
    EXPECT_EQ(size, 120);
    EXPECT_EQ(dir_size(d.path().c_str(), size, true), 0);
    EXPECT_EQ(size, 123);
    EXPECT_EQ(dir_size((d / "missing").c_str(), size, true), ERR_OPENDIR);
    // A failed call sets the size to 0 and does not leave the 123 of the call before.
    EXPECT_EQ(size, 0);
}

TEST(Paths, RelativeToAbsolute) {
    char cwd[NUVIX_PATH_SIZE], out[NUVIX_PATH_SIZE];
    nuvix_getcwd(cwd);
    EXPECT_EQ(cwd[0], '/');
    relative_to_absolute("", out);
    EXPECT_STREQ(out, cwd);
    relative_to_absolute("a/b", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b");
    std::string long_rel(2000, 'x');
    relative_to_absolute(long_rel.c_str(), out);
    // A result that does not fit is cut to fill the buffer with its terminator, and the function
    // returns no error for it.
    EXPECT_EQ(strlen(out), static_cast<size_t>(NUVIX_PATH_SIZE - 1));
}

TEST(FilesystemInfo, GivesTotalAndFreeOrStatfsError) {
    double total = 0, free = 0;
    EXPECT_EQ(get_filesystem_info(total, free, "/tmp"), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(free, 0);
    EXPECT_LE(free, total);
    EXPECT_EQ(get_filesystem_info(total, free, "/no/such/path"), ERR_STATFS);
}

// A child process that takes and gives up a FILE_LOCK when the parent tells it to.
class LockHolder {
public:
    // Another process is needed because POSIX record locks belong to a process and never conflict
    // within it. The child is forked here and then waits for one-byte commands, so the parent
    // decides the order of events.
    explicit LockHolder(const std::string& path) {
        int to_child[2], to_parent[2];
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // If the child kept its copy of this write end, its read would never see end of file.
            // The loop would not finish and the destructor would wait for ever.
            close(to_child[1]);
            close(to_parent[0]);
            FILE_LOCK lock;
            char command;
            while (read(to_child[0], &command, 1) == 1) {
                int retval = command == 'l' ? lock.lock(path.c_str()) : lock.unlock(path.c_str());
                // Errors are negative, so the value is negated to fit in one byte, and ask
                // reverses this. An error of -200 travels as 200 and comes back as -200; the
                // scheme holds down to -255.
                char answer = static_cast<char>(-retval);
                if (write(to_parent[1], &answer, 1) != 1) break;
            }
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the test program by fork.
            _exit(0);
        }
        // With the child's ends closed here, a child that dies makes the read in ask return 0
        // instead of blocking.
        close(to_child[0]);
        close(to_parent[1]);
        out_ = to_child[1];
        in_ = to_parent[0];
    }
    ~LockHolder() {
        // Closing the command pipe ends the child's loop, so it must come before waitpid. A lock
        // still held goes away when the child exits.
        close(out_);
        close(in_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int lock() { return ask('l'); }
    int unlock() { return ask('u'); }

private:
    int ask(char command) {
        // A broken pipe gives 1, which is neither success nor a negative error number, so it
        // cannot pass for an answer from the lock.
        char answer = 1;
        if (write(out_, &command, 1) != 1 || read(in_, &answer, 1) != 1) return 1;
        return -static_cast<unsigned char>(answer);
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

TEST(FileLockTest, SecondProcessIsRefusedUntilTheHolderUnlocks) {
    ScratchDir d;
    std::string path = d / "lockfile";
    LockHolder other(path);
    ASSERT_EQ(other.lock(), 0);

    FILE_LOCK mine;
    EXPECT_EQ(mine.lock(path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(mine.locked);
    EXPECT_GE(mine.fd, 0);  // kept for the next attempt

    EXPECT_EQ(other.unlock(), 0);
    // Unlocking also removes the file, so the next attempt has to create it again even though a
    // descriptor was kept.
    EXPECT_FALSE(nuvix_file_or_symlink_exists(path.c_str()));
    EXPECT_EQ(mine.lock(path.c_str()), 0);
    EXPECT_TRUE(mine.locked);
    EXPECT_TRUE(nuvix_file_exists(path.c_str()));
}

TEST(FileLockTest, LockTakenAfterTheHolderLeftStillExcludesNewcomers) {
    ScratchDir d;
    std::string path = d / "lockfile";
    LockHolder first(path);
    ASSERT_EQ(first.lock(), 0);
    FILE_LOCK mine;
    ASSERT_EQ(mine.lock(path.c_str()), ERR_FCNTL);
    ASSERT_EQ(first.unlock(), 0);
    // The descriptor kept from the refused attempt names the removed file; a lock on that
    // would leave the new lock file free for anyone.
    ASSERT_EQ(mine.lock(path.c_str()), 0);
    // Created last and so destroyed first, which matters: its child inherits copies of the pipe
    // ends of first. Were first destroyed while that child still ran, its own child would see no
    // end of file and waitpid would hang.
    LockHolder newcomer(path);
    // The newcomer opens the file by name, so it is refused only if the lock of mine lies on the
    // file that stands at the path now.
    EXPECT_EQ(newcomer.lock(), ERR_FCNTL);
}

TEST(FileLockTest, LockFileThatCannotBeOpenedIsErrOpen) {
    ScratchDir d;
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(d.path().c_str()), ERR_OPEN);  // a directory in place of the file
    EXPECT_EQ(lock.lock((d / "no/such/lockfile").c_str()), ERR_OPEN);
}

TEST(FileLockTest, SameProcessCanLockAgainAndUnlockRemovesTheFile) {
    ScratchDir d;
    std::string path = d / "lockfile";
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_EQ(lock.lock(path.c_str()), 0);
    // Locks are not counted: one unlock after two locks gives up everything and removes the file.
    EXPECT_EQ(lock.unlock(path.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(nuvix_file_or_symlink_exists(path.c_str()));
}


// --- Files of the slot planted by someone else ---

// What can stand at a slot file's name before the program opens it.
enum class PLANTED { LINK_TO_DECOY, DANGLING_LINK, FIFO };

struct SLOT_OPEN_CASE {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* what;
    // Opens `path` the way the program does: true when it got a file to use.
    std::function<bool(const std::string& path)> open;
    // Also the result expected from open: where it is false, the opener has to refuse the planted
    // entry.
    bool replaces;  // a link or FIFO gives way to a file of the program's own
};

// Five openers and three planted entries give fifteen tests.
class PlantedSlotFile
    : public ::testing::TestWithParam<std::tuple<SLOT_OPEN_CASE, PLANTED>> {};

TEST_P(PlantedSlotFile, IsNeverFollowedNorWaitedFor) {
    const auto& [c, planted] = GetParam();
    ScratchDir d;
    const std::string decoy = d.write("decoy", "host file\n");
    const std::string missing = d / "created_elsewhere";
    const std::string path = d / "slot_file";
    switch (planted) {
        case PLANTED::LINK_TO_DECOY: ASSERT_EQ(symlink(decoy.c_str(), path.c_str()), 0); break;
        case PLANTED::DANGLING_LINK: ASSERT_EQ(symlink(missing.c_str(), path.c_str()), 0); break;
        case PLANTED::FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    }
    // A FIFO with nobody at its other end would hold a blocking open for ever.
    ::testing::internal::CaptureStderr();
    // The error output is captured only around this call, so the log holds what the opener itself
    // wrote.
    const bool opened = c.open(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, c.replaces);
    // An unchanged decoy shows that nothing was truncated or written through the link. The next
    // check shows that the target of the dangling link was not created.
    EXPECT_EQ(slurp(decoy), "host file\n");
    EXPECT_FALSE(nuvix_file_or_symlink_exists(missing.c_str()));
    if (c.replaces) {
        // is_file does not follow links, so this holds only if the planted entry itself gave way
        // to a regular file.
        EXPECT_TRUE(is_file(path.c_str()));
    }
    if (planted != PLANTED::FIFO) {
        // Only the common part of the message is matched, up to "it is ", which leaves the rest
        // free to differ.
        EXPECT_NE(log.find("' is a symbolic link; it is "), std::string::npos) << log;
    }
}

bool written_whole(const std::string& path) {
    FILE_REPLACEMENT out(path.c_str());
    if (!out.f || fputs("mine\n", out.f) < 0 || out.commit()) return false;
    // Read back while out still exists, so the contents must be in place when commit returns and
    // not only after the destructor has run.
    return slurp(path) == "mine\n";
}

using PLANTED_PARAM = std::tuple<SLOT_OPEN_CASE, PLANTED>;
std::string planted_case_name(const ::testing::TestParamInfo<PLANTED_PARAM>& i) {
    // Indexed by the value of PLANTED, so the order must follow the enumerators; a new kind needs
    // an entry here too.
    const char* kinds[] = {"LinkToDecoy", "DanglingLink", "Fifo"};
    return std::string(std::get<0>(i.param).what) + "_" +
           kinds[static_cast<int>(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Opens, PlantedSlotFile,
    ::testing::Combine(
        ::testing::Values(
            SLOT_OPEN_CASE{"fopen_write",
                           [](const std::string& p) {
                               FILE* f = nuvix_fopen(p.c_str(), "w");
                               if (f) fclose(f);
                               return f != nullptr;
                           },
                           false},
            SLOT_OPEN_CASE{"append",
                           [](const std::string& p) {
                               // With O_CREAT and no O_EXCL, an ordinary open would follow a
                               // dangling link and create its target.
                               int fd = nuvix_open_slot_file(p.c_str(),
                                                             O_WRONLY | O_APPEND | O_CREAT);
                               if (fd >= 0) close(fd);
                               return fd >= 0;
                           },
                           false},
            SLOT_OPEN_CASE{"lock",
                           [](const std::string& p) {
                               FILE_LOCK lock;
                               return lock.lock(p.c_str()) == 0;
                           },
                           false},
            SLOT_OPEN_CASE{"replacement", written_whole, true},
            SLOT_OPEN_CASE{"replacement_beside",
                           [](const std::string& p) {
                               // The planted entry stands where the new file is made.
                               const std::string file = p.substr(0, p.size() - 4);
                               // From ".../slot_file" the cut makes ".../slot_", and the planted
                               // entry moves to ".../slot_.tmp". After the write no ".tmp" may
                               // remain, and the result is renamed back to the original path
                               // because the shared checks look there.
                               return rename(p.c_str(), (file + ".tmp").c_str()) == 0 &&
                                      written_whole(file) &&
                                      !nuvix_file_or_symlink_exists((file + ".tmp").c_str()) &&
                                      rename(file.c_str(), p.c_str()) == 0;
                           },
                           true}),
        ::testing::Values(PLANTED::LINK_TO_DECOY, PLANTED::DANGLING_LINK, PLANTED::FIFO)),
    planted_case_name);

// Reading follows the client's links (to project files), but reads only regular files.
TEST(SlotFileRead, FifoAndDirectoryAreRefusedAtOnceLinksAreFollowed) {
    ScratchDir d;
    const std::string fifo = d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Cleared first, so the EINVAL below must come from this call. An ordinary blocking open of
    // this FIFO would wait for a writer.
    errno = 0;
    EXPECT_EQ(nuvix_fopen(fifo.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(nuvix_fopen(d.path().c_str(), "r"), nullptr);
    // On Linux a plain fopen of a directory for reading succeeds and fails only at the first read;
    // here the refusal comes at the open.
    EXPECT_EQ(errno, EISDIR);
    const std::string project = d.write("project_file", "project\n");
    ASSERT_EQ(symlink(project.c_str(), (d / "link").c_str()), 0);
    EXPECT_EQ(slurp(d / "link"), "project\n");
    // A descriptor taken without blocking still blocks for its reads.
    int fd = nuvix_open_regular(project.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

}  // namespace
