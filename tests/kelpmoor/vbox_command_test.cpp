#include "vbox_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vboxmanage.h"

namespace {

using Args = std::vector<std::string>;

TEST(VboxCommand, TextShowsTheTemplateFormAndArgvHoldsOneArgumentPerValue) {
    VBOX_COMMAND c("createvm --name");
    c.quoted("my vm").add("--basefolder").quoted("/slot dir").add("  --ostype ").quoted("Linux26");
    c.add("--register");
    EXPECT_EQ(c.text(),
              "VBoxManage -q createvm --name \"my vm\" --basefolder \"/slot dir\" --ostype "
              "\"Linux26\" --register");
    EXPECT_EQ(c.argv(), (Args{"VBoxManage", "-q", "createvm", "--name", "my vm", "--basefolder",
                              "/slot dir", "--ostype", "Linux26", "--register"}));
}

TEST(VboxCommand, EmptyQuotedValueIsAnEmptyArgument) {
    VBOX_COMMAND c("storageattach");
    c.quoted("vm").add("--setuuid").quoted("").add("--medium").quoted("/s/d.vdi");
    EXPECT_EQ(c.text(), "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"/s/d.vdi\"");
    EXPECT_EQ(c.arguments(),
              (Args{"storageattach", "vm", "--setuuid", "", "--medium", "/s/d.vdi"}));
}

TEST(VboxCommand, BareValueStaysOneArgumentEvenWithBlanks) {
    VBOX_COMMAND c("modifyvm");
    c.quoted("vm").add("--cpus").value("2 --memory 1");
    EXPECT_EQ(c.text(), "VBoxManage -q modifyvm \"vm\" --cpus 2 --memory 1");
    EXPECT_EQ(c.arguments(), (Args{"modifyvm", "vm", "--cpus", "2 --memory 1"}));
}

TEST(VboxCommand, CommandWithoutArgumentsIsThePrefixAlone) {
    VBOX_COMMAND c;
    EXPECT_EQ(c.text(), "VBoxManage -q ");
    EXPECT_EQ(c.argv(), (Args{"VBoxManage", "-q"}));
}

TEST(VboxCommand, ExecuteMergesStandardErrorIntoTheOutput) {
    FAKE_VBOXMANAGE fake;
    fake.reply("", "to stdout\n");
    fake.stderr_text("to stderr\n");
    std::string output = "left over";
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
    EXPECT_EQ(output, "to stdout\nto stderr\n");
    EXPECT_EQ(fake.argv(1), (Args{"-q", "list", "vms"}));
}

TEST(VboxCommand, ExecuteCollectsOutputLongerThanOneReadPiece) {
    FAKE_VBOXMANAGE fake;
    std::string big;
    for (int i = 0; i < 5000; i++)
        big += static_cast<char>('a' + i % 26);
    fake.reply("", big);
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
    EXPECT_EQ(output, big);
}

TEST(VboxCommand, ExecuteWithoutTheProgramOnPathReportsTheErrorAndRunsNothing) {
    ScratchDir empty;
    const char* path = getenv("PATH");
    std::string old_path = path ? path : "";
    setenv("PATH", empty.path().c_str(), 1);
    std::string output = "left over";
    int err = VBOX_COMMAND("list vms").execute(output);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(output, "");
}

}  // namespace
