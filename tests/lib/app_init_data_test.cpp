/*
 * Feeds small init-data texts to the reader, writes records back out, and checks field values,
 * return codes and the exact text. read_text puts a string on a temporary stream for
 * parse_init_data_file, and written does the reverse through write_init_data_file, so a test can
 * chain the two and compare records with expect_same_fields. The tests share only constant
 * fixtures. A record used for a second read within one test carries its earlier state into it,
 * which several tests rely on. The preferences text is heap memory held by the record, so some
 * tests are about who frees it.
 */
#include "app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "error_numbers.h"
#include "record_text.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so fclose here is not handed a null stream.
// Closing a tmpfile stream also deletes the file.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A real stream holding `text`, positioned at its start.
File stream_of(const std::string& text) {
    // tmpfile opens in binary update mode, so newlines reach the parser unchanged. An empty text
    // writes nothing and gives a file of length zero, which the "empty file" case needs.
    File f(tmpfile());
    fwrite(text.data(), 1, text.size(), f.get());
    // A stream that was just written needs a positioning call before it may be read, so this does
    // more than go back to the start.
    rewind(f.get());
    return f;
}

// Returns the parser's own code and does not reset `aid` first, so a test can pass a used record
// and see what the reader does with old values.
int read_text(const std::string& text, APP_INIT_DATA& aid) {
    File f = stream_of(text);
    return parse_init_data_file(f.get(), aid);
}

// EXPECT rather than ASSERT is used here because ASSERT can only return from a void function. A
// failed write is reported and the text so far is still returned.
std::string written(const APP_INIT_DATA& aid) {
    File f(tmpfile());
    EXPECT_EQ(write_init_data_file(f.get(), aid), 0);
    // The position after writing is the length of the text, so it must be taken before the rewind.
    long size = ftell(f.get());
    rewind(f.get());
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(fread(text.data(), 1, text.size(), f.get()), text.size());
    return text;
}

// Nested records are compared through the text they write, so a difference that does not reach
// that text goes unnoticed by expect_same_fields. The same holds for the two helpers below.
std::string host_text(const APP_INIT_DATA& aid) {
    return written_text([&](MIOFILE& f) { aid.host_info.write(f, true, true); });
}
std::string proxy_text(const APP_INIT_DATA& aid) {
    return written_text([&](MIOFILE& f) { aid.proxy_info.write(f); });
}
std::string prefs_text(const APP_INIT_DATA& aid) {
    return written_text([&](MIOFILE& f) { aid.global_preferences.write(f); });
}

// The search moves on by one character, not by the length of `part`, so overlapping matches count:
// "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Every field but app_files, which the reader never rebuilds.
void expect_same_fields(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    // The null states must agree before the texts are compared. A failed ASSERT leaves only this
    // helper: the remaining fields are skipped, but the calling test goes on.
    ASSERT_EQ(a.project_preferences == nullptr, b.project_preferences == nullptr);
    if (a.project_preferences) {
        EXPECT_STREQ(a.project_preferences, b.project_preferences);
    }
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.nuvix_dir, b.nuvix_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    // Exact comparison of doubles works after a round trip because the fixture's values are binary
    // fractions with at most six decimals: 3.125 is written as 3.125000 and reads back as the same
    // double.
    EXPECT_EQ(a.user_total_credit, b.user_total_credit);
    EXPECT_EQ(a.user_expavg_credit, b.user_expavg_credit);
    EXPECT_EQ(a.host_total_credit, b.host_total_credit);
    EXPECT_EQ(a.host_expavg_credit, b.host_expavg_credit);
    EXPECT_EQ(a.resource_share_fraction, b.resource_share_fraction);
    EXPECT_EQ(host_text(a), host_text(b));
    EXPECT_EQ(proxy_text(a), proxy_text(b));
    EXPECT_EQ(prefs_text(a), prefs_text(b));
    EXPECT_EQ(a.starting_elapsed_time, b.starting_elapsed_time);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    EXPECT_EQ(a.rsc_fpops_est, b.rsc_fpops_est);
    EXPECT_EQ(a.rsc_fpops_bound, b.rsc_fpops_bound);
    EXPECT_EQ(a.rsc_memory_bound, b.rsc_memory_bound);
    EXPECT_EQ(a.rsc_disk_bound, b.rsc_disk_bound);
    EXPECT_EQ(a.computation_deadline, b.computation_deadline);
    EXPECT_EQ(a.fraction_done_start, b.fraction_done_start);
    EXPECT_EQ(a.fraction_done_end, b.fraction_done_end);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_EQ(a.gpu_usage, b.gpu_usage);
    EXPECT_EQ(a.ncpus, b.ncpus);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_EQ(a.checkpoint_period, b.checkpoint_period);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_EQ(a.wu_cpu_time, b.wu_cpu_time);
}

