/*
 * Runs job files, good and broken, through the job checker and compares the findings with the
 * exact text a user would read. The fixture puts one job file into a fresh slot directory, has it
 * checked by its plain name, keeps the whole result and hands back the findings as printed lines.
 * Tests then compare those lines in order and ask the kept result for its verdicts: whether the
 * job is runnable, and whether a task with it may still start. A large table ties one mistake to
 * one line of output; the tests after it cover order, repetition, the command-line memory size,
 * unreadable and linked files, the shipped examples and checking from an open stream. Since the
 * comparisons are exact, a change to a message, a line number or a severity in the checker has to
 * be made here too.
 */
#include "job_check.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "miofile.h"
#include "parse.h"
#include "slot_dir.h"
#include "vboxjob.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A job that can run; each case below breaks it in one way.
constexpr const char* RUNNABLE_BODY =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>done</completion_trigger_file>\n";

// The base class moves into the slot directory before a test body runs, which is why the job file
// can be written through the slot and then opened by its bare name.
class JobCheckTest : public SlotDirTest {
protected:
    // Gives the findings as text and leaves the full result in the fixture for further questions.
    // A memory_override of 0 means that no size came from the command line: a job without a memory
    // size is then reported, as the cases below show.
    std::vector<std::string> check(const std::string& content, double memory_override = 0) {
        // The file is replaced on every call, so a test can check many contents in a loop without
        // one leaking into the next.
        slot.write(JOB_FILENAME, content);
        result = check_job_file(JOB_FILENAME, memory_override);
        std::vector<std::string> lines;
        // Formatting goes through the result, not the problem alone, because the line begins with
        // the path, which the result holds.
        for (const JOB_PROBLEM& p : result.problems) lines.push_back(result.text_of(p));
        return lines;
    }
    // Belongs to the latest call of check() and is overwritten by the next one, so verdicts must
    // be read before checking another content.
    JOB_CHECK result;
};

