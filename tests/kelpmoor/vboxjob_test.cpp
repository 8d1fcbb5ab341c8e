/*
 * Checks how VBOX_JOB::parse() turns vbox_job.xml in the slot directory into settings, lists and
 * log lines. A test usually writes a small document through the fixture, parses it into the
 * fixture's job and compares the return value, the fields and the captured stderr. Unknown or
 * malformed elements are logged while parse() still returns 0; a missing file, a wrong root or a
 * cut document returns an error. Tests that loop over cases call clear() before each parse, so
 * that one case's settings cannot pass for the next one's.
 */
#include "vboxjob.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_numbers.h"
#include "slot_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// gtest builds a new fixture object for each test, so job starts with its constructor's values and
// log starts empty.
class VboxJobTest : public SlotDirTest {
protected:
    // Writes vbox_job.xml with `content`, parses it into `job` and returns the result; the
    // wrapper's log of the parse is left in `log`.
    int parse_job(const std::string& content) {
        slot.write(JOB_FILENAME, content);
        // Capture covers only the parse and has to be ended by GetCapturedStderr() before another
        // one begins. Each call overwrites log, so it holds the messages of the latest parse
        // alone.
        testing::internal::CaptureStderr();
        int retval = job.parse();
        log = testing::internal::GetCapturedStderr();
        return retval;
    }
    int parse_body(const std::string& body) { return parse_job("<vbox_job>\n" + body + "\n</vbox_job>\n"); }

    VBOX_JOB job;
    std::string log;
};

// Two forwards are the same rule.
MATCHER_P4(Forward, host, guest, remote, nports, "") {
    return arg.host_port == host && arg.guest_port == guest && arg.is_remote == remote &&
           arg.nports == nports;
}