// Written by hand the way the client writes it: every scalar, a user name with an escaped
// ampersand, preferences over several lines, and the nested records.
const char full_fixture[] =
    "<?xml version=\"1.0\"?>\n"
    "<app_init_data>\n"
    "<major_version>7</major_version>\n"
    "<minor_version>4</minor_version>\n"
    "<release>42</release>\n"
    "<app_version>731</app_version>\n"
    "<userid>1001</userid>\n"
    "<teamid>55</teamid>\n"
    "<hostid>9876</hostid>\n"
    "<app_name>kelpmoor_app</app_name>\n"
    "<symstore>http://symbols.example/store</symstore>\n"
    "<acct_mgr_url>http://am.example/</acct_mgr_url>\n"
    "<project_preferences>\n"
    "<color_scheme>Tahiti Sunset</color_scheme>\n"
    "    <max_frames_sec>30</max_frames_sec>\n"
    "</project_preferences>\n"
    "<team_name>Kelp &lt;Divers&gt;</team_name>\n"
    "<user_name>Tom &amp; Jerry</user_name>\n"
    "<project_dir>/var/lib/nuvix/projects/project.example_kelp</project_dir>\n"
    "<nuvix_dir>/var/lib/nuvix</nuvix_dir>\n"
    "<authenticator>0123456789abcdef</authenticator>\n"
    "<wu_name>wu_kelp_0001</wu_name>\n"
    "<result_name>wu_kelp_0001_0</result_name>\n"
    "<shm_key>-1</shm_key>\n"
    "<slot>3</slot>\n"
    "<client_pid>4242</client_pid>\n"
    "<wu_cpu_time>120.500000</wu_cpu_time>\n"
    "<starting_elapsed_time>300.250000</starting_elapsed_time>\n"
    "<using_sandbox>1</using_sandbox>\n"
    "<vm_extensions_disabled>1</vm_extensions_disabled>\n"
    "<user_total_credit>1000.500000</user_total_credit>\n"
    "<user_expavg_credit>12.250000</user_expavg_credit>\n"
    "<host_total_credit>500.750000</host_total_credit>\n"
    "<host_expavg_credit>3.125000</host_expavg_credit>\n"
    "<resource_share_fraction>0.500000</resource_share_fraction>\n"
    "<checkpoint_period>600.000000</checkpoint_period>\n"
    "<fraction_done_start>0.250000</fraction_done_start>\n"
    "<fraction_done_end>0.750000</fraction_done_end>\n"
    "<gpu_type>NVIDIA</gpu_type>\n"
    "<gpu_device_num>1</gpu_device_num>\n"
    "<gpu_opencl_dev_index>2</gpu_opencl_dev_index>\n"
    "<gpu_usage>0.500000</gpu_usage>\n"
    "<ncpus>2.000000</ncpus>\n"
    "<rsc_fpops_est>1000000000000.000000</rsc_fpops_est>\n"
    "<rsc_fpops_bound>10000000000000.000000</rsc_fpops_bound>\n"
    "<rsc_memory_bound>536870912.000000</rsc_memory_bound>\n"
    "<rsc_disk_bound>2147483648.000000</rsc_disk_bound>\n"
    "<computation_deadline>1800000000.000000</computation_deadline>\n"
    "<vbox_window>1</vbox_window>\n"
    "<host_info>\n"
    "    <p_ncpus>8</p_ncpus>\n"
    "    <p_vendor>GenuineIntel</p_vendor>\n"
    "    <m_nbytes>17179869184.000000</m_nbytes>\n"
    "    <os_name>Darwin</os_name>\n"
    "    <virtualbox_version>4.3.12</virtualbox_version>\n"
    "</host_info>\n"
    "<proxy_info>\n"
    "    <use_http_proxy/>\n"
    "    <http_server_name>proxy.example</http_server_name>\n"
    "    <http_server_port>3128</http_server_port>\n"
    "</proxy_info>\n"
    "<global_preferences>\n"
    "   <max_ncpus_pct>50.000000</max_ncpus_pct>\n"
    "   <cpu_usage_limit>75.000000</cpu_usage_limit>\n"
    "   <max_bytes_sec_up>1024.000000</max_bytes_sec_up>\n"
    "</global_preferences>\n"
    "<app_file>vm_image.vdi</app_file>\n"
    "<app_file>vbox_job.xml</app_file>\n"
    "</app_init_data>\n";

