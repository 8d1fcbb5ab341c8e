/*
 * Checks how GLOBAL_PREFS is read from and written to XML, and how GLOBAL_PREFS_MASK records which
 * preferences a document really set. Reading tests build a document with prefs_doc() and pass it
 * to read_prefs(), which returns the preferences, the mask, the venue result and the return code
 * together. Writing tests hand a lambda to written() and compare the text it produced; the round
 * trip joins both halves. The mask filled in by a read can be given to write_subset() to write
 * back just those preferences. The fixture at the end does the same reading from a real file.
 */
#include "prefs.h"

#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Outcome of one parse, kept together so that a test can check the values and the flags side by
// side.
struct Read {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int retval = 0;
};

// The parser is handed over before its first tag, so parse() itself must find the
// <global_preferences> start tag. An empty host_venue means that no venue section applies.
Read read_prefs(const std::string& xml, const char* host_venue = "") {
    Read r;
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    r.found_venue = true;  // the reader must clear it
    r.mask.set_all();      // and the mask
    r.retval = r.prefs.parse(xp, host_venue, r.found_venue, r.mask);
    return r;
}

std::string prefs_doc(const std::string& body) {
    return "<global_preferences>\n" + body + "\n</global_preferences>\n";
}

// Runs the writer on a MIOFILE over one static buffer and returns a copy, so a later call cannot
// change an earlier result. The buffer keeps the text of the previous call, so a writer that
// prints nothing yields an empty string only because init_buf_write() starts it afresh.
template <typename Writer>
std::string written(Writer write) {
    static char buf[65536];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof buf);
    write(mf);
    return buf;
}

// RAM and virtual memory limits are held as fractions (0.5 is half), but cpu_usage_limit is held
// as a percentage (100 is no limit). defaults() resets the preferences and leaves alone the fields
// that say where they came from; init() clears those as well.
TEST(GlobalPrefs, DefaultsKeepSourceFieldsAndInitEmptiesThem) {
    GLOBAL_PREFS p;
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.ram_max_used_busy_pct, 0.5);
    EXPECT_EQ(p.ram_max_used_idle_pct, 0.9);
    EXPECT_EQ(p.vm_max_used_pct, 0.75);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_FALSE(p.cpu_times.present);
    EXPECT_STREQ(p.source_project, "");

    snprintf(p.source_project, sizeof p.source_project, "http://proj/");
    p.host_specific = true;
    p.cpu_usage_limit = 10;
    p.defaults();
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_STREQ(p.source_project, "http://proj/");
    EXPECT_TRUE(p.host_specific);
    p.init();
    EXPECT_STREQ(p.source_project, "");
    EXPECT_FALSE(p.host_specific);
}

// Hours are fractional: 23.983 is 23 hours and about 59 minutes, so the window runs to the last
// minute of the day. disk_min_free_gb rises from the plain default of 0.1 to 1.
TEST(GlobalPrefs, EnabledDefaultsSwitchOnLimits) {
    GLOBAL_PREFS p;
    p.enabled_defaults();
    EXPECT_EQ(p.disk_max_used_gb, 100);
    EXPECT_EQ(p.disk_min_free_gb, 1);
    EXPECT_EQ(p.daily_xfer_limit_mb, 10000);
    EXPECT_EQ(p.daily_xfer_period_days, 30);
    EXPECT_EQ(p.max_bytes_sec_up, 102400);
    EXPECT_EQ(p.max_bytes_sec_down, 102400);
    EXPECT_EQ(p.cpu_times.start_hour, 0);
    EXPECT_EQ(p.cpu_times.end_hour, 23.983);
    EXPECT_EQ(p.net_times.end_hour, 23.983);
}