// Used after an empty job and also after failed parses, where it shows that the failure left no
// setting changed. EXPECT lets one run report every differing field.
void expect_defaults(const VBOX_JOB& job) {
    EXPECT_EQ(job.os_name, "");
    EXPECT_EQ(job.vm_disk_controller_type, "ide");
    EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(job.memory_size_mb, 0);
    // A failure in this loop does not tell which flag was wrong, as the values are copied into a
    // plain list.
    for (bool flag : {job.enable_tamo_dataformat, job.enable_isocontextualization,
                      job.enable_cache_disk, job.enable_network, job.network_bridged_mode,
                      job.enable_shared_directory, job.enable_scratch_directory,
                      job.enable_floppyio, job.enable_remotedesktop, job.enable_qlat,
                      job.enable_graphics_support, job.enable_vm_savestate_usage,
                      job.disable_automatic_checkpoints}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(job.job_duration, 0);
    EXPECT_EQ(job.fraction_done_filename, "");
    EXPECT_EQ(job.heartbeat_filename, "");
    // Both minimum intervals start at 600 rather than 0, so a job that omits them still has a
    // usable spacing.
    EXPECT_EQ(job.minimum_heartbeat_interval, 600);
    EXPECT_EQ(job.pf_guest_port, 0);
    EXPECT_EQ(job.pf_host_port, 0);
    EXPECT_TRUE(job.port_forwards.empty());
    EXPECT_EQ(job.minimum_checkpoint_interval, 600);
    EXPECT_TRUE(job.copy_to_shared.empty());
    EXPECT_TRUE(job.trickle_trigger_files.empty());
    EXPECT_TRUE(job.intermediate_upload_files.empty());
    EXPECT_EQ(job.completion_trigger_file, "");
    EXPECT_EQ(job.temporary_exit_trigger_file, "");
}

TEST_F(VboxJobTest, EmptyJobGivesAllDefaults) {
    EXPECT_EQ(parse_job("<vbox_job></vbox_job>"), 0);
    expect_defaults(job);
    EXPECT_EQ(log, "");
}

// Gives every setting a value that differs from its default, so an element that was not read
// cannot go unnoticed. The list elements have tests of their own below.
TEST_F(VboxJobTest, EveryElementIsRead) {
    ASSERT_EQ(parse_job(R"(<?xml version="1.0"?>
<vbox_job>
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <memory_size_mb>2048.5</memory_size_mb>
  <enable_tamo_dataformat/>
  <enable_isocontextualization>1</enable_isocontextualization>
  <enable_cache_disk/>
  <enable_network/>
  <network_bridged_mode/>
  <enable_shared_directory/>
  <enable_scratch_directory/>
  <enable_floppyio/>
  <enable_remotedesktop/>
  <enable_qlat/>
  <enable_graphics_support/>
  <enable_vm_savestate_usage/>
  <disable_automatic_checkpoints/>
  <job_duration>86400</job_duration>
  <fraction_done_filename>progress &amp; more.txt</fraction_done_filename>
  <heartbeat_filename><![CDATA[beat<1>]]></heartbeat_filename>
  <minimum_heartbeat_interval>1.5e2</minimum_heartbeat_interval>
  <pf_guest_port>0x50</pf_guest_port>
  <pf_host_port>010</pf_host_port>
  <minimum_checkpoint_interval>30</minimum_checkpoint_interval>
  <completion_trigger_file>done</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
</vbox_job>
)"),
              0);
    EXPECT_EQ(job.os_name, "Linux26_64");
    EXPECT_EQ(job.vm_disk_controller_type, "sata");
    EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(job.memory_size_mb, 2048.5);
    // Twelve of these flags are given as empty elements and enable_isocontextualization as the
    // number 1; both forms must set the flag.
    for (bool flag : {job.enable_tamo_dataformat, job.enable_isocontextualization,
                      job.enable_cache_disk, job.enable_network, job.network_bridged_mode,
                      job.enable_shared_directory, job.enable_scratch_directory,
                      job.enable_floppyio, job.enable_remotedesktop, job.enable_qlat,
                      job.enable_graphics_support, job.enable_vm_savestate_usage,
                      job.disable_automatic_checkpoints}) {
        EXPECT_TRUE(flag);
    }
    EXPECT_EQ(job.job_duration, 86400);
    // Text is decoded on reading: the entity becomes a plain ampersand here, and the CDATA content
    // below keeps its angle brackets.
    EXPECT_EQ(job.fraction_done_filename, "progress & more.txt");
    EXPECT_EQ(job.heartbeat_filename, "beat<1>");
    // Fractional and exponent notation are accepted for this setting: 1.5e2 is 150.
    EXPECT_EQ(job.minimum_heartbeat_interval, 150);
    // Integers follow the C prefixes: 0x50 is 5 * 16 = 80, and the leading zero of 010 makes it
    // octal, which is 8. A port written with a padding zero is therefore not read as decimal.
    EXPECT_EQ(job.pf_guest_port, 80);
    EXPECT_EQ(job.pf_host_port, 8);
    EXPECT_EQ(job.minimum_checkpoint_interval, 30);
    EXPECT_EQ(job.completion_trigger_file, "done");
    EXPECT_EQ(job.temporary_exit_trigger_file, "later");
    EXPECT_EQ(log, "");
}

// One port_forward element becomes nports separate rules, with host and guest port counting up
// together. Without nports there is one rule, and a negative count gives none.
TEST_F(VboxJobTest, PortForwardExpandsToConsecutiveRules) {
    struct Case {
        const char* element;
        std::vector<VBOX_PORT_FORWARD> want;
        const char* logged;  // a log text expected, or ""
    };
    // Builds an expected rule and leaves nports at the value its constructor gives it; the
    // comparison below does not use that field of the expected rule.
    auto pf = [](int host, int guest, bool remote) {
        VBOX_PORT_FORWARD r;
        r.host_port = host;
        r.guest_port = guest;
        r.is_remote = remote;
        return r;
    };
    // In the first case 8080, 80 and a count of 3 give 8080 to 80, 8081 to 81 and 8082 to 82. A
    // missing port is logged, yet the rule is kept with port 0. In the last case the count would
    // ask for two billion rules; the host port reaches 65535 at the second one and the range ends
    // there.
    const Case cases[] = {
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>3</nports>",
         {pf(8080, 80, false), pf(8081, 81, false), pf(8082, 82, false)},
         ""},
        {"<host_port>8080</host_port><guest_port>80</guest_port>", {pf(8080, 80, false)}, ""},
        {"<host_port>8080</host_port><guest_port>80</guest_port><is_remote/><nports>2</nports>",
         {pf(8080, 80, true), pf(8081, 81, true)},
         ""},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>-1</nports>", {}, ""},
        {"<guest_port>80</guest_port>", {pf(0, 80, false)},
         "VBOX_PORT_FORWARD::parse(): unspecified host port\n"},
        {"<host_port>8080</host_port>", {pf(8080, 0, false)},
         "VBOX_PORT_FORWARD::parse(): unspecified guest port\n"},
        {"<host_port>8080</host_port><guest_port>80</guest_port><color>red</color>",
         {pf(8080, 80, false)},
         "VBOX_PORT_FORWARD::parse(): unexpected text red\n"},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>two</nports>",
         {pf(8080, 80, false)},
         "VBOX_PORT_FORWARD::parse(): <nports> does not read as an integer; it keeps its "
         "earlier value\n"},
        // A range stops at the last TCP port instead of running past it.
        {"<host_port>65534</host_port><guest_port>22</guest_port><nports>2000000000</nports>",
         {pf(65534, 22, false), pf(65535, 23, false)},
         "VBOX_JOB::parse(): port forward range cut at port 65535 after 2 rules\n"},
    };
    for (const Case& c : cases) {
        // Empties port_forwards, so the size checked below counts this case's rules only.
        job.clear();
        EXPECT_EQ(parse_body(std::string("<port_forward>") + c.element + "</port_forward>"), 0)
            << c.element;
        // This has to be an ASSERT, since the loop below indexes port_forwards by the expected
        // size and would read past the end of a shorter list.
        ASSERT_EQ(job.port_forwards.size(), c.want.size()) << c.element;
        for (size_t i = 0; i < c.want.size(); i++) {
            const VBOX_PORT_FORWARD& w = c.want[i];
            // The expanded rules carry nports 0 and not the count from the file: each one stands
            // for a single pair of ports.
            EXPECT_THAT(job.port_forwards[i], Forward(w.host_port, w.guest_port, w.is_remote, 0))
                << c.element << " rule " << i;
        }
        // An empty string demands a completely empty log, while any other text only has to occur
        // somewhere in it.
        if (*c.logged) {
            EXPECT_THAT(log, HasSubstr(c.logged)) << c.element;
        } else {
            EXPECT_EQ(log, "") << c.element;
        }
    }
}