// Guards against false alarms: forms that are unusual but valid must give no line at all, not even
// a warning.
TEST_F(JobCheckTest, RunnableJobHasNoProblem) {
    // Written on Windows a file may start with a byte-order mark; escaped text and a
    // heartbeat emptied out are as meant.
    for (const char* start : {"", "<?xml version=\"1.0\"?>\n", "\xEF\xBB\xBF",
                              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"}) {
        // The body already names an operating system, so this second os_name is the one that
        // counts; it decodes to "Linux26 <32-bit> & more", with &#50; being the digit 2. The XML
        // comment after the closing tag must not be taken for trailing text, which would bring a
        // warning. The literal start is joined to a std::string because two plain character
        // pointers cannot be added.
        EXPECT_THAT(check(start + std::string("<vbox_job>\n") + RUNNABLE_BODY +
                          "<os_name>Linux&#50;6 &lt;32-bit&gt; &amp; more</os_name>\n"
                          "<heartbeat_filename></heartbeat_filename>\n</vbox_job>\n<!-- c -->\n"),
                    IsEmpty())
            << start;
        // The verdict is asked for separately, since an empty list of findings does not by itself
        // prove that runnable() agrees.
        EXPECT_TRUE(result.runnable());
    }
    // The path stays as it was passed in, relative to the slot, and it is the prefix of the
    // printed lines.
    EXPECT_EQ(result.path, "vbox_job.xml");
}

// Options that contradict each other fail the check, but a task with them starts, logging
// them as warnings: a job file already out with tasks must not fail every one of them.
TEST_F(JobCheckTest, ContradictingOptionsFailTheCheckButNotTheTask) {
    // The first two bodies use the shared folder without enabling it; the last two enable it but
    // ask for ports without a network. The memory size is given in the surrounding text, so the
    // contradiction is the only thing left to report.
    for (const char* body : {"<heartbeat_filename>hb</heartbeat_filename>",
                             "<copy_to_shared>in.dat</copy_to_shared>",
                             "<enable_shared_directory/><pf_guest_port>80</pf_guest_port>",
                             "<enable_shared_directory/><port_forward><host_port>2222</host_port>"
                             "<guest_port>22</guest_port></port_forward>"}) {
        check(std::string("<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n") + body +
              "\n</vbox_job>\n");
        // Must stop the test on a mismatch, as the first problem is indexed right after.
        ASSERT_EQ(result.problems.size(), 1u) << body;
        EXPECT_FALSE(result.runnable()) << body;
        EXPECT_TRUE(result.task_can_start()) << body;
        EXPECT_THAT(result.text_of(result.problems[0]), ::testing::HasSubstr(":3: error: <"));
        // With true as second argument the same problem is worded as the task logs it: the line
        // and text stay, but the severity reads as a warning. Without it the severity is the one a
        // job's author sees.
        EXPECT_THAT(result.text_of(result.problems[0], true),
                    ::testing::HasSubstr(":3: warning: <"));
    }
    // A value that cannot work still stops the task.
    check("<vbox_job>\n<heartbeat_filename>hb</heartbeat_filename>\n</vbox_job>\n");
    // This job also has a contradiction, but the cases above show that one alone lets a task
    // start; what stops it here is the missing memory size.
    EXPECT_FALSE(result.task_can_start());
}

// Every case: a file, and the one line the check prints for it.
TEST_F(JobCheckTest, EachBrokenJobIsReportedAtItsLine) {
    const std::string good = RUNNABLE_BODY;  // lines 2 to 5 after <vbox_job>
    struct {
        // Owned text rather than a pointer, since the contents are built by joining pieces with
        // the common body.
        std::string content;
        // The complete line as printed: path, line number where there is one, severity and
        // message.
        const char* line;
        // True where the single finding is a warning, false where it is an error. A new case has
        // to keep to this, since one error is enough to make a job not runnable.
        bool runnable;
    } cases[] = {
        // Files that do not parse.
        {"", "vbox_job.xml:1: error: the file is empty; a job file is one <vbox_job> element",
         false},
        {"<job>\n</job>\n",
         "vbox_job.xml:1: error: the file starts with <job>; a job file is one <vbox_job> element",
         false},
        {"<vbox_job>\n" + good,
         "vbox_job.xml:6: error: the file ends before </vbox_job>", false},
        {"<vbox_job>\n" + good + "<port_forward>\n<host_port>8080</host_port>\n",
         "vbox_job.xml:8: error: the file ends before </vbox_job>, inside <port_forward> from "
         "line 6",
         false},
        {"<vbox_job>\n" + good + "<job_duration>3600\n",
         "vbox_job.xml:7: error: the file ends before </vbox_job>, inside <job_duration> from "
         "line 6",
         false},
        {"<vbox_job>\n" + good + std::string(5000, 'x') + "\n</vbox_job>\n",
         "vbox_job.xml:6: error: an item longer than 4095 characters (or a NUL byte): the file "
         "cannot be read further",
         false},
        // Unknown elements and stray text: the task runs, but the author meant something else.
        {"<vbox_job>\n" + good + "<enable_netwrok/>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: unknown element <enable_netwrok> (did you mean "
         "<enable_network>?); it is ignored",
         true},
        {"<vbox_job>\n" + good + "<screenshots>on</screenshots>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: unknown element <screenshots>; it is ignored", true},
        {"<vbox_job>\n" + good + "loose words\n</vbox_job>\n",
         "vbox_job.xml:6: warning: text outside any element: 'loose words'; it is ignored", true},
        {"<vbox_job>\n" + good + "< >\n</vbox_job>\n",
         "vbox_job.xml:6: warning: an empty tag <>; it is ignored", true},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><host_port>80</host_port>"
                                 "<guest_port>80</guest_port><></port_forward>\n</vbox_job>\n",
         "vbox_job.xml:7: warning: an empty tag <> in <port_forward>; it is ignored", true},
        {"<vbox_job>\n" + good + "</os_name>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: </os_name> closes no element; it is ignored", true},
        {"<vbox_job>\n" + good +
             "<enable_network/>\n<port_forward><host_port>80</host_port><guest_port>80"
             "</guest_port><is_remtoe/></port_forward>\n</vbox_job>\n",
         "vbox_job.xml:7: warning: unknown element <is_remtoe> in <port_forward> (did you mean "
         "<is_remote>?); it is ignored",
         true},
        // Values that do not read as their type.
        {"<vbox_job>\n" + good + "<job_duration>1h</job_duration>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <job_duration> does not read as a number '1h'", false},
        {"<vbox_job>\n" + good + "<enable_network>yes</enable_network>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <enable_network> does not read as a flag (empty, or a number: 0 "
         "or 1) 'yes'",
         false},
        {"<vbox_job>\n" + good + "<pf_guest_port>80.5</pf_guest_port>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <pf_guest_port> does not read as an integer '80.5'", false},
        {"<vbox_job>\n" + good + "<memory_size_mb/>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <memory_size_mb/> is empty; it must hold a number", false},
        {"<vbox_job>\n" + good + "<job_duration></job_duration>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <job_duration></job_duration> is empty; it must hold a number",
         false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<pf_guest_port>\n</pf_guest_port>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:7: error: <pf_guest_port></pf_guest_port> is empty; it must hold an "
         "integer",
         false},
        // Text the task reads otherwise than it seems to say.
        {"<vbox_job>\n" + good + "<os_name>Linux&nbsp;26</os_name>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: <os_name> holds '&nbsp;', which is no entity kelpmoor decodes "
         "(&lt; &gt; &quot; &apos; &amp; &#N;): it is read as it stands",
         true},
        {"<vbox_job>\n" + good + "<trickle_trigger_file>a&#x41;</trickle_trigger_file>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: warning: <trickle_trigger_file> holds '&#x41;', which is no entity "
         "kelpmoor decodes (&lt; &gt; &quot; &apos; &amp; &#N;): it is read as it stands",
         true},
        {"<vbox_job>\n" + good + "<os_name>Linux & more</os_name>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: <os_name> holds '&', which is no entity kelpmoor decodes "
         "(&lt; &gt; &quot; &apos; &amp; &#N;): it is read as it stands",
         true},
        {"<vbox_job>\n" + good + "</vbox_job>\n<memory_size_mb>512</memory_size_mb>\n",
         "vbox_job.xml:7: warning: '<memory_size_mb>' after </vbox_job> is not read", true},
        {"<vbox_job>\n" + good + "</vbox_job>\nnotes",
         "vbox_job.xml:7: warning: 'notes' after </vbox_job> is not read", true},
        // Guest file names that cannot be reached below "shared".
        {"<vbox_job>\n" + good + "<heartbeat_filename>..</heartbeat_filename>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <heartbeat_filename> '..' is no name inside \"shared\" "
         "(absolute, or with an empty, '.' or '..' part): kelpmoor never reads it",
         false},
        {"<vbox_job>\n" + good + "<trickle_trigger_file>/etc/passwd</trickle_trigger_file>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: error: <trickle_trigger_file> '/etc/passwd' is no name inside "
         "\"shared\" (absolute, or with an empty, '.' or '..' part): kelpmoor never reads it",
         false},
        {"<vbox_job>\n" + good + "<copy_to_shared>in/../../x</copy_to_shared>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <copy_to_shared> 'in/../../x' is no name inside \"shared\" "
         "(absolute, or with an empty, '.' or '..' part): kelpmoor never copies it",
         false},
        {"<vbox_job>\n" + good + "<copy_to_shared>input/in.dat</copy_to_shared>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <copy_to_shared> 'input/in.dat' names a file below a directory "
         "of \"shared\", which kelpmoor does not make: it cannot be copied",
         false},
        {"<vbox_job>\n" + good + "<completion_trigger_file>out/done</completion_trigger_file>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: warning: <completion_trigger_file> 'out/done' is below a directory of "
         "\"shared\" that the guest must make; kelpmoor makes none",
         true},
        {"<vbox_job>\n" + good + "<intermediate_upload_file></intermediate_upload_file>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: warning: <intermediate_upload_file> is empty: it names no file", true},
        // Values that cannot work.
        {"<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n",
         "vbox_job.xml: error: no <memory_size_mb>: the machine's memory size (in MB) must be "
         "given",
         false},
        {"<vbox_job>\n<memory_size_mb>0</memory_size_mb>\n</vbox_job>\n",
         "vbox_job.xml:2: error: memory_size_mb 0 is too small: VirtualBox needs at least 4 MB",
         false},
        {"<vbox_job>\n<memory_size_mb>-512</memory_size_mb>\n</vbox_job>\n",
         "vbox_job.xml:2: error: memory_size_mb -512 is too small: VirtualBox needs at least 4 "
         "MB",
         false},
        {"<vbox_job>\n<memory_size_mb>1e9</memory_size_mb>\n</vbox_job>\n",
         "vbox_job.xml:2: error: memory_size_mb 1e+09 is more than VirtualBox gives a machine "
         "(2097152 MB)",
         false},
        {"<vbox_job>\n<memory_size_mb>nan</memory_size_mb>\n</vbox_job>\n",
         "vbox_job.xml:2: error: memory_size_mb is not a finite number", false},
        {"<vbox_job>\n" + good + "<job_duration>-1</job_duration>\n</vbox_job>\n",
         "vbox_job.xml:6: error: job_duration is negative; it counts seconds", false},
        {"<vbox_job>\n" + good +
             "<minimum_heartbeat_interval>-30</minimum_heartbeat_interval>\n</vbox_job>\n",
         "vbox_job.xml:6: error: minimum_heartbeat_interval is negative; it counts seconds", false},
        {"<vbox_job>\n" + good +
             "<minimum_checkpoint_interval>inf</minimum_checkpoint_interval>\n</vbox_job>\n",
         "vbox_job.xml:6: error: minimum_checkpoint_interval is not a finite number", false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<pf_guest_port>70000</pf_guest_port>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:7: error: pf_guest_port 70000 is outside 1-65535", false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><host_port>0x10000"
                                 "</host_port><guest_port>22</guest_port></port_forward>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:7: error: host_port 65536 is outside 1-65535", false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><guest_port>22</guest_port>"
                                 "</port_forward>\n</vbox_job>\n",
         "vbox_job.xml:7: error: <port_forward> has no <host_port>", false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><host_port>65530</host_port>"
                                 "<guest_port>22</guest_port><nports>10</nports></port_forward>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:7: error: nports 10 runs past port 65535", false},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><host_port>8080</host_port>"
                                 "<guest_port>80</guest_port><nports>-1</nports></port_forward>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:7: warning: nports -1 is negative: this <port_forward> forwards nothing",
         true},
        {"<vbox_job>\n" + good + "<enable_network/>\n<port_forward><host_port>8080</host_port>"
                                 "<guest_port>80</guest_port><nports>3</nports></port_forward>\n"
                                 "<port_forward><host_port>8082</host_port><guest_port>22"
                                 "</guest_port></port_forward>\n</vbox_job>\n",
         "vbox_job.xml:8: error: host port 8082 is forwarded already (line 7)", false},
        {"<vbox_job>\n" + good + "<vm_disk_controller_type>sata2</vm_disk_controller_type>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: error: vm_disk_controller_type 'sata2' is none of ide, sata, scsi, sas, "
         "usb, pcie, virtio",
         false},
        {"<vbox_job>\n" + good + "<vm_disk_controller_model>AHCI</vm_disk_controller_model>\n"
                                 "</vbox_job>\n",
         "vbox_job.xml:6: error: vm_disk_controller_model 'AHCI' is none of PIIX3, PIIX4, ICH6, "
         "IntelAHCI, LsiLogic, BusLogic, LSILogicSAS, USB, NVMe, VirtIO",
         false},
        // Options that contradict each other.
        {"<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n<heartbeat_filename>hb"
         "</heartbeat_filename>\n</vbox_job>\n",
         "vbox_job.xml:3: error: <heartbeat_filename> needs <enable_shared_directory/>: without "
         "it the guest has no folder \"shared\"",
         false},
        {"<vbox_job>\n" + good + "<pf_guest_port>80</pf_guest_port>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <pf_guest_port> needs <enable_network/>: without a network the "
         "port is not forwarded",
         false},
        {"<vbox_job>\n" + good + "<port_forward><host_port>2222</host_port><guest_port>22"
                                 "</guest_port></port_forward>\n</vbox_job>\n",
         "vbox_job.xml:6: error: <port_forward> needs <enable_network/>: without a network no "
         "port is forwarded",
         false},
        {"<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n<enable_scratch_directory/>\n"
         "</vbox_job>\n",
         "vbox_job.xml:3: warning: <enable_scratch_directory/> has no effect without "
         "<enable_shared_directory/>",
         true},
        {"<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n<copy_to_shared>in.dat"
         "</copy_to_shared>\n</vbox_job>\n",
         "vbox_job.xml:3: error: <copy_to_shared> needs <enable_shared_directory/>: without it "
         "the guest has no folder \"shared\"",
         false},
        {"<vbox_job>\n" + good + "<pf_host_port>8080</pf_host_port>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: <pf_host_port> is not used: kelpmoor chooses a free host port "
         "on the first run and keeps it in the checkpoint",
         true},
        {"<vbox_job>\n" + good + "<network_bridged_mode/>\n</vbox_job>\n",
         "vbox_job.xml:6: warning: <network_bridged_mode/> has no effect without "
         "<enable_network/>",
         true},
        {"<vbox_job>\n" + good + "<job_duration>60</job_duration>\n<fraction_done_filename>f"
                                 "</fraction_done_filename>\n</vbox_job>\n",
         "vbox_job.xml:7: warning: <fraction_done_filename> is not read: with <job_duration> the "
         "progress is the elapsed time over the duration",
         true},
    };
    for (const auto& c : cases) {
        // Also refreshes the kept result, which the verdict below is read from.
        std::vector<std::string> lines = check(c.content);
        // Demands exactly one line, so a case also fails when its mistake sets off a second
        // finding. The content is printed on failure because the table's entries have no names.
        EXPECT_THAT(lines, ElementsAre(c.line)) << c.content;
        EXPECT_EQ(result.runnable(), c.runnable) << c.content;
    }
}