// On reaching the section for "home" the reader forgets the 80 and the 4 read so far, along with
// their flags, takes the 50, and is done at </venue>. So disk_interval is 60, its default, and not
// the 5 that follows.
TEST(GlobalPrefs, HostVenueSectionWins) {
    const std::string doc = prefs_doc(
        "<cpu_usage_limit>80</cpu_usage_limit>\n"
        "<max_cpus>4</max_cpus>\n"
        "<venue name=\"home\">\n"
        "  <cpu_usage_limit>50</cpu_usage_limit>\n"
        "</venue>\n"
        "<disk_interval>5</disk_interval>");

    Read home = read_prefs(doc, "home");
    ASSERT_EQ(home.retval, 0);
    EXPECT_TRUE(home.found_venue);
    EXPECT_EQ(home.prefs.cpu_usage_limit, 50);
    // The section starts again from the defaults, and nothing after it counts.
    EXPECT_EQ(home.prefs.max_cpus, 0);
    EXPECT_FALSE(home.mask.max_cpus);
    EXPECT_EQ(home.prefs.disk_interval, 60);
    EXPECT_TRUE(home.mask.cpu_usage_limit);

    // For another venue the section is passed over, and the elements on both sides of it count.
    Read work = read_prefs(doc, "work");
    ASSERT_EQ(work.retval, 0);
    EXPECT_FALSE(work.found_venue);
    EXPECT_EQ(work.prefs.cpu_usage_limit, 80);
    EXPECT_EQ(work.prefs.max_cpus, 4);
    EXPECT_EQ(work.prefs.disk_interval, 5);

    Read none = read_prefs(doc, "");
    EXPECT_FALSE(none.found_venue);
    EXPECT_EQ(none.prefs.cpu_usage_limit, 80);
}

// A weekday of 9 would make the parse fail if it were looked at, so the return code of 0 shows
// that the section is skipped unread. Its max_cpus does not leak out either.
TEST(GlobalPrefs, OtherVenueSectionIsSkippedWhole) {
    Read r = read_prefs(prefs_doc("<venue name=\"school\">\n"
                                  "  <day_prefs><day_of_week>9</day_of_week></day_prefs>\n"
                                  "  <max_cpus>2</max_cpus>\n"
                                  "</venue>\n"
                                  "<max_cpus>3</max_cpus>"),
                        "home");
    ASSERT_EQ(r.retval, 0);
    EXPECT_EQ(r.prefs.max_cpus, 3);
}

// Reading does not leave absent booleans at their defaults. A new object has run_if_user_active
// true and network_wifi_only false, and after a document that names neither, both are the other
// way round. The mask flag of an absent element stays clear, which is how a caller can tell absent
// from given.
TEST(GlobalPrefs, BooleansMissingFromTheFileReadAsFalse) {
    Read r = read_prefs(prefs_doc("<cpu_usage_limit>70</cpu_usage_limit>"));
    ASSERT_EQ(r.retval, 0);
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_FALSE(r.prefs.confirm_before_connecting);
    EXPECT_TRUE(r.prefs.network_wifi_only);
    EXPECT_FALSE(r.mask.run_if_user_active);

    // A bare tag means true and sets the flag; an explicit 0 for network_wifi_only gives false
    // with its flag clear.
    Read set =
        read_prefs(prefs_doc("<run_if_user_active/>\n<network_wifi_only>0</network_wifi_only>"));
    EXPECT_TRUE(set.prefs.run_if_user_active);
    EXPECT_TRUE(set.mask.run_if_user_active);
    EXPECT_FALSE(set.prefs.network_wifi_only);
    EXPECT_FALSE(set.mask.network_wifi_only);
}

// One row of the table below: the element and its text, and pointers to the members that should
// receive the value and the flag, so that one loop can serve many preferences.
struct ValueCase {
    const char* element;
    const char* text;
    double GLOBAL_PREFS::*field;
    bool GLOBAL_PREFS_MASK::*flag;
    double expected;
    bool flag_set;
};