TEST_F(VboxJobTest, ListsKeepFileOrderAndAreAddedTo) {
    // An entry present before the parse must survive it and stay in front of those read from the
    // file.
    job.copy_to_shared.push_back("earlier");
    ASSERT_EQ(parse_body("<copy_to_shared>b.dat</copy_to_shared>\n"
                         "<trickle_trigger_file>t2</trickle_trigger_file>\n"
                         "<intermediate_upload_file>up1</intermediate_upload_file>\n"
                         "<port_forward><host_port>1</host_port><guest_port>2</guest_port></port_forward>\n"
                         "<copy_to_shared>a.dat</copy_to_shared>\n"
                         "<trickle_trigger_file>t1</trickle_trigger_file>\n"
                         "<intermediate_upload_file>up0</intermediate_upload_file>\n"
                         "<port_forward><host_port>3</host_port><guest_port>4</guest_port></port_forward>\n"),
              0);
    // Order follows the file and not the names: b.dat comes before a.dat although it sorts after
    // it. Elements of different kinds may be interleaved without disturbing each list's order.
    EXPECT_THAT(job.copy_to_shared, ElementsAre("earlier", "b.dat", "a.dat"));
    EXPECT_THAT(job.trickle_trigger_files, ElementsAre("t2", "t1"));
    ASSERT_EQ(job.intermediate_upload_files.size(), 2u);
    EXPECT_EQ(job.intermediate_upload_files[0].file, "up1");
    EXPECT_EQ(job.intermediate_upload_files[1].file, "up0");
    for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_files) {
        // A newly read upload file starts with both marks unset, since the job file supplies only
        // its name.
        EXPECT_FALSE(u.reported);
        EXPECT_FALSE(u.ignore);
    }
    EXPECT_THAT(job.port_forwards, ElementsAre(Forward(1, 2, false, 0), Forward(3, 4, false, 0)));
}

TEST_F(VboxJobTest, RepeatedElementKeepsLastValue) {
    // For single-valued elements a later one replaces an earlier one, unlike the list elements,
    // which add up. No error is returned for the repetition.
    ASSERT_EQ(parse_body("<os_name>first</os_name><memory_size_mb>1</memory_size_mb>"
                         "<pf_host_port>1</pf_host_port><os_name>second</os_name>"
                         "<memory_size_mb>2</memory_size_mb><pf_host_port>2</pf_host_port>"),
              0);
    EXPECT_EQ(job.os_name, "second");
    EXPECT_EQ(job.memory_size_mb, 2);
    EXPECT_EQ(job.pf_host_port, 2);
}

