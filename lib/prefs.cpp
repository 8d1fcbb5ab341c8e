/*
 * Reads a preferences element into a GLOBAL_PREFS record and writes the record back as XML.
 * Reading runs through parse_override(), which takes one tag at a time, handles venue sections and
 * end tags itself and passes the rest to parse_preference(); that in turn leaves weekday windows
 * to parse_day(). While values go into the record, flags in a GLOBAL_PREFS_MASK note which
 * preferences came from the file, and write_subset() later uses such a mask to choose what to
 * write. The reset order matters: defaults() has to run before init_bools(), since both assign
 * some of the same booleans.
 */
#include "prefs.h"

#include <cstdio>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "parse_lines.h"
#include "util.h"

namespace {

// Readers of one preference element: each reads `name` into `field` and raises `flag`
// (the preference's mask flag) when the element was there.
bool take(XML_PARSER& xp, const char* name, double& field, bool& flag) {
    // The flag goes up only after a successful read, so a tag of another name leaves the mask
    // alone and callers can chain many of these calls with ||.
    if (!xp.parse_double(name, field)) {
        return false;
    }
    flag = true;
    return true;
}

// Overload resolution follows the type of the field: max_cpus, an int, comes here, while the hours
// and percentages go through the double version. Changing a field's type in the record therefore
// also changes how its element is read.
bool take(XML_PARSER& xp, const char* name, int& field, bool& flag) {
    if (!xp.parse_int(name, field)) {
        return false;
    }
    flag = true;
    return true;
}

bool take(XML_PARSER& xp, const char* name, bool& field, bool& flag) {
    if (!xp.parse_bool(name, field)) {
        return false;
    }
    flag = true;
    return true;
}

// Negative input is raised to 0 instead of being refused, and the flag stays set: -5 in the file
// is stored as 0 and still counts as a preference the file gave.
bool take_non_negative(XML_PARSER& xp, const char* name, double& field, bool& flag) {
    if (!take(xp, name, field, flag)) {
        return false;
    }
    if (field < 0) {
        field = 0;
    }
    return true;
}

// A percentage element stored as a fraction; 0 in the file means no limit (100 %).
bool take_fraction(XML_PARSER& xp, const char* name, double& field, bool& flag,
                   bool zero_means_all) {
    // Read into a local first, so the record never holds the raw percentage: 75 in the file goes
    // into the field as 0.75.
    double pct;
    if (!xp.parse_double(name, pct)) {
        return false;
    }
    // Must come before the division: with zero_means_all, 0 becomes 100 and is stored as 1.0.
    // Without it (vm_max_used_pct) a 0 stays 0.0, a limit of nothing.
    if (zero_means_all && pct == 0) {
        pct = 100;
    }
    field = pct / 100;
    flag = true;
    return true;
}

// Reads one element inside <global_preferences>. 0, or the error of a bad <day_prefs>.
int parse_preference(GLOBAL_PREFS& p, XML_PARSER& xp, GLOBAL_PREFS_MASK& m) {
    // Each reader below compares its name with the tag the parser has just delivered, and the
    // first match ends the call. Whatever falls through all of them is treated as unknown at the
    // bottom, so a new preference has to be added above that point.
    if (xp.parse_str("source_project", p.source_project, sizeof p.source_project)) return 0;
    if (xp.parse_str("source_scheduler", p.source_scheduler, sizeof p.source_scheduler)) return 0;
    if (xp.parse_double("mod_time", p.mod_time)) {
        // A clock set wrong where the preferences were edited must not pin them as newer
        // than any later change.
        double t = dtime();
        if (p.mod_time > t) {
            p.mod_time = t;
        }
        return 0;
    }
    // parse_day() consumes everything up to the closing day_prefs tag. This keeps the start_hour
    // and end_hour elements inside it away from the readers below, which use the same names for
    // the base hours.
    if (!strcmp(xp.parsed_tag, "day_prefs")) {
        return p.parse_day(xp);
    }
    if (xp.parse_bool("network_wifi_only", p.network_wifi_only)) return 0;
    if (xp.parse_bool("host_specific", p.host_specific)) return 0;

    // Taken as they stand.
    if (take(xp, "run_on_batteries", p.run_on_batteries, m.run_on_batteries) ||
        take(xp, "battery_charge_min_pct", p.battery_charge_min_pct, m.battery_charge_min_pct) ||
        take(xp, "battery_max_temperature", p.battery_max_temperature, m.battery_max_temperature) ||
        take(xp, "run_if_user_active", p.run_if_user_active, m.run_if_user_active) ||
        take(xp, "run_gpu_if_user_active", p.run_gpu_if_user_active, m.run_gpu_if_user_active) ||
        take(xp, "idle_time_to_run", p.idle_time_to_run, m.idle_time_to_run) ||
        take(xp, "suspend_if_no_recent_input", p.suspend_if_no_recent_input,
             m.suspend_if_no_recent_input) ||
        take(xp, "suspend_cpu_usage", p.suspend_cpu_usage, m.suspend_cpu_usage) ||
        take(xp, "start_hour", p.cpu_times.start_hour, m.start_hour) ||
        take(xp, "end_hour", p.cpu_times.end_hour, m.end_hour) ||
        take(xp, "net_start_hour", p.net_times.start_hour, m.net_start_hour) ||
        take(xp, "net_end_hour", p.net_times.end_hour, m.net_end_hour) ||
        take(xp, "leave_apps_in_memory", p.leave_apps_in_memory, m.leave_apps_in_memory) ||
        take(xp, "confirm_before_connecting", p.confirm_before_connecting,
             m.confirm_before_connecting) ||
        take(xp, "hangup_if_dialed", p.hangup_if_dialed, m.hangup_if_dialed) ||
        take(xp, "dont_verify_images", p.dont_verify_images, m.dont_verify_images) ||
        take(xp, "disk_max_used_gb", p.disk_max_used_gb, m.disk_max_used_gb) ||
        take(xp, "disk_max_used_pct", p.disk_max_used_pct, m.disk_max_used_pct) ||
        take(xp, "disk_min_free_gb", p.disk_min_free_gb, m.disk_min_free_gb)) {
        return 0;
    }
    // For these, anything below zero is stored as 0; there is no upper bound.
    if (take_non_negative(xp, "work_buf_min_days", p.work_buf_min_days, m.work_buf_min_days) ||
        take_non_negative(xp, "work_buf_additional_days", p.work_buf_additional_days,
                          m.work_buf_additional_days) ||
        take_non_negative(xp, "disk_interval", p.disk_interval, m.disk_interval) ||
        take_non_negative(xp, "max_bytes_sec_up", p.max_bytes_sec_up, m.max_bytes_sec_up) ||
        take_non_negative(xp, "max_bytes_sec_down", p.max_bytes_sec_down, m.max_bytes_sec_down)) {
        return 0;
    }
    // Ends up within 0 to 100: the helper lifts negatives to 0 and the test below cuts the top, so
    // 150 is stored as 100.
    if (take_non_negative(xp, "max_ncpus_pct", p.max_ncpus_pct, m.max_ncpus_pct)) {
        if (p.max_ncpus_pct > 100) {
            p.max_ncpus_pct = 100;
        }
        return 0;
    }
    // max_cpus is an int and so cannot go through take_non_negative(), which takes a double; the
    // same lower bound is applied by hand.
    if (take(xp, "max_cpus", p.max_cpus, m.max_cpus)) {
        if (p.max_cpus < 0) {
            p.max_cpus = 0;
        }
        return 0;
    }
    if (take(xp, "cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes,
             m.cpu_scheduling_period_minutes)) {
        // Zero, negative and vanishingly small periods fall back to 60 minutes, the same value
        // defaults() uses. The flag remains raised although the stored number is not the one in
        // the file.
        if (p.cpu_scheduling_period_minutes < 0.0001) {
            p.cpu_scheduling_period_minutes = 60;
        }
        return 0;
    }
    // The record keeps these as fractions. The two memory limits read 0 as "no limit", the vm
    // limit does not. write() and write_subset() multiply by 100 again, so a new fraction needs
    // the conversion in all three places.
    if (take_fraction(xp, "vm_max_used_pct", p.vm_max_used_pct, m.vm_max_used_pct, false) ||
        take_fraction(xp, "ram_max_used_busy_pct", p.ram_max_used_busy_pct, m.ram_max_used_busy_pct,
                      true) ||
        take_fraction(xp, "ram_max_used_idle_pct", p.ram_max_used_idle_pct, m.ram_max_used_idle_pct,
                      true)) {
        return 0;
    }

    // Out-of-range values of these leave the preference (and its flag) as it was.
    double d;
    // The readers below fill locals, and the record changes only after the range check. A rejected
    // value still returns 0, because the element was recognised and must not be reported as
    // unexpected. For example, a cpu_usage_limit of 0 or 120 is dropped, while a
    // daily_xfer_limit_mb of 0 is accepted.
    int i;
    if (xp.parse_double("cpu_usage_limit", d)) {
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            m.cpu_usage_limit = true;
        }
        return 0;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            m.daily_xfer_limit_mb = true;
        }
        return 0;
    }
    if (xp.parse_int("daily_xfer_period_days", i)) {
        if (i >= 0) {
            p.daily_xfer_period_days = i;
            m.daily_xfer_period_days = true;
        }
        return 0;
    }
    // An unknown element does not fail the read; the return value stays 0 and parse_override()
    // goes on with the next tag.
    xp.skip_unexpected(xp.parsed_tag, false, "GLOBAL_PREFS::parse_override");
    return 0;
}