// The text as the reader stores it, which is not quite the text in the file. The start tag is
// stored with a newline of its own, and the line break that followed it in the file comes next,
// hence the blank line.
const char fixture_preferences[] =
    "<project_preferences>\n"
    "\n"
    "<color_scheme>Tahiti Sunset</color_scheme>\n"
    "    <max_frames_sec>30</max_frames_sec>\n"
    "</project_preferences>\n";

// The record is dirtied first, so the test also proves that a read resets fields whose elements
// are absent.
TEST(AppInitData, EmptyElementGivesClearedRecordWithItsDefaults) {
    APP_INIT_DATA aid;
    aid.slot = 9;
    strcpy(aid.wu_name, "left over");
    ASSERT_EQ(read_text("<app_init_data>\n</app_init_data>\n", aid), 0);

    APP_INIT_DATA cleared;
    // A cleared record holds 0 here, but the reader gives 1 when the element is missing, so the
    // expected record has to be adjusted before the comparison.
    cleared.fraction_done_end = 1;
    expect_same_fields(aid, cleared);
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.wu_name, "");
}

TEST(AppInitData, FullFixtureReadsIntoItsFields) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text(full_fixture, aid), 0);
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 4);
    EXPECT_EQ(aid.release, 42);
    EXPECT_EQ(aid.app_version, 731);
    EXPECT_EQ(aid.userid, 1001);
    EXPECT_EQ(aid.teamid, 55);
    EXPECT_EQ(aid.hostid, 9876);
    EXPECT_STREQ(aid.app_name, "kelpmoor_app");
    EXPECT_STREQ(aid.symstore, "http://symbols.example/store");
    EXPECT_STREQ(aid.acct_mgr_url, "http://am.example/");
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences, fixture_preferences);
    EXPECT_STREQ(aid.team_name, "Kelp <Divers>");
    EXPECT_STREQ(aid.user_name, "Tom & Jerry");
    EXPECT_STREQ(aid.project_dir, "/var/lib/nuvix/projects/project.example_kelp");
    EXPECT_STREQ(aid.nuvix_dir, "/var/lib/nuvix");
    EXPECT_STREQ(aid.authenticator, "0123456789abcdef");
    EXPECT_STREQ(aid.wu_name, "wu_kelp_0001");
    EXPECT_STREQ(aid.result_name, "wu_kelp_0001_0");
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 4242);
    EXPECT_EQ(aid.wu_cpu_time, 120.5);
    EXPECT_EQ(aid.starting_elapsed_time, 300.25);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.user_total_credit, 1000.5);
    EXPECT_EQ(aid.user_expavg_credit, 12.25);
    EXPECT_EQ(aid.host_total_credit, 500.75);
    EXPECT_EQ(aid.host_expavg_credit, 3.125);
    EXPECT_EQ(aid.resource_share_fraction, 0.5);
    EXPECT_EQ(aid.checkpoint_period, 600);
    EXPECT_EQ(aid.fraction_done_start, 0.25);
    EXPECT_EQ(aid.fraction_done_end, 0.75);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 2);
    EXPECT_EQ(aid.gpu_usage, 0.5);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_EQ(aid.rsc_fpops_est, 1e12);
    EXPECT_EQ(aid.rsc_fpops_bound, 1e13);
    EXPECT_EQ(aid.rsc_memory_bound, 536870912.0);
    // 2147483648 is one more than the largest signed 32-bit integer, so a reader that went through
    // an int would not give this value.
    EXPECT_EQ(aid.rsc_disk_bound, 2147483648.0);
    EXPECT_EQ(aid.computation_deadline, 1800000000.0);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    EXPECT_STREQ(aid.host_info.p_vendor, "GenuineIntel");
    EXPECT_EQ(aid.host_info.m_nbytes, 17179869184.0);
    EXPECT_STREQ(aid.host_info.virtualbox_version, "4.3.12");
    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_TRUE(aid.proxy_info.use_http_proxy);
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.example");
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_EQ(aid.global_preferences.max_ncpus_pct, 50);
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 75);
    EXPECT_EQ(aid.global_preferences.max_bytes_sec_up, 1024);
    // The fixture holds two app_file elements, yet the list stays as empty as it was before the
    // read.
    EXPECT_TRUE(aid.app_files.empty());
}