TEST_F(VboxJobTest, FlagIsSetByEmptyElementOrNonZeroNumber) {
    // The last two cases show that the later element wins in both directions: a 0 clears a flag
    // that was set, and an empty element sets one that was cleared. Any non-zero number counts as
    // true, including -1 and hexadecimal 0x10.
    struct Case {
        const char* body;
        bool want;
    } cases[] = {
        {"<enable_network/>", true},
        {"<enable_network />", true},
        {"<enable_network>1</enable_network>", true},
        {"<enable_network>0x10</enable_network>", true},
        {"<enable_network>-1</enable_network>", true},
        {"<enable_network>0</enable_network>", false},
        {"<enable_network/><enable_network>0</enable_network>", false},
        {"<enable_network>0</enable_network><enable_network/>", true},
    };
    for (const Case& c : cases) {
        job.clear();
        EXPECT_EQ(parse_body(c.body), 0) << c.body;
        EXPECT_EQ(job.enable_network, c.want) << c.body;
        EXPECT_EQ(log, "") << c.body;
    }
}

TEST_F(VboxJobTest, MalformedValueIsLoggedAndSkipped) {
    // The refused values differ in kind. An opening and closing pair with nothing between is no
    // flag, although the self-closing form is one. 80a and 512MB have trailing characters,
    // 99999999999 exceeds a 32-bit int, 1e999 exceeds the range of a double, and a nested tag is
    // not text.
    struct Case {
        const char* element;  // a well-formed value comes first, then the element
        const char* kind;
    } cases[] = {
        {"<enable_network></enable_network>", "a flag"},
        {"<enable_network>true</enable_network>", "a flag"},
        {"<memory_size_mb>512MB</memory_size_mb>", "a number"},
        {"<memory_size_mb/>", "a number"},
        {"<pf_host_port>80a</pf_host_port>", "an integer"},
        {"<pf_host_port>99999999999</pf_host_port>", "an integer"},
        {"<minimum_checkpoint_interval>1e999</minimum_checkpoint_interval>", "a number"},
        {"<os_name><b>x</b></os_name>", "text"},
    };
    for (const Case& c : cases) {
        job.clear();
        // Well-formed values come first and differ from the defaults, for example 60 against 600
        // for the checkpoint interval. This tells a kept earlier value from one reset to its
        // default.
        ASSERT_EQ(parse_body(std::string("<enable_network/><memory_size_mb>256</memory_size_mb>"
                                         "<pf_host_port>8080</pf_host_port>"
                                         "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>"
                                         "<os_name>Linux</os_name>") +
                             c.element + "<job_duration>5</job_duration>"),
                  0)
            << c.element;
        // Takes the characters between the first angle brackets. <pf_host_port>80a... gives
        // pf_host_port; <memory_size_mb/> gives memory_size_mb/ and loses its slash on the next
        // line.
        std::string name = std::string(c.element).substr(1, std::string(c.element).find('>') - 1);
        if (name.back() == '/') name.pop_back();
        // Named as the element it is, not as unexpected text, and its end tag not at all.
        EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): <" + name + "> does not read as " +
                                   c.kind + "; it keeps its earlier value\n"))
            << c.element;
        EXPECT_THAT(log, Not(HasSubstr("unexpected text " + name))) << c.element;
        EXPECT_THAT(log, Not(HasSubstr("unexpected text /" + name))) << c.element;
        EXPECT_TRUE(job.enable_network) << c.element;
        EXPECT_EQ(job.memory_size_mb, 256) << c.element;
        EXPECT_EQ(job.pf_host_port, 8080) << c.element;
        EXPECT_EQ(job.minimum_checkpoint_interval, 60) << c.element;
        EXPECT_EQ(job.os_name, "Linux") << c.element;
        // Reading goes on after the refused element.
        EXPECT_EQ(job.job_duration, 5) << c.element;
    }
}

TEST_F(VboxJobTest, UnknownElementAndStrayTextAreLogged) {
    // An unknown element is not skipped as a whole: its start tag, its content and its end tag are
    // each logged as a separate piece. Reading then goes on, so os_name after it still counts.
    ASSERT_EQ(parse_body("stray words<unknown>value</unknown><os_name>Linux</os_name>"), 0);
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text stray words\n"));
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text unknown\n"));
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text value\n"));
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text /unknown\n"));
    EXPECT_EQ(job.os_name, "Linux");
}

