/*
 * Checks shared memory of two kinds: files mapped into memory and System V segments found by key.
 * Each kind has a fixture that gives a test its own file path or key and removes what is left at
 * the end. Sharing is shown by writing through one mapping and reading through a second one made
 * while the first is still attached. The failure tests check the error code and also that the
 * caller's pointer is null afterwards.
 */
#include "shmem.h"

#include "error_numbers.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Gives each test a fresh directory and a path inside it. The file itself is not created, so a
// test decides whether the call finds no file, an empty one or one with content.
class MappedFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/shmem_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/nuvix_mmap_file";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write_file(const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the next call opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    off_t file_size() {
        struct stat sbuf;
        // A missing file gives -1, which keeps it apart from an empty one.
        return stat(path.c_str(), &sbuf) == 0 ? sbuf.st_size : -1;
    }

    std::string dir;
    std::string path;
};

TEST_F(MappedFile, CreateMakesAZeroedSharedFileOfTheSize) {
    void* p = reinterpret_cast<void*>(1);
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(file_size(), 8192);
    char* bytes = static_cast<char*>(p);
    // ASSERT stops at the first wrong byte, where EXPECT could report thousands.
    for (int i = 0; i < 8192; i++) ASSERT_EQ(bytes[i], 0) << i;
    strcpy(bytes + 100, "seen by the other mapping");

    void* q = nullptr;
    size_t size = 0;
    // The first mapping is still in place here, so finding its text through the second shows that
    // both share the same memory.
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &q, &size), 0);
    EXPECT_EQ(size, 8192u);
    EXPECT_STREQ(static_cast<char*>(q) + 100, "seen by the other mapping");
    EXPECT_EQ(detach_shmem_mmap(q, size), 0);
    EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
}

TEST_F(MappedFile, CreateWithSizeZeroFailsAndMakesNoFile) {
    // The pointer starts out non-null, so the null check below proves that the failing call reset
    // it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_shmem_mmap(path.c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MappedFile, CreateKeepsALongerFileAndItsContent) {
    write_file(std::string(10000, 'k'));
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 4096, &p), 0);
    // An existing file is never cut down to the size asked for: 4096 of its 10000 bytes are mapped
    // and the rest stays as it was.
    EXPECT_EQ(file_size(), 10000);
    EXPECT_EQ(std::string(static_cast<char*>(p), 4096), std::string(4096, 'k'));
    // The length to unmap is the 4096 that was mapped, not the length of the file.
    EXPECT_EQ(detach_shmem_mmap(p, 4096), 0);
}

TEST_F(MappedFile, CreateExtendsAShorterFileKeepingItsContent) {
    write_file("abc");
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    EXPECT_EQ(file_size(), 8192);
    const char* bytes = static_cast<char*>(p);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    // The file grows from 3 to 8192 bytes, and the added part reads as zeros up to its last byte.
    EXPECT_EQ(bytes[8191], 0);
    EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
}

TEST_F(MappedFile, CreateFailsWhereNoFileCanBeOpened) {
    // The first path lies in a directory that does not exist; the second is itself a directory.
    const std::string cases[] = {dir + "/missing/nuvix_mmap_file", dir};
    for (const std::string& where : cases) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(create_shmem_mmap(where.c_str(), 8192, &p), ERR_SHMGET) << where;
        EXPECT_EQ(p, nullptr);
    }
}

// Mapping beyond the end of a file would fault on first use, so a file that cannot grow to
// the size is refused. The child runs under a file-size limit smaller than the size.
TEST_F(MappedFile, CreateFailsWhenTheFileCannotBeExtended) {
    // The limit is set in a child because a lowered hard limit cannot in general be raised again
    // and would hamper the tests that follow.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Growing a file past the limit raises SIGXFSZ, which by default ends the process.
        // Ignoring it lets the call fail with an error that the code can return.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        void* p = reinterpret_cast<void*>(1);
        const int rc = create_shmem_mmap(path.c_str(), 8192, &p);
        // The exit code carries the result to the parent: 0 for the expected failure, 1 for any
        // other outcome and 2 if the limit could not be set. _exit keeps the child from running
        // the test program's own exit work.
        _exit(rc == ERR_SHMGET && p == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MappedFile, AttachRefusesMissingEmptyAndDirectoryPaths) {
    write_file("");
    // The three cases are a missing file, an empty file, which has nothing to map, and a
    // directory.
    const std::string cases[] = {dir + "/none", path, dir};
    for (const std::string& where : cases) {
        void* p = reinterpret_cast<void*>(1);
        // The size starts at 99 to show that a failed attach sets it to 0.
        size_t size = 99;
        EXPECT_EQ(attach_shmem_mmap(where.c_str(), &p, &size), ERR_SHMGET) << where;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(MappedFile, AttachMapsTheWholeFile) {
    // 5000 is not a multiple of the usual page size, so the size reported has to come from the
    // file's length and not from whole pages.
    write_file(std::string(5000, 'w'));
    void* p = nullptr;
    size_t size = 0;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);  // the size is optional
    ASSERT_EQ(detach_shmem_mmap(p, 5000), 0);
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p, &size), 0);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(static_cast<char*>(p)[4999], 'w');
    EXPECT_EQ(detach_shmem_mmap(p, size), 0);
}