// Out-of-range values meet one of three fates. Some are rejected, with the default kept and the
// flag clear: a cpu_usage_limit outside 0 (exclusive) to 100, or a negative daily_xfer_limit_mb.
// Some are clamped with the flag set: max_ncpus_pct to 0..100, negative sizes and intervals to 0.
// Some zeros are replaced with the flag set: a scheduling period becomes 60, a RAM limit 1.0.
TEST(GlobalPrefs, ValueChecksOnReading) {
    using P = GLOBAL_PREFS;
    using M = GLOBAL_PREFS_MASK;
    // RAM and virtual memory elements are percentages in the file and fractions in memory, so 40
    // is stored as 0.4. vm_max_used_pct has neither the zero rule nor a cap at 100: 0 stays 0 and
    // 250 becomes 2.5.
    const ValueCase cases[] = {
        {"cpu_usage_limit", "0", &P::cpu_usage_limit, &M::cpu_usage_limit, 100, false},
        {"cpu_usage_limit", "150", &P::cpu_usage_limit, &M::cpu_usage_limit, 100, false},
        {"cpu_usage_limit", "-3", &P::cpu_usage_limit, &M::cpu_usage_limit, 100, false},
        {"cpu_usage_limit", "100", &P::cpu_usage_limit, &M::cpu_usage_limit, 100, true},
        {"cpu_usage_limit", "0.5", &P::cpu_usage_limit, &M::cpu_usage_limit, 0.5, true},
        {"daily_xfer_limit_mb", "-1", &P::daily_xfer_limit_mb, &M::daily_xfer_limit_mb, 0, false},
        {"daily_xfer_limit_mb", "0", &P::daily_xfer_limit_mb, &M::daily_xfer_limit_mb, 0, true},
        {"max_ncpus_pct", "150", &P::max_ncpus_pct, &M::max_ncpus_pct, 100, true},
        {"max_ncpus_pct", "-5", &P::max_ncpus_pct, &M::max_ncpus_pct, 0, true},
        {"max_ncpus_pct", "75", &P::max_ncpus_pct, &M::max_ncpus_pct, 75, true},
        {"work_buf_min_days", "-1", &P::work_buf_min_days, &M::work_buf_min_days, 0, true},
        {"work_buf_additional_days", "-1", &P::work_buf_additional_days,
         &M::work_buf_additional_days, 0, true},
        {"disk_interval", "-10", &P::disk_interval, &M::disk_interval, 0, true},
        {"max_bytes_sec_up", "-1", &P::max_bytes_sec_up, &M::max_bytes_sec_up, 0, true},
        {"max_bytes_sec_down", "2048", &P::max_bytes_sec_down, &M::max_bytes_sec_down, 2048, true},
        {"cpu_scheduling_period_minutes", "0", &P::cpu_scheduling_period_minutes,
         &M::cpu_scheduling_period_minutes, 60, true},
        {"cpu_scheduling_period_minutes", "30", &P::cpu_scheduling_period_minutes,
         &M::cpu_scheduling_period_minutes, 30, true},
        {"ram_max_used_busy_pct", "0", &P::ram_max_used_busy_pct, &M::ram_max_used_busy_pct, 1.0,
         true},
        {"ram_max_used_busy_pct", "40", &P::ram_max_used_busy_pct, &M::ram_max_used_busy_pct, 0.4,
         true},
        {"ram_max_used_idle_pct", "0", &P::ram_max_used_idle_pct, &M::ram_max_used_idle_pct, 1.0,
         true},
        {"vm_max_used_pct", "0", &P::vm_max_used_pct, &M::vm_max_used_pct, 0, true},
        {"vm_max_used_pct", "250", &P::vm_max_used_pct, &M::vm_max_used_pct, 2.5, true},
        {"battery_max_temperature", "35", &P::battery_max_temperature, &M::battery_max_temperature,
         35, true},
        {"suspend_cpu_usage", "10", &P::suspend_cpu_usage, &M::suspend_cpu_usage, 10, true},
    };
    for (const ValueCase& c : cases) {
        std::string element = std::string("<") + c.element + ">" + c.text + "</" + c.element + ">";
        Read r = read_prefs(prefs_doc(element));
        ASSERT_EQ(r.retval, 0) << element;
        // The pointer to member is applied last, so this is the field of r.prefs that c.field
        // selects. The comparison allows for rounding in the conversion from percent.
        EXPECT_DOUBLE_EQ(r.prefs.*c.field, c.expected) << element;
        EXPECT_EQ(r.mask.*c.flag, c.flag_set) << element;
    }
}