TEST_F(VboxJobTest, DeeplyNestedUnknownElementsCostAFewLinesOfLog) {
    std::string body;
    // The 50000 start tags and 50000 end tags make 100000 unexpected pieces. The first 10 are
    // logged and the summary line accounts for the other 99990.
    for (int i = 0; i < 50000; i++) body += "<a>";
    body += "<os_name>Linux</os_name>";
    for (int i = 0; i < 50000; i++) body += "</a>";
    body += "<port_forward><nports>1</nports></port_forward>";
    body += "<port_forward><nports>1</nports></port_forward>";
    ASSERT_EQ(parse_body(body), 0);
    // A known element is read even when it sits deep inside unknown ones, because the parser does
    // not track what encloses it.
    EXPECT_EQ(job.os_name, "Linux");
    EXPECT_LT(log.size(), 4000u) << log.substr(0, 2000);
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text a\n"));
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): unexpected text: 99990 more not logged\n"));
    // Warnings of the rules inside the job file count with it, each kind on its own.
    EXPECT_THAT(log, HasSubstr("VBOX_PORT_FORWARD::parse(): unspecified host port\n"));
    // With only two incomplete rules this warning stays under its own limit. A colon after the
    // text would be the start of a summary line, which must not appear even though the limit for
    // unexpected text was passed long before.
    EXPECT_THAT(log, Not(HasSubstr("unspecified host port:")));
}

TEST_F(VboxJobTest, NothingAfterTheEndTagIsRead) {
    // Reading stops at </vbox_job>, so neither the second os_name nor the unfinished tag has an
    // effect; the latter would otherwise count as a cut file.
    ASSERT_EQ(parse_job("<vbox_job><os_name>a</os_name></vbox_job><os_name>b</os_name><broken"),
              0);
    EXPECT_EQ(job.os_name, "a");
}

TEST_F(VboxJobTest, MissingFileIsOpenError) {
    // No file is written here, so parse_job() cannot be used and the capture is done by hand.
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.parse(), ERR_FOPEN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("): VBOX_JOB::parse(): can't open job file vbox_job.xml\n"));
    expect_defaults(job);
}