// Preference lines are indented by three blanks, day windows by six.
constexpr int indent = 3;

// Hours are printed with two decimals, so a written window is exact only to a hundredth of an hour
// (36 seconds): 23.983 comes out as 23.98.
void window_lines(MIOFILE& f, const char* start_name, const char* end_name, const TIME_SPAN& span) {
    f.printf("      <%s>%.02f</%s>\n      <%s>%.02f</%s>\n", start_name, span.start_hour,
             start_name, end_name, span.end_hour, end_name);
}

// Every flag, in the order of the record.
constexpr bool GLOBAL_PREFS_MASK::*all_flags[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};
// Works because the mask consists of bool members only, so its size equals their number times
// sizeof(bool). Adding a flag without listing it stops the build. Only the totals are compared, so
// the list must also be kept free of duplicates.
static_assert(sizeof all_flags / sizeof all_flags[0] * sizeof(bool) == sizeof(GLOBAL_PREFS_MASK),
              "all_flags must list every flag of GLOBAL_PREFS_MASK");

}  // namespace

// Assigns a fresh mask, whose member initialisers are all false, so a new flag is covered without
// a change here.
void GLOBAL_PREFS_MASK::clear() {
    *this = GLOBAL_PREFS_MASK();
}

// Walks the member pointers in all_flags, so flags added to that table are set as well. The
// exception has to follow the loop, which would otherwise switch it on again.
void GLOBAL_PREFS_MASK::set_all() {
    for (bool GLOBAL_PREFS_MASK::*flag : all_flags) {
        this->*flag = true;
    }
    // Never offered as an ordinary setting, so "all" leaves it to the client.
    suspend_cpu_usage = false;
}