// The two negatives both read as 0 but differ in the mask: max_cpus is clamped and counts as set,
// while daily_xfer_period_days is rejected and does not.
TEST(GlobalPrefs, IntegerChecksOnReading) {
    Read neg = read_prefs(
        prefs_doc("<max_cpus>-2</max_cpus><daily_xfer_period_days>-1</daily_xfer_period_days>"));
    EXPECT_EQ(neg.prefs.max_cpus, 0);
    EXPECT_TRUE(neg.mask.max_cpus);
    EXPECT_EQ(neg.prefs.daily_xfer_period_days, 0);
    EXPECT_FALSE(neg.mask.daily_xfer_period_days);

    Read pos = read_prefs(
        prefs_doc("<max_cpus>6</max_cpus><daily_xfer_period_days>7</daily_xfer_period_days>"));
    EXPECT_EQ(pos.prefs.max_cpus, 6);
    EXPECT_EQ(pos.prefs.daily_xfer_period_days, 7);
    EXPECT_TRUE(pos.mask.daily_xfer_period_days);
}

// Rejecting the second element undoes nothing: the 40 and its flag from the first one remain.
TEST(GlobalPrefs, RejectedValueKeepsTheEarlierOne) {
    Read r = read_prefs(
        prefs_doc("<cpu_usage_limit>40</cpu_usage_limit><cpu_usage_limit>0</cpu_usage_limit>"));
    EXPECT_EQ(r.prefs.cpu_usage_limit, 40);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
}

// A modification time ahead of the clock is replaced by the current time; a past one is kept with
// its fraction.
TEST(GlobalPrefs, FutureModTimeIsClampedToNow) {
    // Taken before parsing, so the clamped time cannot be smaller. The 60 seconds above leave room
    // for a slow run.
    double before = static_cast<double>(time(nullptr));
    Read future = read_prefs(prefs_doc("<mod_time>99999999999</mod_time>"));
    EXPECT_GE(future.prefs.mod_time, before);
    EXPECT_LE(future.prefs.mod_time, before + 60);
    Read past = read_prefs(prefs_doc("<mod_time>1000000000.5</mod_time>"));
    EXPECT_EQ(past.prefs.mod_time, 1000000000.5);
}

// Equal hours describe no window, so both flags of the pair are cleared, although the hours
// themselves stay stored, here 8. The check is made per pair, for computing and network hours
// separately.
TEST(GlobalPrefs, EqualStartAndEndHoursClearTheirFlags) {
    Read same =
        read_prefs(prefs_doc("<start_hour>8</start_hour><end_hour>8</end_hour>"
                             "<net_start_hour>1</net_start_hour><net_end_hour>1</net_end_hour>"));
    ASSERT_EQ(same.retval, 0);
    EXPECT_FALSE(same.mask.start_hour);
    EXPECT_FALSE(same.mask.end_hour);
    EXPECT_FALSE(same.mask.net_start_hour);
    EXPECT_FALSE(same.mask.net_end_hour);
    EXPECT_EQ(same.prefs.cpu_times.start_hour, 8);

    // A start later than the end, 22 to 6, is a window over midnight and keeps its flags.
    Read differ =
        read_prefs(prefs_doc("<start_hour>8</start_hour><end_hour>17</end_hour>"
                             "<net_start_hour>22</net_start_hour><net_end_hour>6</net_end_hour>"));
    EXPECT_TRUE(differ.mask.start_hour);
    EXPECT_TRUE(differ.mask.end_hour);
    EXPECT_TRUE(differ.mask.net_start_hour);
    EXPECT_TRUE(differ.mask.net_end_hour);
    EXPECT_EQ(differ.prefs.net_times.start_hour, 22);
    EXPECT_EQ(differ.prefs.net_times.end_hour, 6);
}

// Each section fills the windows of one weekday. Day 2 gets computing hours only, and its unknown
// element is skipped without harm. Day 3 gets network hours only, since its equal computing hours,
// 4 and 4, make no window. A window that was not given is marked by present being false, not by
// its hours.
TEST(GlobalPrefs, DayPrefsSetWeekdayWindows) {
    Read r =
        read_prefs(prefs_doc("<day_prefs>\n"
                             "  <day_of_week>2</day_of_week>\n"
                             "  <start_hour>9</start_hour><end_hour>17</end_hour>\n"
                             "  <extra><x>1</x></extra>\n"
                             "</day_prefs>\n"
                             "<day_prefs><day_of_week>3</day_of_week>"
                             "  <net_start_hour>23</net_start_hour><net_end_hour>5</net_end_hour>"
                             "  <start_hour>4</start_hour><end_hour>4</end_hour>"
                             "</day_prefs>"));
    ASSERT_EQ(r.retval, 0);
    EXPECT_TRUE(r.prefs.cpu_times.week.days[2].present);
    EXPECT_EQ(r.prefs.cpu_times.week.days[2].start_hour, 9);
    EXPECT_EQ(r.prefs.cpu_times.week.days[2].end_hour, 17);
    EXPECT_FALSE(r.prefs.net_times.week.days[2].present);
    EXPECT_FALSE(r.prefs.cpu_times.week.days[3].present);
    EXPECT_TRUE(r.prefs.net_times.week.days[3].present);
    EXPECT_EQ(r.prefs.net_times.week.days[3].start_hour, 23);
}