// One error does not end the check: an author sees the whole list in one run.
TEST_F(JobCheckTest, EveryProblemIsReportedInFileOrder) {
    EXPECT_THAT(check("<vbox_job>\n<memroy_size_mb>256</memroy_size_mb>\n"
                      "<enable_network>true</enable_network>\n"
                      "<job_duration>-5</job_duration>\n</vbox_job>\n"),
                ElementsAre("vbox_job.xml:2: warning: unknown element <memroy_size_mb> (did you "
                            "mean <memory_size_mb>?); it is ignored",
                            "vbox_job.xml:3: error: <enable_network> does not read as a flag "
                            "(empty, or a number: 0 or 1) 'true'",
                            "vbox_job.xml:4: error: job_duration is negative; it counts seconds",
                            "vbox_job.xml: error: no <memory_size_mb>: the machine's memory size "
                            "(in MB) must be given"));
}

// The task reads a repeated element's last value, and so does the check.
TEST_F(JobCheckTest, RepeatedElementIsJudgedByItsLastValue) {
    EXPECT_THAT(check("<vbox_job>\n<memory_size_mb>0</memory_size_mb>\n"
                      "<memory_size_mb>512</memory_size_mb>\n</vbox_job>\n"),
                IsEmpty());
}

// An element inside an unknown one is still read by the task, so it is checked too.
TEST_F(JobCheckTest, ElementsInsideAnUnknownElementAreRead) {
    // The memory size stands only inside the unknown element. Had it been skipped along with its
    // parent, a second line about a missing memory size would appear, and the exact match would
    // fail.
    EXPECT_THAT(check("<vbox_job>\n<settings>\n<memory_size_mb>256</memory_size_mb>\n"
                      "</settings>\n</vbox_job>\n"),
                ElementsAre("vbox_job.xml:2: warning: unknown element <settings>; it is "
                            "ignored"));
}