// Considers every flag in the table, including suspend_cpu_usage, which set_all() leaves off.
// write_subset() relies on this to decide whether to write anything.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (bool GLOBAL_PREFS_MASK::*flag : all_flags) {
        if (this->*flag) {
            return true;
        }
    }
    return false;
}

// A hand-kept selection, not derived from all_flags: a preference added to the simple view has to
// be added here too.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour ||
           net_start_hour || run_if_user_active || run_on_batteries || start_hour;
}

void GLOBAL_PREFS::defaults() {
    mod_time = 0;
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_pct = 0.5;
    ram_max_used_idle_pct = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_pct = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    override_file_present = false;
}

// Starts from defaults() so that only the limits which differ need listing; the call must stay
// first or it would wipe them. The byte rates are 102400, which is 100 times 1024 bytes per
// second.
void GLOBAL_PREFS::enabled_defaults() {
    defaults();
    disk_max_used_gb = 100;
    disk_min_free_gb = 1;
    daily_xfer_limit_mb = 10000;
    daily_xfer_period_days = 30;
    max_bytes_sec_down = 102400;
    max_bytes_sec_up = 102400;
    // 23:59, the last minute of the day.
    cpu_times.start_hour = net_times.start_hour = 0;
    // 23.983 hours is 23 hours and just under 59 minutes (0.983 times 60 is 58.98).
    cpu_times.end_hour = net_times.end_hour = 23.983;
    cpu_times.present = net_times.present = true;
}