// The weekday is an index from 0 to 6, so 7 and -1 lie just outside it. A section with no weekday
// fails as well, as there is no day to give its hours to. The whole parse returns the error, not
// just the section.
TEST(GlobalPrefs, DayPrefsWithInvalidWeekdayFail) {
    for (const char* day : {"7", "-1"}) {
        std::string doc = prefs_doc(std::string("<day_prefs><day_of_week>") + day +
                                    "</day_of_week><start_hour>1</start_hour></day_prefs>");
        EXPECT_EQ(read_prefs(doc).retval, ERR_XML_PARSE) << day;
    }
    EXPECT_EQ(read_prefs(prefs_doc("<day_prefs><start_hour>1</start_hour></day_prefs>")).retval,
              ERR_XML_PARSE);
}

// The end tag is required: input that stops in the main element, inside a day section or before
// any tag gives the same error, even if complete preferences were read before it.
TEST(GlobalPrefs, InputEndingBeforeEndTagFails) {
    EXPECT_EQ(read_prefs("<global_preferences><max_cpus>2</max_cpus>").retval, ERR_XML_PARSE);
    EXPECT_EQ(read_prefs("<global_preferences><day_prefs><day_of_week>1</day_of_week>").retval,
              ERR_XML_PARSE);
    EXPECT_EQ(read_prefs("").retval, ERR_XML_PARSE);
}

// An unknown element is skipped with its content, so the 9 nested in it never reaches max_cpus.
// override_file_present is treated the same way: write() puts it out, but reading it back has no
// effect.
TEST(GlobalPrefs, UnknownElementsAreSkipped) {
    Read r =
        read_prefs(prefs_doc("<future><max_cpus>9</max_cpus></future>\n"
                             "stray text\n<override_file_present>1</override_file_present>\n"
                             "<max_cpus>2</max_cpus>"));
    ASSERT_EQ(r.retval, 0);
    EXPECT_EQ(r.prefs.max_cpus, 2);
    EXPECT_FALSE(r.prefs.override_file_present);
}