TEST(AppInitData, WriteThenReadKeepsEveryField) {
    APP_INIT_DATA original;
    ASSERT_EQ(read_text(full_fixture, original), 0);
    // The list is filled by hand because the read above leaves it empty.
    original.app_files = {"vm_image.vdi", "vbox_job.xml"};

    std::string text = written(original);
    APP_INIT_DATA again;
    ASSERT_EQ(read_text(text, again), 0) << text;
    expect_same_fields(original, again);
    // The file carries the list, the reader leaves it to the writer.
    EXPECT_NE(text.find("<app_file>vm_image.vdi</app_file>\n<app_file>vbox_job.xml</app_file>\n"
                        "</app_init_data>\n"),
              std::string::npos);
    // `again` has no app_files, so its output must equal the first text cut at the first app_file
    // with the end tag put back. This works because those elements are the last ones in the file,
    // and it checks the rest byte for byte.
    EXPECT_EQ(written(again), text.substr(0, text.find("<app_file>")) + "</app_init_data>\n");
}

TEST(AppInitData, PreferencesWrittenOnceAndStableOverRoundTrips) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text(full_fixture, aid), 0);
    std::string text = written(aid);
    // The stored text carries its own start and end tags. A writer that wrapped it in another pair
    // would make these counts two.
    EXPECT_EQ(count_of(text, "<project_preferences>"), 1u) << text;
    EXPECT_EQ(count_of(text, "</project_preferences>"), 1u) << text;
    // The element stands in the written file as it stood in the fixture.
    EXPECT_NE(text.find("<project_preferences>\n<color_scheme>Tahiti Sunset</color_scheme>\n"
                        "    <max_frames_sec>30</max_frames_sec>\n</project_preferences>\n"),
              std::string::npos)
        << text;

    // Each round reads what the round before it wrote, so a newline gained or lost per trip would
    // show up in the comparison with the fixture text.
    for (int round = 0; round < 3; round++) {
        APP_INIT_DATA again;
        ASSERT_EQ(read_text(text, again), 0);
        ASSERT_NE(again.project_preferences, nullptr);
        EXPECT_STREQ(again.project_preferences, fixture_preferences);
        text = written(again);
    }
}

