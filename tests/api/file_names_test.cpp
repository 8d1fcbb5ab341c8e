/*
 * Checks how a logical file name in a slot directory turns into the path to open, and how a
 * project URL turns into its directory. The fixture fills a fresh slot with one entry of each
 * kind: a soft-link file, a symbolic link, plain and empty files and a directory. The tests then
 * resolve these names through the buffer and string variants and through resolve_soft_link,
 * including null names and buffers that are too small.
 */
#include "file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../lib/scratch_dir.h"
#include "error_numbers.h"

namespace {

const char link_text[] = "../../projects/project.example_kelp/vm_image_1.vdi";

class FileNames : public ::testing::Test {
protected:
    // Every kind of logical name the slot can hold.
    void SetUp() override {
        // The second tag shows that only the first line is used; plain_file below has its tag on
        // the second line and so must not count as a link.
        slot.write("link_file", std::string("<soft_link>") + link_text +
                                     "</soft_link>\n<soft_link>second</soft_link>\n");
        slot.write("plain_file", "guest data\n<soft_link>not on the first line</soft_link>\n");
        slot.write("empty_file", "");
        ASSERT_EQ(symlink((slot / "link_file").c_str(), (slot / "symbolic").c_str()), 0);
        ASSERT_EQ(mkdir((slot / "directory").c_str(), 0755), 0);
    }
    ScratchDir slot;
};

TEST_F(FileNames, LogicalNameResolvesByItsKind) {
    struct Case {
        const char* name;
        const char* expected;  // null: the logical name itself
    } cases[] = {
        {"link_file", link_text},  // only the first line counts
        {"symbolic", nullptr},     // the system follows it when the file is opened
        {"plain_file", nullptr},
        {"empty_file", nullptr},
        {"directory", nullptr},
        {"missing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logical = slot / c.name;
        std::string expected = c.expected ? c.expected : logical;

        // The preset text shows that the result is written even when it is just the logical name;
        // an output left alone would still read "junk".
        char buf[1024] = "junk";
        EXPECT_EQ(nuvix_resolve_filename(logical.c_str(), buf, sizeof buf), 0);
        EXPECT_EQ(buf, expected);

        std::string s = "junk";
        EXPECT_EQ(nuvix_resolve_filename_s(logical.c_str(), s), 0);
        EXPECT_EQ(s, expected);
    }
}

TEST_F(FileNames, NullNameIsAnError) {
    char buf[64] = "untouched";
    EXPECT_EQ(nuvix_resolve_filename(nullptr, buf, sizeof buf), ERR_NULL);
    EXPECT_STREQ(buf, "untouched");
    std::string s = "untouched";
    EXPECT_EQ(nuvix_resolve_filename_s(nullptr, s), ERR_NULL);
    EXPECT_EQ(s, "untouched");
}

TEST_F(FileNames, ResultIsCutToTheBuffer) {
    // Eight bytes hold seven characters and the NUL, so the link text is cut to "../../p".
    char buf[8];
    std::string missing = slot / "missing";
    EXPECT_EQ(nuvix_resolve_filename(missing.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), missing.substr(0, 7));
    EXPECT_EQ(nuvix_resolve_filename((slot / "link_file").c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "../../p");
}

TEST_F(FileNames, SoftLinkGivesNameWithinItsOwnProjectOnly) {
    std::string link = slot / "link_file";
    EXPECT_EQ(resolve_soft_link("projects/project.example_kelp", link.c_str()), "vm_image_1.vdi");
    // A directory whose name merely starts with the project's is another project.
    EXPECT_EQ(resolve_soft_link("projects/project.example", link.c_str()), "");
    EXPECT_EQ(resolve_soft_link("projects/other_project", link.c_str()), "");
    // The project directory has to be given with its "projects/" part; the bare name matches
    // nothing.
    EXPECT_EQ(resolve_soft_link("project.example_kelp", link.c_str()), "");
    for (const char* name : {"plain_file", "empty_file", "directory", "missing"}) {
        EXPECT_EQ(resolve_soft_link("projects/project.example_kelp", (slot / name).c_str()), "")
            << name;
    }
}

TEST(UrlToProjectDir, EscapedUrlUnderProjects) {
    char dir[256];
    url_to_project_dir("http://project.example/kelp moor/", dir, sizeof dir);
    EXPECT_STREQ(dir, "projects/project.example_kelp_moor");
    url_to_project_dir("https://x.example:8080/a?b=c", dir, sizeof dir);
    EXPECT_STREQ(dir, "projects/x.example_8080_a_b_c");
    // "projects/" takes 9 of the 12 bytes, which leaves two characters of the escaped URL and the
    // NUL.
    char small[12];
    url_to_project_dir("http://project.example/", small, sizeof small);
    EXPECT_STREQ(small, "projects/pr");
}

}  // namespace