// The values are chosen so that a preference lost on the way shows up: the numbers differ from the
// defaults, and the flags differ from what a missing element reads as. A new preference needs a
// line both here and among the checks below.
TEST(GlobalPrefs, WriteThenReadKeepsEveryPreference) {
    GLOBAL_PREFS p;
    // Holds "&" and "<", so it survives only if writing escapes it and reading decodes it.
    snprintf(p.source_project, sizeof p.source_project, "http://a.b/?x=1&y=<2>");
    // A quarter is exact both in binary and in the six decimals written, so it can be compared for
    // equality. The time lies in the past, which keeps the reader from clamping it.
    p.mod_time = 1700000000.25;
    p.battery_charge_min_pct = 80;
    p.battery_max_temperature = 45;
    p.run_on_batteries = true;
    p.run_if_user_active = true;
    p.run_gpu_if_user_active = true;
    p.suspend_if_no_recent_input = 15;
    p.suspend_cpu_usage = 30;
    p.cpu_times.start_hour = 8;
    p.cpu_times.end_hour = 18.5;
    p.net_times.start_hour = 22;
    p.net_times.end_hour = 6;
    p.leave_apps_in_memory = true;
    p.confirm_before_connecting = true;
    p.hangup_if_dialed = true;
    p.dont_verify_images = true;
    p.work_buf_min_days = 1.5;
    p.work_buf_additional_days = 2.25;
    p.max_ncpus_pct = 50;
    p.cpu_scheduling_period_minutes = 45;
    p.disk_interval = 120;
    p.disk_max_used_gb = 20;
    p.disk_max_used_pct = 70;
    p.disk_min_free_gb = 2;
    p.vm_max_used_pct = 0.6;
    p.ram_max_used_busy_pct = 0.25;
    p.ram_max_used_idle_pct = 0.75;
    p.idle_time_to_run = 5;
    p.max_bytes_sec_up = 1000;
    p.max_bytes_sec_down = 2000;
    p.cpu_usage_limit = 60;
    p.daily_xfer_limit_mb = 500;
    p.daily_xfer_period_days = 3;
    // Must be false here: a document without the element reads as true, so a missing one would be
    // noticed.
    p.network_wifi_only = false;
    p.max_cpus = 3;
    // The arguments are weekday, start and end; 0 and 6 are the first and last valid days.
    p.cpu_times.week.set(0, 10, 12);
    p.net_times.week.set(6, 1, 2);

    std::string xml = written([&](MIOFILE& f) { p.write(f); });
    Read r = read_prefs(xml);
    ASSERT_EQ(r.retval, 0) << xml;
    const GLOBAL_PREFS& q = r.prefs;
    EXPECT_STREQ(q.source_project, p.source_project);
    EXPECT_EQ(q.mod_time, p.mod_time);
    EXPECT_EQ(q.battery_charge_min_pct, 80);
    EXPECT_EQ(q.battery_max_temperature, 45);
    EXPECT_TRUE(q.run_on_batteries);
    EXPECT_TRUE(q.run_if_user_active);
    EXPECT_TRUE(q.run_gpu_if_user_active);
    EXPECT_EQ(q.suspend_if_no_recent_input, 15);
    EXPECT_EQ(q.suspend_cpu_usage, 30);
    EXPECT_EQ(q.cpu_times.start_hour, 8);
    EXPECT_EQ(q.cpu_times.end_hour, 18.5);
    EXPECT_EQ(q.net_times.start_hour, 22);
    EXPECT_EQ(q.net_times.end_hour, 6);
    EXPECT_TRUE(q.leave_apps_in_memory);
    EXPECT_TRUE(q.confirm_before_connecting);
    EXPECT_TRUE(q.hangup_if_dialed);
    EXPECT_TRUE(q.dont_verify_images);
    EXPECT_EQ(q.work_buf_min_days, 1.5);
    EXPECT_EQ(q.work_buf_additional_days, 2.25);
    EXPECT_EQ(q.max_ncpus_pct, 50);
    EXPECT_EQ(q.cpu_scheduling_period_minutes, 45);
    EXPECT_EQ(q.disk_interval, 120);
    EXPECT_EQ(q.disk_max_used_gb, 20);
    EXPECT_EQ(q.disk_max_used_pct, 70);
    EXPECT_EQ(q.disk_min_free_gb, 2);
    // These three are multiplied by 100 for the file and divided again on reading, which may
    // change the last bits.
    EXPECT_DOUBLE_EQ(q.vm_max_used_pct, 0.6);
    EXPECT_DOUBLE_EQ(q.ram_max_used_busy_pct, 0.25);
    EXPECT_DOUBLE_EQ(q.ram_max_used_idle_pct, 0.75);
    EXPECT_EQ(q.idle_time_to_run, 5);
    EXPECT_EQ(q.max_bytes_sec_up, 1000);
    EXPECT_EQ(q.max_bytes_sec_down, 2000);
    EXPECT_EQ(q.cpu_usage_limit, 60);
    EXPECT_EQ(q.daily_xfer_limit_mb, 500);
    EXPECT_EQ(q.daily_xfer_period_days, 3);
    EXPECT_FALSE(q.network_wifi_only);
    EXPECT_EQ(q.max_cpus, 3);
    EXPECT_TRUE(q.cpu_times.week.days[0].present);
    EXPECT_EQ(q.cpu_times.week.days[0].end_hour, 12);
    EXPECT_TRUE(q.net_times.week.days[6].present);
    EXPECT_EQ(q.net_times.week.days[6].start_hour, 1);
}