// The reader drops whatever shares a line with the preferences end tag. If the writer did not
// supply the missing newline, team_name would land on that line and come back empty.
TEST(AppInitData, PreferencesSetByCallerWithoutFinalNewlineKeepNextElement) {
    APP_INIT_DATA aid;
    // The text must come from malloc, as strdup's does, because the record takes it over and
    // releases it.
    aid.project_preferences = strdup("<project_preferences>\n<x>1</x>\n</project_preferences>");
    strcpy(aid.team_name, "reefs");
    APP_INIT_DATA again;
    ASSERT_EQ(read_text(written(aid), again), 0);
    EXPECT_STREQ(again.team_name, "reefs");
    ASSERT_NE(again.project_preferences, nullptr);
    EXPECT_STREQ(again.project_preferences,
                 "<project_preferences>\n<x>1</x>\n</project_preferences>\n");
}

TEST(AppInitData, CopyOwnsItsPreferencesText) {
    APP_INIT_DATA source;
    ASSERT_EQ(read_text(full_fixture, source), 0);
    source.app_files = {"a.vdi"};
    {
        // Both copies live only in this block, so their destructors run before the last checks on
        // `source`. A copy that shared the pointer would have freed the source's text by then.
        APP_INIT_DATA copy(source);
        ASSERT_NE(copy.project_preferences, nullptr);
        EXPECT_NE(copy.project_preferences, source.project_preferences);
        expect_same_fields(source, copy);
        EXPECT_EQ(copy.app_files, source.app_files);

        APP_INIT_DATA assigned;
        assigned.project_preferences = strdup("<project_preferences>\nold\n</project_preferences>\n");
        assigned = source;  // the old text is released (ASan reports a leak otherwise)
        expect_same_fields(source, assigned);
        const APP_INIT_DATA& self = assigned;
        // Self-assignment must leave the text intact: an operator that freed its own text before
        // copying would read freed memory here.
        assigned = self;
        EXPECT_STREQ(assigned.project_preferences, fixture_preferences);
    }
    EXPECT_STREQ(source.project_preferences, fixture_preferences);
    EXPECT_STREQ(source.user_name, "Tom & Jerry");

    APP_INIT_DATA none;
    APP_INIT_DATA holder(source);
    // Assigning from a record without preferences must set the pointer to null, not merely skip
    // the copy and keep the old text.
    holder = none;
    EXPECT_EQ(holder.project_preferences, nullptr);
}

TEST(AppInitData, ClearKeepsAppFilesAndResetsNestedRecords) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text(full_fixture, aid), 0);
    aid.app_files = {"kept"};
    // The text is freed by the caller before clear(), which then has to set the pointer to null
    // without freeing it again. A read into a used record, by contrast, deals with the old text
    // itself.
    free(aid.project_preferences);
    aid.clear();
    APP_INIT_DATA fresh;
    expect_same_fields(aid, fresh);
    EXPECT_EQ(aid.app_files, std::vector<std::string>{"kept"});
    // clear() leaves 0, while a read without this element leaves 1.
    EXPECT_EQ(aid.fraction_done_end, 0);
}

TEST(AppInitData, AppFileElementsAreSkippedAndListKept) {
    APP_INIT_DATA aid;
    aid.app_files = {"earlier"};
    ASSERT_EQ(read_text("<app_init_data>\n<app_file>new.vdi</app_file>\n<slot>2</slot>\n"
                        "</app_init_data>\n",
                        aid),
              0);
    EXPECT_EQ(aid.app_files, std::vector<std::string>{"earlier"});
    // The slot comes after the skipped element, so this shows that reading went on past it.
    EXPECT_EQ(aid.slot, 2);
}

TEST(AppInitData, UnknownElementsAndStrayTextDoNotFail) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text("<app_init_data>\nstray words\n<future><a>1</a><slot>8</slot></future>\n"
                        "<unknown_flag/>\n<slot>4</slot>\n</app_init_data>\n",
                        aid),
              0);
    // The last slot can only arrive if the stray words, the unknown nested element and the unknown
    // empty element were all passed over without an error.
    EXPECT_EQ(aid.slot, 4);
}