// A file that repeats one mistake without bound gets a few lines and a count, not a line
// per repetition (the task logs these lines too).
TEST_F(JobCheckTest, RepeatedProblemIsListedAFewTimesThenCounted) {
    std::string nested;
    for (int i = 0; i < 5000; i++) nested += "<a>";
    for (int i = 0; i < 5000; i++) nested += "</a>";
    std::vector<std::string> lines =
        check("<vbox_job>\n" + std::string(RUNNABLE_BODY) + nested + "\n</vbox_job>\n");
    // Ten listed findings and one that counts the rest. It must stop the test on a mismatch,
    // because the lines are indexed up to 10 below.
    ASSERT_EQ(lines.size(), 11u);
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(lines[i], "vbox_job.xml:6: warning: unknown element <a>; it is ignored");
    }
    // 5000 repetitions less the 10 listed leave 4990. The summary stands for many places and so
    // has no line number; it repeats the message so that the reader knows what was counted.
    EXPECT_EQ(lines[10], "vbox_job.xml: warning: 4990 more like this not listed: unknown "
                         "element <a>; it is ignored");
    // The summary keeps the severity of what it counts, so warnings in any number here leave the
    // job runnable.
    EXPECT_TRUE(result.runnable());
}

// The job itself gives no memory size in either call, so the outcome rests on the override alone.
TEST_F(JobCheckTest, CommandLineMemoryStandsInForTheJobs) {
    // A fractional size is accepted, and the error for a missing memory size does not appear.
    EXPECT_THAT(check("<vbox_job>\n</vbox_job>\n", 700.2), IsEmpty());
    // The override has to keep to the same upper limit as the element. The message names the
    // option instead of the element and has no line number, since the value does not come from the
    // file.
    EXPECT_THAT(check("<vbox_job>\n</vbox_job>\n", 3e6),
                ElementsAre("vbox_job.xml: error: --memory_size_mb 3e+06 is more than VirtualBox "
                            "gives a machine (2097152 MB)"));
}