// Numbers are written with six decimals, booleans as 0 or 1, and memory fractions as percentages,
// so 1.0 appears as 100.000000.
TEST(GlobalPrefs, WriteFormatsFieldsAndLeavesOutZeroMaxCpus) {
    GLOBAL_PREFS p;
    p.ram_max_used_busy_pct = 1.0;
    std::string xml = written([&](MIOFILE& f) { p.write(f); });
    // rfind() with position 0 can match only at the start of the text, so a result of 0 means that
    // xml begins with these lines.
    EXPECT_EQ(xml.rfind("<global_preferences>\n   <source_project></source_project>\n"
                        "   <mod_time>0.000000</mod_time>\n"
                        "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
                        "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
                        "   <run_on_batteries>0</run_on_batteries>\n"
                        "   <run_if_user_active>1</run_if_user_active>\n",
                        0),
              0u)
        << xml;
    EXPECT_NE(xml.find("   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"),
              std::string::npos);
    EXPECT_NE(xml.find("   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"), std::string::npos);
    EXPECT_NE(xml.find("   <override_file_present>0</override_file_present>\n"
                       "   <network_wifi_only>0</network_wifi_only>\n"
                       "</global_preferences>\n"),
              std::string::npos)
        << xml;
    // The element max_ncpus_pct does not contain this string, so the search cannot hit it by
    // mistake.
    EXPECT_EQ(xml.find("max_cpus"), std::string::npos);

    // Once it is not zero, max_cpus is written as the last element.
    p.max_cpus = 2;
    xml = written([&](MIOFILE& f) { p.write(f); });
    EXPECT_NE(xml.find("   <network_wifi_only>0</network_wifi_only>\n   <max_cpus>2</max_cpus>\n"
                       "</global_preferences>\n"),
              std::string::npos)
        << xml;
}

// The 0 becomes 1.0 when read, so it is written as 100 and a second read gives 1.0 again. The mask
// comes from that read and holds this one flag, which is why nothing else is written.
TEST(GlobalPrefs, ZeroRamLimitReadsAsWholeAndWritesBackAsHundred) {
    Read r = read_prefs(prefs_doc("<ram_max_used_busy_pct>0</ram_max_used_busy_pct>"));
    EXPECT_EQ(r.prefs.ram_max_used_busy_pct, 1.0);
    std::string xml = written([&](MIOFILE& f) { r.prefs.write_subset(f, r.mask); });
    EXPECT_EQ(xml,
              "<global_preferences>\n"
              "   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"
              "</global_preferences>\n");
}

// Days come out in ascending order, and a day with no window is left out. Within a day only the
// windows that are set appear: day 1 has no network lines. Weekday hours have two decimals, unlike
// the six of the main hours.
TEST(GlobalPrefs, WriteDayPrefsListsWeekdaysWithWindows) {
    GLOBAL_PREFS p;
    p.cpu_times.week.set(1, 9, 17.5);
    p.cpu_times.week.set(4, 20, 23);
    p.net_times.week.set(4, 1, 5.25);
    std::string xml = written([&](MIOFILE& f) { p.write_day_prefs(f); });
    EXPECT_EQ(xml,
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>17.50</end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>4</day_of_week>\n"
              "      <start_hour>20.00</start_hour>\n"
              "      <end_hour>23.00</end_hour>\n"
              "      <net_start_hour>1.00</net_start_hour>\n"
              "      <net_end_hour>5.25</net_end_hour>\n"
              "   </day_prefs>\n");
}