// A directory path cut to its field would name another directory (one the guest may then
// share): a path that does not fit is not used at all, one that just fits is used whole.
TEST(AppInitData, DirectoryPathLongerThanItsFieldIsNotUsed) {
    APP_INIT_DATA aid;
    // `field` points into `aid` itself, so it shows the result of the latest read, and `aid` must
    // outlive the table.
    struct PATH_CASE {
        const char* element;
        const char* field;
        size_t size;
    } cases[] = {{"project_dir", aid.project_dir, sizeof aid.project_dir},
                 {"nuvix_dir", aid.nuvix_dir, sizeof aid.nuvix_dir}};
    for (const PATH_CASE& c : cases) {
        // The prefix is 15 characters long, so the whole path has size - 1 and leaves one byte for
        // the terminator. For a field of 256 bytes that is 15 + 240 = 255.
        const std::string fits = "/data/projects/" + std::string(c.size - 1 - 15, 'p');
        // Cut to the field's length, this path would be exactly `fits`, a plausible but different
        // directory. That is why an empty field is expected below and not a shortened one.
        const std::string too_long = fits + "/other";
        const std::string open = std::string("<") + c.element + ">";
        const std::string close = std::string("</") + c.element + ">";
        testing::internal::CaptureStderr();
        ASSERT_EQ(read_text("<app_init_data>\n" + open + too_long + close + "\n<slot>4</slot>\n"
                            "</app_init_data>\n",
                            aid),
                  0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(c.field, "") << c.element;
        EXPECT_EQ(aid.slot, 4);
        // The limit in the message is the number of usable characters, size - 1, not the size of
        // the array.
        EXPECT_NE(log.find(std::string(c.element) + " in init_data.xml is " +
                           std::to_string(too_long.size()) + " characters long, more than " +
                           std::to_string(c.size - 1) + "; it is not used"),
                  std::string::npos)
            << log;
        ASSERT_EQ(read_text("<app_init_data>\n" + open + fits + close + "\n</app_init_data>\n",
                            aid),
                  0);
        EXPECT_EQ(std::string(c.field), fits) << c.element;
    }
}

// The end tag is matched by line: the line holding it is replaced by a plain end tag. Both <b>
// before it and the slot after it are lost, so slot stays 0, while hostid on the next line is read
// as usual.
TEST(AppInitData, PreferencesEndTagLineLosesItsOtherContent) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n"
                        "<b>2</b></project_preferences><slot>5</slot>\n"
                        "<hostid>6</hostid>\n</app_init_data>\n",
                        aid),
              0);
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.hostid, 6);
}

TEST(AppInitData, RepeatedPreferencesElementReplacesTheFirst) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text("<app_init_data>\n<project_preferences>\n<a/>\n</project_preferences>\n"
                        "<project_preferences>\n<b/>\n</project_preferences>\n"
                        "</app_init_data>\n",
                        aid),
              0);
    // The second element replaces the stored text and is not appended to it.
    EXPECT_STREQ(aid.project_preferences, "<project_preferences>\n\n<b/>\n</project_preferences>\n");
}