// Calls the checker directly, because the fixture's helper would first create the file that is
// meant to be absent or unreadable.
TEST_F(JobCheckTest, UnreadableFileIsAnError) {
    // Compares the bare message; the path and severity are added only when the result formats the
    // problem, as in the directory case below.
    EXPECT_THAT(check_job_file("absent.xml", 0).problems.front().text,
                "cannot open the job file: No such file or directory");
    // On Linux a directory can be opened for reading and only the read fails, so this is a
    // different failure from an absent file. It must still be reported as one that cannot be
    // opened, not as an empty job file. The directory has to exist, or the reason would again be a
    // missing file.
    ASSERT_EQ(mkdir("dir.xml", 0755), 0);
    JOB_CHECK dir = check_job_file("dir.xml", 0);
    EXPECT_FALSE(dir.runnable());
    EXPECT_EQ(dir.text_of(dir.problems.front()),
              "dir.xml: error: cannot open the job file: Is a directory");
}

// The client may leave a link file in the slot; the check reads what it leads to and names
// that file in its messages.
TEST_F(JobCheckTest, LinkFileIsFollowed) {
    // Made first, as the real job file is written below it.
    mkdir("project", 0755);
    // The size of 0 is there to provoke a finding, so that the message shows which file and which
    // line are named.
    slot.write("project/job_1.xml", "<vbox_job>\n<memory_size_mb>0</memory_size_mb>\n</vbox_job>\n");
    // Judged by its own text, this file would be reported for not starting with a vbox_job
    // element. The single finding expected below therefore also shows that the link was followed.
    slot.write(JOB_FILENAME, "<soft_link>project/job_1.xml</soft_link>\n");
    JOB_CHECK linked = check_job_file(JOB_FILENAME, 0);
    ASSERT_EQ(linked.problems.size(), 1u);
    EXPECT_EQ(linked.text_of(linked.problems[0]),
              "project/job_1.xml:2: error: memory_size_mb 0 is too small: VirtualBox needs at "
              "least 4 MB");
}