// The constructor runs this, so a new record has defined values before any file is read. The
// source strings are emptied by writing a terminator at the front; the bytes behind it are not
// cleared.
void GLOBAL_PREFS::init() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Overrides some of what defaults() chose, and so has to run after it. For example, defaults()
// sets run_if_user_active to true; after this call a file without that element leaves it false.
void GLOBAL_PREFS::init_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    init();
    // Has to be last: init() calls defaults() again, which would turn confirm_before_connecting
    // and run_if_user_active back on.
    init_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// A loop with two states. Outside any venue, and inside the host's own, elements go to
// parse_preference(); inside another venue everything is dropped up to its end tag. Values are
// stored as they are read, with no rollback, so after an error the record may hold part of the
// file.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    // The name is compared with strcmp() further down, which must not be given a null pointer.
    if (!host_venue) {
        host_venue = "";
    }
    found_venue = false;
    // Flags left from an earlier use of the caller's mask would otherwise pass for preferences of
    // this file.
    mask.clear();
    bool in_host_venue = false;
    bool in_other_venue = false;
    char attrs[256];
    while (!xp.get_tag(attrs, sizeof attrs)) {
        if (!xp.is_tag) {
            continue;
        }
        const char* tag = xp.parsed_tag;
        // Tested before everything else, so no element of a foreign section can reach the record.
        // If its end tag never comes, the loop runs to the end of the input and the call returns
        // ERR_XML_PARSE.
        if (in_other_venue) {
            if (!strcmp(tag, "/venue")) {
                in_other_venue = false;
            }
            continue;
        }
        if (!strcmp(tag, "/venue")) {
            // The host's own section is all that counts for this host.
            if (in_host_venue) {
                // Stops without reading on to the end tag of the whole element, so the parser is
                // left just behind the venue section.
                return 0;
            }
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            continue;
        }
        if (!strcmp(tag, "/global_preferences")) {
            // An empty window is no restriction: do not report it as one.
            if (cpu_times.start_hour == cpu_times.end_hour) {
                mask.start_hour = mask.end_hour = false;
            }
            if (net_times.start_hour == net_times.end_hour) {
                mask.net_start_hour = mask.net_end_hour = false;
            }
            return 0;
        }
        // Reached only by tags other than the closing one, which was handled above. The name comes
        // from the attribute text that get_tag() stored in attrs, not from the tag itself.
        if (strstr(tag, "venue")) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof name);
            if (!strcmp(name, host_venue)) {
                // Drops the general settings read so far, so that the section stands alone, and
                // clears the mask to match. defaults() is used here and not init(), which keeps a
                // source_project, source_scheduler or host_specific read before the section.
                defaults();
                init_bools();
                mask.clear();
                found_venue = true;
                in_host_venue = true;
            } else {
                in_other_venue = true;
            }
            continue;
        }
        int retval = parse_preference(*this, xp, mask);
        // Only a bad day_prefs element gets here; it ends the whole read, not just that day.
        if (retval) {
            return retval;
        }
    }
    // The input ended before a closing tag that would have finished the read.
    return ERR_XML_PARSE;
}