TEST_F(VboxJobTest, LinkFileLeadsToTheJobInTheProjectDirectory) {
    slot.write("project_job.xml", "<vbox_job>\n<os_name>Linux26_64</os_name>\n</vbox_job>\n");
    // The file in the slot holds only a soft_link element with the full path of the real job.
    // parse() has to follow it, since this content has no vbox_job root of its own.
    slot.write(JOB_FILENAME, "<soft_link>" + slot.path() + "/project_job.xml</soft_link>\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.parse(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(job.os_name, "Linux26_64");
}

TEST_F(VboxJobTest, DirectoryInPlaceOfFileIsNotAJob) {
    ASSERT_EQ(mkdir(JOB_FILENAME, 0755), 0);
    testing::internal::CaptureStderr();
    // On Linux fopen() can open a directory for reading, and the failure then shows only on the
    // read. The check therefore accepts any non-zero result instead of ERR_FOPEN.
    EXPECT_NE(job.parse(), 0);
    testing::internal::GetCapturedStderr();
    expect_defaults(job);
}

TEST_F(VboxJobTest, TruncatedFileIsParseErrorKeepingWhatWasRead) {
    // Values are stored as they are read and are not rolled back on an error, so a caller must go
    // by the return value and not by filled fields.
    EXPECT_EQ(parse_job("<vbox_job>\n<os_name>Linux</os_name>\n<memory_size_mb>512</memory_size_mb>\n"
                        "<job_dur"),
              ERR_XML_PARSE);
    EXPECT_EQ(job.os_name, "Linux");
    EXPECT_EQ(job.memory_size_mb, 512);
    // The end of the file inside a nested port_forward must fail the whole job as well.
    EXPECT_EQ(parse_job("<vbox_job><port_forward><host_port>5</host_port>"), ERR_XML_PARSE);
}

// Where a job file stops making sense is told in the log, with the element being read.
TEST_F(VboxJobTest, ParseFailureSaysWhereAndInWhichElement) {
    struct {
        const char* doc;
        const char* line;
    } cases[] = {
        {"<vbox_job>\n<os_name>Linux</os_name>\n<memory_size_mb>512\n",
         "VBOX_JOB::parse(): the job file ends at line 4 before </vbox_job>, in or after "
         "<memory_size_mb> from line 3\n"},
        {"<vbox_job>\n<os_name>x</os_name>\n<port_forward>\n<host_port>5</host_port>\n",
         "VBOX_JOB::parse(): the job file ends at line 5 before </vbox_job>, in or after "
         "<port_forward> from line 3\n"},
        {"<vbox_job>", "VBOX_JOB::parse(): the job file ends at line 1 before </vbox_job>\n"},
        {"\n\n<job><os_name>x</os_name></job>",
         "VBOX_JOB::parse(): the job file does not start with <vbox_job> (line 3)\n"},
        {"", "VBOX_JOB::parse(): the job file does not start with <vbox_job> (line 1)\n"},
    };
    for (const auto& c : cases) {
        job.clear();
        EXPECT_EQ(parse_job(c.doc), ERR_XML_PARSE) << c.doc;
        EXPECT_THAT(log, HasSubstr(c.line)) << c.doc;
    }
    std::string long_item = "<vbox_job>\n<os_name>x</os_name>\n" + std::string(5000, 'x') +
                            "<os_name>y</os_name></vbox_job>";
    EXPECT_EQ(parse_job(long_item), ERR_XML_PARSE);
    EXPECT_THAT(log, HasSubstr("VBOX_JOB::parse(): the job file cannot be read past line 3 (an "
                               "item longer than 4095 characters, or a NUL byte), in or after "
                               "<os_name> from line 2\n"));
    EXPECT_EQ(job.os_name, "x");
}

// Files written on Windows start with a UTF-8 byte-order mark, often before a declaration.
TEST_F(VboxJobTest, ByteOrderMarkBeforeTheRootIsRead) {
    // The mark is the three bytes EF BB BF. A hexadecimal escape in C++ takes in every hex digit
    // that follows, so the text joined directly to \xBF must not begin with one; the angle bracket
    // here ends it.
    for (const char* start : {"\xEF\xBB\xBF", "\xEF\xBB\xBF<?xml version=\"1.0\" "
                                               "encoding=\"UTF-8\"?>\r\n"}) {
        job.clear();
        EXPECT_EQ(parse_job(start + std::string("<vbox_job>\r\n<os_name>Linux26</os_name>\r\n"
                                                "</vbox_job>\r\n")),
                  0);
        // The carriage returns of the Windows line ends lie between the elements and must not get
        // into the value.
        EXPECT_EQ(job.os_name, "Linux26");
    }
}

TEST_F(VboxJobTest, OtherRootElementIsParseError) {
    // Text before the root is refused even when a proper vbox_job follows it. An XML declaration
    // may come first, but the element after it must still be the right one.
    for (const char* doc : {"<job><os_name>x</os_name></job>", "", "text first<vbox_job></vbox_job>",
                            "<?xml version=\"1.0\"?>\n<vbox_checkpoint></vbox_checkpoint>"}) {
        job.clear();
        EXPECT_EQ(parse_job(doc), ERR_XML_PARSE) << doc;
        EXPECT_EQ(job.os_name, "") << doc;
        EXPECT_THAT(log, HasSubstr("the job file does not start with <vbox_job>")) << doc;
    }
}

// Clearing resets settings, port forwards and intermediate uploads but leaves copy_to_shared and
// trickle_trigger_files alone. Code that reuses one job object for another file must empty these
// two itself, or the old entries stay in front of the new ones.
TEST_F(VboxJobTest, ClearKeepsCopyAndTriggerListsOnly) {
    ASSERT_EQ(parse_body("<os_name>x</os_name><enable_network/><copy_to_shared>c</copy_to_shared>"
                         "<trickle_trigger_file>t</trickle_trigger_file>"
                         "<intermediate_upload_file>u</intermediate_upload_file>"
                         "<port_forward><host_port>1</host_port><guest_port>2</guest_port></port_forward>"),
              0);
    job.clear();
    EXPECT_EQ(job.os_name, "");
    EXPECT_FALSE(job.enable_network);
    EXPECT_TRUE(job.port_forwards.empty());
    EXPECT_TRUE(job.intermediate_upload_files.empty());
    EXPECT_THAT(job.copy_to_shared, ElementsAre("c"));
    EXPECT_THAT(job.trickle_trigger_files, ElementsAre("t"));
}

}  // namespace