// An empty mask writes nothing at all, not even the enclosing element. Otherwise the order is the
// writer's own: start_hour is set before run_on_batteries here and still comes out after it.
TEST(GlobalPrefs, WriteSubsetWritesOnlyMaskedPreferences) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(written([&](MIOFILE& f) { p.write_subset(f, mask); }), "");

    p.cpu_usage_limit = 40;
    p.max_cpus = 2;
    p.cpu_times.start_hour = 7;
    p.run_on_batteries = true;
    // This window is written although none of the flags set below names it.
    p.cpu_times.week.set(5, 1, 2);
    mask.cpu_usage_limit = true;
    mask.max_cpus = true;
    mask.start_hour = true;
    mask.run_on_batteries = true;
    EXPECT_EQ(written([&](MIOFILE& f) { p.write_subset(f, mask); }),
              "<global_preferences>\n"
              "   <cpu_usage_limit>40.000000</cpu_usage_limit>\n"
              "   <max_cpus>2</max_cpus>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <start_hour>7.000000</start_hour>\n"
              "   <day_prefs>\n"
              "      <day_of_week>5</day_of_week>\n"
              "      <start_hour>1.00</start_hour>\n"
              "      <end_hour>2.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

// set_all() leaves one flag clear, so read_prefs(), which uses it to dirty the mask, cannot show
// whether the reader clears suspend_cpu_usage. are_prefs_set() is true as soon as one flag is.
TEST(GlobalPrefsMask, SetAllLeavesSuspendCpuUsageToTheClient) {
    GLOBAL_PREFS_MASK mask;
    EXPECT_FALSE(mask.are_prefs_set());
    mask.set_all();
    EXPECT_TRUE(mask.are_prefs_set());
    EXPECT_FALSE(mask.suspend_cpu_usage);
    EXPECT_TRUE(mask.work_buf_min_days);
    EXPECT_TRUE(mask.battery_charge_min_pct);
    mask.clear();
    EXPECT_FALSE(mask.are_prefs_set());
    EXPECT_FALSE(mask.work_buf_min_days);
}

// Each flag is tried alone in a new mask, so a passing check can be due to that flag only. The
// second list holds preferences that count as set but not as simple ones.
TEST(GlobalPrefsMask, SimplePrefsAreTheSimpleViewsSettings) {
    using M = GLOBAL_PREFS_MASK;
    for (bool M::*flag : {&M::cpu_usage_limit, &M::disk_max_used_gb, &M::end_hour,
                          &M::idle_time_to_run, &M::net_end_hour, &M::net_start_hour,
                          &M::run_if_user_active, &M::run_on_batteries, &M::start_hour}) {
        M mask;
        mask.*flag = true;
        EXPECT_TRUE(mask.are_simple_prefs_set());
    }
    for (bool M::*flag : {&M::work_buf_min_days, &M::max_cpus, &M::suspend_cpu_usage}) {
        M mask;
        mask.*flag = true;
        EXPECT_TRUE(mask.are_prefs_set());
        EXPECT_FALSE(mask.are_simple_prefs_set());
    }
}

// Gives each test a directory of its own and the path of a file in it. The file is not created
// here, so a test can also see what happens when it is missing.
class PrefsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(dir_, sizeof dir_, "/tmp/prefs_test_XXXXXX");
        // mkdtemp() replaces the X characters in place, so dir_ must be a writable array, and
        // path_ can be built only afterwards.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/global_prefs.xml";
    }
    void TearDown() override {
        // The file has to go first, as rmdir() removes only empty directories. If a test made no
        // file, this call just fails and the result is ignored.
        unlink(path_.c_str());
        rmdir(dir_);
    }
    char dir_[64];
    std::string path_;
};

// Both reads use the same object: the second must drop the 5 taken from the venue section, go back
// to 2 and clear found.
TEST_F(PrefsFile, ParseFileReadsTheFileWithVenue) {
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(
        "<global_preferences>\n<max_cpus>2</max_cpus>\n"
        "<venue name=\"home\"><max_cpus>5</max_cpus></venue>\n</global_preferences>\n",
        f);
    // Closing flushes the buffered text; before that, a second reader of the file might see it
    // empty.
    fclose(f);
    GLOBAL_PREFS p;
    bool found = false;
    ASSERT_EQ(p.parse_file(path_.c_str(), "home", found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(p.max_cpus, 5);
    ASSERT_EQ(p.parse_file(path_.c_str(), "", found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(p.max_cpus, 2);
}

// Opening a directory for reading with fopen() succeeds on Linux, so the second case passes only
// if parse_file() checks for it separately. Both failures give the same code.
TEST_F(PrefsFile, ParseFileOfMissingFileFails) {
    GLOBAL_PREFS p;
    bool found = true;
    EXPECT_EQ(p.parse_file(path_.c_str(), "", found), ERR_FOPEN);
    // A directory is not opened.
    EXPECT_EQ(p.parse_file(dir_, "", found), ERR_FOPEN);
}

}  // namespace