// Collects the values in locals and stores them only at the closing tag, because day_of_week may
// come after the hours. An element that is cut short or names a bad weekday therefore leaves the
// weekday windows untouched.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // An impossible weekday to start with, so an element without day_of_week fails the range check
    // below instead of counting as day 0.
    int day_of_week = -1;
    bool has_cpu = false;
    bool has_net = false;
    double start_hour = 0;
    double end_hour = 0;
    double net_start_hour = 0;
    double net_end_hour = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            continue;
        }
        if (!strcmp(xp.parsed_tag, "/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) {
                return ERR_XML_PARSE;
            }
            // A window that starts and ends at the same hour is empty and is not stored, so 9 to 9
            // sets nothing for that day.
            if (has_cpu && start_hour != end_hour) {
                cpu_times.week.set(day_of_week, start_hour, end_hour);
            }
            if (has_net && net_start_hour != net_end_hour) {
                net_times.week.set(day_of_week, net_start_hour, net_end_hour);
            }
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        // One of the two hours is enough; the other keeps its initial 0. An end_hour of 17 alone
        // gives a window from 0 to 17.
        if (xp.parse_double("start_hour", start_hour) || xp.parse_double("end_hour", end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start_hour) ||
            xp.parse_double("net_end_hour", net_end_hour)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(xp.parsed_tag, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_file(const char* filename, const char* host_venue, bool& found_venue) {
    FILE* f = nuvix_fopen(filename, "r");
    // On this path neither the record nor found_venue has been touched, so the caller must not
    // rely on found_venue after ERR_FOPEN.
    if (!f) {
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Needed only because parse() asks for one; the flags are dropped on return. Callers who want
    // to know what the file set must use parse() themselves.
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    // The file is closed whether or not parsing succeeded, and the result is passed on afterwards.
    fclose(f);
    return retval;
}

// Writes values without consulting any mask, so defaults appear next to settings that came from a
// file.
void GLOBAL_PREFS::write(MIOFILE& f) const {
    f.printf("<global_preferences>\n");
    write_element(f, indent, "source_project", source_project);
    write_element(f, indent, "mod_time", mod_time);
    write_element(f, indent, "battery_charge_min_pct", battery_charge_min_pct);
    write_element(f, indent, "battery_max_temperature", battery_max_temperature);
    write_element(f, indent, "run_on_batteries", run_on_batteries);
    write_element(f, indent, "run_if_user_active", run_if_user_active);
    write_element(f, indent, "run_gpu_if_user_active", run_gpu_if_user_active);
    write_element(f, indent, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    write_element(f, indent, "suspend_cpu_usage", suspend_cpu_usage);
    write_element(f, indent, "start_hour", cpu_times.start_hour);
    write_element(f, indent, "end_hour", cpu_times.end_hour);
    write_element(f, indent, "net_start_hour", net_times.start_hour);
    write_element(f, indent, "net_end_hour", net_times.end_hour);
    write_element(f, indent, "leave_apps_in_memory", leave_apps_in_memory);
    write_element(f, indent, "confirm_before_connecting", confirm_before_connecting);
    write_element(f, indent, "hangup_if_dialed", hangup_if_dialed);
    write_element(f, indent, "dont_verify_images", dont_verify_images);
    write_element(f, indent, "work_buf_min_days", work_buf_min_days);
    write_element(f, indent, "work_buf_additional_days", work_buf_additional_days);
    write_element(f, indent, "max_ncpus_pct", max_ncpus_pct);
    write_element(f, indent, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    write_element(f, indent, "disk_interval", disk_interval);
    write_element(f, indent, "disk_max_used_gb", disk_max_used_gb);
    write_element(f, indent, "disk_max_used_pct", disk_max_used_pct);
    write_element(f, indent, "disk_min_free_gb", disk_min_free_gb);
    // Back from fraction to percentage, the reverse of take_fraction(): 0.75 is written as 75.
    // Without the factor, reading the output again would give 0.0075.
    write_element(f, indent, "vm_max_used_pct", vm_max_used_pct * 100);
    write_element(f, indent, "ram_max_used_busy_pct", ram_max_used_busy_pct * 100);
    write_element(f, indent, "ram_max_used_idle_pct", ram_max_used_idle_pct * 100);
    write_element(f, indent, "idle_time_to_run", idle_time_to_run);
    write_element(f, indent, "max_bytes_sec_up", max_bytes_sec_up);
    write_element(f, indent, "max_bytes_sec_down", max_bytes_sec_down);
    write_element(f, indent, "cpu_usage_limit", cpu_usage_limit);
    write_element(f, indent, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    write_element(f, indent, "daily_xfer_period_days", daily_xfer_period_days);
    write_element(f, indent, "override_file_present", override_file_present);
    write_element(f, indent, "network_wifi_only", network_wifi_only);
    // Zero, the default, is left out here, whereas write_subset() goes by the flag and writes a 0
    // that was set.
    if (max_cpus) {
        write_element(f, indent, "max_cpus", max_cpus);
    }
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
}

// The index into the week is also the number written as day_of_week, in the same 0 to 6 range that
// parse_day() accepts. A day is skipped only when it has neither kind of window.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& f) const {
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_times.week.days[day];
        const TIME_SPAN& net = net_times.week.days[day];
        if (!cpu.present && !net.present) {
            continue;
        }
        f.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.present) {
            window_lines(f, "start_hour", "end_hour", cpu);
        }
        if (net.present) {
            window_lines(f, "net_start_hour", "net_end_hour", net);
        }
        f.printf("   </day_prefs>\n");
    }
}

void GLOBAL_PREFS::write_subset(MIOFILE& f, const GLOBAL_PREFS_MASK& mask) const {
    // Returns before the start tag, so an empty mask produces no output at all instead of an empty
    // element.
    if (!mask.are_prefs_set()) {
        return;
    }
    const GLOBAL_PREFS_MASK& m = mask;
    f.printf("<global_preferences>\n");
    if (m.battery_charge_min_pct)
        write_element(f, indent, "battery_charge_min_pct", battery_charge_min_pct);
    if (m.battery_max_temperature)
        write_element(f, indent, "battery_max_temperature", battery_max_temperature);
    if (m.confirm_before_connecting)
        write_element(f, indent, "confirm_before_connecting", confirm_before_connecting);
    if (m.cpu_scheduling_period_minutes)
        write_element(f, indent, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    if (m.cpu_usage_limit) write_element(f, indent, "cpu_usage_limit", cpu_usage_limit);
    if (m.daily_xfer_limit_mb) write_element(f, indent, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    if (m.daily_xfer_period_days)
        write_element(f, indent, "daily_xfer_period_days", daily_xfer_period_days);
    if (m.disk_interval) write_element(f, indent, "disk_interval", disk_interval);
    if (m.disk_max_used_gb) write_element(f, indent, "disk_max_used_gb", disk_max_used_gb);
    if (m.disk_max_used_pct) write_element(f, indent, "disk_max_used_pct", disk_max_used_pct);
    if (m.disk_min_free_gb) write_element(f, indent, "disk_min_free_gb", disk_min_free_gb);
    if (m.dont_verify_images) write_element(f, indent, "dont_verify_images", dont_verify_images);
    if (m.end_hour) write_element(f, indent, "end_hour", cpu_times.end_hour);
    if (m.hangup_if_dialed) write_element(f, indent, "hangup_if_dialed", hangup_if_dialed);
    if (m.idle_time_to_run) write_element(f, indent, "idle_time_to_run", idle_time_to_run);
    if (m.leave_apps_in_memory)
        write_element(f, indent, "leave_apps_in_memory", leave_apps_in_memory);
    if (m.max_bytes_sec_down) write_element(f, indent, "max_bytes_sec_down", max_bytes_sec_down);
    if (m.max_bytes_sec_up) write_element(f, indent, "max_bytes_sec_up", max_bytes_sec_up);
    if (m.max_cpus) write_element(f, indent, "max_cpus", max_cpus);
    if (m.max_ncpus_pct) write_element(f, indent, "max_ncpus_pct", max_ncpus_pct);
    if (m.net_end_hour) write_element(f, indent, "net_end_hour", net_times.end_hour);
    if (m.net_start_hour) write_element(f, indent, "net_start_hour", net_times.start_hour);
    if (m.network_wifi_only) write_element(f, indent, "network_wifi_only", network_wifi_only);
    // The fractions need the same factor of 100 as in write(), here and for the two limits below
    // that are also kept as fractions.
    if (m.ram_max_used_busy_pct)
        write_element(f, indent, "ram_max_used_busy_pct", ram_max_used_busy_pct * 100);
    if (m.ram_max_used_idle_pct)
        write_element(f, indent, "ram_max_used_idle_pct", ram_max_used_idle_pct * 100);
    if (m.run_if_user_active) write_element(f, indent, "run_if_user_active", run_if_user_active);
    if (m.run_gpu_if_user_active)
        write_element(f, indent, "run_gpu_if_user_active", run_gpu_if_user_active);
    if (m.run_on_batteries) write_element(f, indent, "run_on_batteries", run_on_batteries);
    if (m.start_hour) write_element(f, indent, "start_hour", cpu_times.start_hour);
    if (m.suspend_cpu_usage) write_element(f, indent, "suspend_cpu_usage", suspend_cpu_usage);
    if (m.suspend_if_no_recent_input)
        write_element(f, indent, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    if (m.vm_max_used_pct) write_element(f, indent, "vm_max_used_pct", vm_max_used_pct * 100);
    if (m.work_buf_additional_days)
        write_element(f, indent, "work_buf_additional_days", work_buf_additional_days);
    if (m.work_buf_min_days) write_element(f, indent, "work_buf_min_days", work_buf_min_days);
    // Weekday windows have no flags of their own, so they go out with every non-empty subset.
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
}