TEST(MappedFileDetach, ReportsTheUnmapResult) {
    // Address 1 is not on a page boundary, so munmap refuses it and its -1 is passed on.
    EXPECT_EQ(detach_shmem_mmap(reinterpret_cast<void*>(1), 4096), -1);
    // Nothing was created for this number, and the call still returns 0.
    EXPECT_EQ(destroy_shmem_mmap(1234), 0);
}

// System V segments, under keys of this process so parallel runs do not meet.
class Segment : public ::testing::Test {
protected:
    void SetUp() override {
        // The low 24 bits of the process id go under a fixed top byte: process 0x1234 gets the key
        // 0x4b001234.
        key = static_cast<key_t>(0x4b000000 | (getpid() & 0xffffff));
        // This trial segment shows whether System V memory can be used at all. The errors listed
        // below skip the test and any other fails it. The segment is removed again at once, so
        // each test starts with its key unused.
        int id = shmget(key, 4096, IPC_CREAT | 0600);
        if (id < 0 && (errno == ENOSYS || errno == EPERM || errno == EACCES))
            GTEST_SKIP() << "System V shared memory is not available here: " << strerror(errno);
        ASSERT_GE(id, 0) << strerror(errno);
        ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    }
    void TearDown() override {
        // Size 0 without IPC_CREAT only looks the key up, so nothing is created here. A segment is
        // found when a test did not destroy its own.
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

    key_t key = 0;
};

TEST_F(Segment, CreateAttachPrintAndDestroy) {
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key, 8192, 0, &p), 0);
    ASSERT_NE(p, nullptr);
    strcpy(static_cast<char*>(p), "in the segment");

    void* q = nullptr;
    ASSERT_EQ(attach_shmem(key, &q), 0);
    EXPECT_STREQ(static_cast<char*>(q), "in the segment");

    // The id is looked up separately, so the printed line is compared with a value that does not
    // come from the functions under test.
    const int id = shmget(key, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key), 0);
    char expected[200];
    // Two attachments are expected because both p and q are still attached.
    snprintf(expected, sizeof expected, "shmem key: %x\t\tid: %d, size: 8192, nattach: 2\n",
             static_cast<unsigned>(key), id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(detach_shmem(p), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    // With both mappings detached before the destroy, the segment is gone at once and its key can
    // no longer be found.
    EXPECT_LT(shmget(key, 0, 0), 0);
}

TEST_F(Segment, CreateGivesTheSegmentTheGroup) {
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key, 4096, 4321, &p), 0);
    struct shmid_ds buf;
    // The group is read back from the kernel's own record of the segment.
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &buf), 0);
    EXPECT_EQ(buf.shm_perm.gid, 4321u);
    EXPECT_EQ(detach_shmem(p), 0);
}

TEST_F(Segment, CreateFailsWhenTheSegmentIsSmallerThanAsked) {
    // A segment of 4096 bytes already holds the key, and shmget refuses a request for 65536 bytes
    // under it.
    ASSERT_GE(shmget(key, 4096, IPC_CREAT | 0600), 0);
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_shmem(key, 65536, 0, &p), ERR_SHMGET);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    // A result of 0 from rfind with start position 0 means that the text begins with the prefix.
    // The system's own error message follows it and is not compared.
    EXPECT_EQ(err.rfind("shmget: ", 0), 0u) << err;
    EXPECT_NE(err.find("shmem size: 65536\n"), std::string::npos) << err;
}

TEST_F(Segment, MissingKeyIsReportedByEachFunction) {
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("shmget in attach_shmem: ", 0), 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
    // Destroying a segment that does not exist counts as success, whereas attaching to it or
    // printing it is an error.
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
