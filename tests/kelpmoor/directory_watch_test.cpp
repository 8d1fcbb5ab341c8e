#include "directory_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "slot_dir.h"

namespace {

class DirectoryWatch : public SlotDirTest {
protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        fresh();
    }
    // "watched" holding one file, and nothing else beside it.
    void fresh() {
        for (const char* name : {"watched", "old", "outside"})
            std::filesystem::remove_all(name);
        ASSERT_EQ(mkdir("watched", 0755), 0);
        slot.write("watched/progress", "0.25\n");
    }
    // Answers until the first "unchanged", the first answer always "may have changed".
    void settle(DIRECTORY_WATCH& watch) {
        ASSERT_TRUE(watch.may_have_changed("watched"));
        ASSERT_FALSE(watch.may_have_changed("watched"));
    }
};

struct ChangeCase {
    const char* name;
    std::function<void()> change;
};

// Every way an entry of the directory can change is seen by the next answer, however many
// quiet answers came before it.
TEST_F(DirectoryWatch, EveryChangeOfAnEntryIsSeenByTheNextAnswer) {
    const ChangeCase cases[] = {
        {"rewritten in place, same size",
         [] {
             int fd = open("watched/progress", O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "0.75\n", 5, 0), 5);
             close(fd);
         }},
        {"times set",
         [] {
             struct timeval times[2] = {{1000, 0}, {1000, 0}};
             ASSERT_EQ(utimes("watched/progress", times), 0);
         }},
        {"created", [] { ASSERT_EQ(close(creat("watched/completion", 0644)), 0); }},
        {"removed", [] { ASSERT_EQ(unlink("watched/progress"), 0); }},
        {"renamed within", [] { ASSERT_EQ(rename("watched/progress", "watched/p2"), 0); }},
        {"renamed in from outside",
         [] {
             ASSERT_EQ(close(creat("outside", 0644)), 0);
             ASSERT_EQ(rename("outside", "watched/later"), 0);
         }},
        {"a subdirectory made", [] { ASSERT_EQ(mkdir("watched/sub", 0755), 0); }},
        {"a link made", [] { ASSERT_EQ(symlink("/etc/passwd", "watched/link"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        DIRECTORY_WATCH watch;
        settle(watch);
        for (int i = 0; i < 3; i++)
            EXPECT_FALSE(watch.may_have_changed("watched"));
        c.change();
        EXPECT_TRUE(watch.may_have_changed("watched"));
        EXPECT_FALSE(watch.may_have_changed("watched"));
    }
}

// With no notice at all, the watch still says "may have changed" every FULL_LOOK_CALLS-th
// time, for a file system that gives none.
TEST_F(DirectoryWatch, QuietDirectoryIsStillLookedAtNowAndThen) {
    DIRECTORY_WATCH watch;
    ASSERT_TRUE(watch.may_have_changed("watched"));
    for (int round = 0; round < 3; round++) {
        for (int i = 1; i < DIRECTORY_WATCH::FULL_LOOK_CALLS; i++)
            EXPECT_FALSE(watch.may_have_changed("watched")) << round << " " << i;
        EXPECT_TRUE(watch.may_have_changed("watched")) << round;
    }
}

// A directory renamed away or removed and made again: the watch follows the name, so a
// change in the new directory is seen.
TEST_F(DirectoryWatch, DirectoryReplacedUnderItsNameIsWatchedAfresh) {
    const ChangeCase replacements[] = {
        {"renamed away", [] { ASSERT_EQ(rename("watched", "old"), 0); }},
        {"removed", [] {
             ASSERT_EQ(unlink("watched/progress"), 0);
             ASSERT_EQ(rmdir("watched"), 0);
         }},
    };
    for (const auto& r : replacements) {
        SCOPED_TRACE(r.name);
        fresh();
        DIRECTORY_WATCH watch;
        settle(watch);
        r.change();
        ASSERT_EQ(mkdir("watched", 0755), 0);
        EXPECT_TRUE(watch.may_have_changed("watched"));
        // The new directory's first answer, then quiet, then a change in it.
        EXPECT_TRUE(watch.may_have_changed("watched"));
        EXPECT_FALSE(watch.may_have_changed("watched"));
        slot.write("watched/progress", "0.5\n");
        EXPECT_TRUE(watch.may_have_changed("watched"));
    }
}

// What cannot be watched is always worth a look: a missing directory, a link to one (never
// followed), a file.
TEST_F(DirectoryWatch, WhatCannotBeWatchedAlwaysMayHaveChanged) {
    ASSERT_EQ(symlink("watched", "link"), 0);
    slot.write("file", "");
    for (const char* dir : {"missing", "link", "file"}) {
        SCOPED_TRACE(dir);
        DIRECTORY_WATCH watch;
        for (int i = 0; i < 15; i++)
            EXPECT_TRUE(watch.may_have_changed(dir));
    }
}

// A missing directory made later is watched from then on.
TEST_F(DirectoryWatch, DirectoryMadeLaterIsWatchedOnceItExists) {
    DIRECTORY_WATCH watch;
    EXPECT_TRUE(watch.may_have_changed("later"));
    ASSERT_EQ(mkdir("later", 0755), 0);
    int answers = 0;
    while (watch.may_have_changed("later") && answers < 20)
        answers++;
    EXPECT_LT(answers, 20);
    slot.write("later/file", "x");
    EXPECT_TRUE(watch.may_have_changed("later"));
}

// Each watch answers for itself; a copy, and a call for another directory, start afresh.
TEST_F(DirectoryWatch, EachWatchAnswersForItselfAndACopyStartsAfresh) {
    ASSERT_EQ(mkdir("other", 0755), 0);
    DIRECTORY_WATCH first, second;
    settle(first);
    settle(second);
    slot.write("watched/progress", "0.5\n");
    EXPECT_TRUE(first.may_have_changed("watched"));
    EXPECT_TRUE(second.may_have_changed("watched"));
    DIRECTORY_WATCH copy(first);
    EXPECT_TRUE(copy.may_have_changed("watched"));
    EXPECT_FALSE(first.may_have_changed("watched"));
    EXPECT_TRUE(first.may_have_changed("other"));
    EXPECT_FALSE(first.may_have_changed("other"));
    slot.write("watched/progress", "0.6\n");
    EXPECT_FALSE(first.may_have_changed("other"));
}

}  // namespace