// Every job file shipped in examples/ passes the check, with no warning either.
TEST_F(JobCheckTest, ExamplesPass) {
    // The source directory comes from the build as a string literal. It has to be an absolute
    // path, because the fixture has already changed into the slot directory.
    const std::string examples = std::string(KELPMOOR_SOURCE_DIR) + "/examples";
    // The list is fixed, not read from the directory: a new example is covered only once its name
    // is added here.
    for (const char* name : {"demo", "batch", "web-app", "long-savestate", "floppy"}) {
        std::string path = examples + "/" + name + "/vbox_job.xml";
        JOB_CHECK example = check_job_file(path.c_str(), 0);
        // The first problem is formatted only if there is one, as indexing an empty list is
        // undefined; the message then shows what the example was reported for.
        EXPECT_THAT(example.problems, IsEmpty()) << path << ": "
                                                 << (example.problems.empty()
                                                         ? ""
                                                         : example.text_of(example.problems[0]));
    }
}

// The check on a stream reads as the task's reader does.
TEST(JobCheckStreamTest, ParserOverAFileIsChecked) {
    // A temporary file without a name, gone once closed, so this test needs no slot directory and
    // no fixture.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>-1</job_duration>\n"
          "</vbox_job>\n",
          f);
    // Writing leaves the position at the end. Going back to the start is needed for the parser to
    // see the text, and C requires a repositioning between writing to a stream and reading from
    // it.
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    // The parser keeps reading through the wrapper, which reads through the stream, so both must
    // stay alive until the check is done.
    XML_PARSER xp(&mf);
    JOB_CHECK c;
    // Takes a parser already set up and fills in the result it is given, in contrast to
    // check_job_file, which opens a file by name. The 0 again means no memory size from the
    // command line.
    check_job(xp, 0, c);
    // The test opened the stream and closes it, after the check has read it; the findings below
    // are read from the result alone.
    fclose(f);
    ASSERT_EQ(c.problems.size(), 1u);
    // The number is compared as a field here, since this test has no file name to expect in a
    // printed line.
    EXPECT_EQ(c.problems[0].line, 3);
    EXPECT_FALSE(c.runnable());
}

}  // namespace