// A file without preferences must leave the pointer null, even when an earlier read had filled it.
// The earlier text has to be freed on the way, or a leak checker reports it.
TEST(AppInitData, RereadReleasesEarlierPreferences) {
    APP_INIT_DATA aid;
    ASSERT_EQ(read_text(full_fixture, aid), 0);
    ASSERT_EQ(read_text("<app_init_data>\n</app_init_data>\n", aid), 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(AppInitData, MalformedFilesAreParseErrors) {
    struct Case {
        const char* name;
        const char* text;
        int slot;  // what was read before the fault
    } cases[] = {
        {"empty file", "", 0},
        {"other start tag", "<init_data>\n<slot>1</slot>\n</init_data>\n", 0},
        {"no end tag", "<app_init_data>\n<slot>3</slot>\n", 3},
        {"preferences never end", "<app_init_data>\n<slot>4</slot>\n<project_preferences>\n<a/>\n",
         4},
        {"global preferences never end",
         "<app_init_data>\n<slot>5</slot>\n<global_preferences>\n<cpu_usage_limit>5</cpu_usage_limit>\n",
         5},
        {"bad weekday", "<app_init_data>\n<slot>6</slot>\n<global_preferences>\n<day_prefs>\n"
                        "<day_of_week>9</day_of_week>\n</day_prefs>\n</global_preferences>\n"
                        "<hostid>7</hostid>\n</app_init_data>\n",
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APP_INIT_DATA aid;
        EXPECT_EQ(read_text(c.text, aid), ERR_XML_PARSE);
        // An error does not roll the record back: what was read before the fault stays, such as
        // slot 3 when the end tag is missing.
        EXPECT_EQ(aid.slot, c.slot);
        // In the bad weekday case hostid stands after the fault, so 0 shows that reading stopped
        // there.
        EXPECT_EQ(aid.hostid, 0);
        // Preferences that never end are dropped, not kept in part.
        EXPECT_EQ(aid.project_preferences, nullptr);
    }
}

TEST(AppInitData, EmptyTextsAreLeftOutAndNumbersAlwaysWritten) {
    APP_INIT_DATA aid;
    std::string text = written(aid);
    for (const char* name : {"app_name", "symstore", "acct_mgr_url", "project_preferences",
                             "team_name", "user_name", "project_dir", "nuvix_dir",
                             "authenticator", "wu_name", "result_name", "app_file"}) {
        EXPECT_EQ(text.find(std::string("<") + name + ">"), std::string::npos) << name;
    }
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>0</major_version>\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n<shm_key>0</shm_key>\n<slot>0</slot>\n"), std::string::npos);
    EXPECT_NE(text.find("\n<using_sandbox>0</using_sandbox>\n"), std::string::npos);
    EXPECT_NE(text.find("\n<fraction_done_end>0.000000</fraction_done_end>\n"),
              std::string::npos);
    // gpu_type is the exception among the texts: it is written even when empty.
    EXPECT_NE(text.find("\n<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n<vbox_window>0</vbox_window>\n<host_info>\n"), std::string::npos);
    EXPECT_NE(text.find("</proxy_info>\n<global_preferences>"), std::string::npos);
    std::string tail = "</global_preferences>\n</app_init_data>\n";
    // The sizes are unsigned, so the subtraction below would wrap around if the text were shorter
    // than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(AppInitData, NamesAreWrittenEscapedAndCannotAddElements) {
    APP_INIT_DATA aid;
    strcpy(aid.user_name, "Tom & Jerry");
    // Written as it stands, this name would close its own element and add a project_dir. Escaped,
    // it must come back character for character.
    strcpy(aid.wu_name, "wu</wu_name><project_dir>/etc</project_dir><wu_name>x");
    // This name already looks like an escape. Its ampersand must be escaped too, or the reader
    // would turn it into "r<1".
    strcpy(aid.result_name, "r&lt;1");
    std::string long_dir(1000, 'd');
    strcpy(aid.nuvix_dir, long_dir.c_str());
    std::string text = written(aid);
    EXPECT_NE(text.find("<user_name>Tom &amp; Jerry</user_name>\n"), std::string::npos);
    // project_dir is empty in this record and so left out, which means the tag could appear only
    // through the markup in wu_name.
    EXPECT_EQ(text.find("<project_dir>"), std::string::npos) << text;

    APP_INIT_DATA again;
    ASSERT_EQ(read_text(text, again), 0);
    EXPECT_STREQ(again.user_name, "Tom & Jerry");
    EXPECT_STREQ(again.wu_name, aid.wu_name);
    EXPECT_STREQ(again.result_name, "r&lt;1");
    EXPECT_STREQ(again.project_dir, "");
    EXPECT_EQ(again.nuvix_dir, long_dir);
}

}  // namespace
