#include "app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "parse_lines.h"
#include "str_util.h"
#include "util.h"

namespace {

// Must match the beginning of the stored text to the byte, newline included, because
// write_project_preferences compares and skips by its length.
constexpr char preferences_start[] = "<project_preferences>\n";

// Null stays null, meaning no text. Otherwise the result is a new block from strdup, which the
// receiving record must release with free, not delete.
char* duplicate(const char* text) {
    return text ? strdup(text) : nullptr;
}

// Both arrays must have the same size N, so a mismatch between two fields fails to compile.
// strnlen stops at N, which keeps a source without a terminator from being read past its end.
template <size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) {
    copy_truncated(dst, N, src, strnlen(src, N));
}

// The preferences text as it stood in the file it was read from. The reader stores the
// start tag on a line of its own and then the rest of the start tag's line, so that newline
// is left out here: a record read, written and read again keeps the same text.
void write_project_preferences(MIOFILE& f, const char* text) {
    // The text must not be empty, since its last character is looked at below; the caller tests
    // for that. sizeof counts the terminating NUL, hence the minus one: the prefix is 22
    // characters long.
    size_t start_len = sizeof preferences_start - 1;
    if (!strncmp(text, preferences_start, start_len)) {
        // A stored "<project_preferences>\n\n<a/>\n" goes out with one newline after the start tag
        // instead of two. The text is passed as an argument, so a percent sign in it is not taken
        // for a conversion.
        f.printf("<project_preferences>%s", text + start_len);
    } else {
        // Text that does not begin with the start tag on its own line goes out as it stands.
        f.printf("%s", text);
    }
    // The reader drops whatever shares a line with the end tag.
    if (text[strlen(text) - 1] != '\n') f.printf("\n");
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() {
    clear();
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) {
    // copy() frees the old project_preferences, so the pointer has to be null before it runs;
    // without this call it would free an indeterminate address.
    clear();
    copy(a);
}

// No clear() here: the record already owns valid state, and copy() releases the old text itself
// and copes with self-assignment.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    copy(a);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    // free accepts null, so a record without preferences needs no test.
    free(project_preferences);
}

// Sets project_preferences to null without freeing it, because the constructors call this while
// the pointer is still indeterminate. On a record in use the caller must free the text first, as
// parse_init_data_file does. A new scalar field needs a line here, in copy(), in parse_scalar and
// in write_init_data_file to survive every path.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    nuvix_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    // The nested records are reset through their own methods, which keeps their defaults in one
    // place.
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // The two device numbers start at -1 while the other numbers start at 0, so a value that was
    // not given differs from index 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test a self-assignment would free project_preferences and then duplicate the
    // freed text.
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    free(project_preferences);
    // A separate block rather than a shared pointer, since each record's destructor frees its own.
    // The old text is released just before, so repeated assignment does not pile up blocks.
    project_preferences = duplicate(a.project_preferences);
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    copy_text(project_dir, a.project_dir);
    copy_text(nuvix_dir, a.nuvix_dir);
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    // Vector assignment replaces the whole list, so no names from before remain.
    app_files = a.app_files;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

namespace {

// A directory path element, taken whole or not at all: a path cut to its field would name
// another directory. One too long leaves the field empty, with a log line.
template <size_t N>
bool parse_whole_path(XML_PARSER& xp, const char* name, char (&field)[N]) {
    std::string path;
    if (!xp.parse_string(name, path)) return false;
    if (path.size() >= N) {
        fprintf(stderr, "%s: %s in init_data.xml is %zu characters long, more than %zu; it is "
                        "not used\n",
                time_to_string(dtime()), name, path.size(), N - 1);
        field[0] = 0;
        return true;
    }
    memcpy(field, path.c_str(), path.size() + 1);
    return true;
}

// The scalar elements, tried in this order. True when the tag was one of them.
bool parse_scalar(XML_PARSER& xp, APP_INIT_DATA& aid) {
    if (xp.parse_int("major_version", aid.major_version)) return true;
    if (xp.parse_int("minor_version", aid.minor_version)) return true;
    if (xp.parse_int("release", aid.release)) return true;
    if (xp.parse_int("app_version", aid.app_version)) return true;
    if (xp.parse_str("app_name", aid.app_name, sizeof aid.app_name)) return true;
    if (xp.parse_str("symstore", aid.symstore, sizeof aid.symstore)) return true;
    if (xp.parse_str("acct_mgr_url", aid.acct_mgr_url, sizeof aid.acct_mgr_url)) return true;
    if (xp.parse_int("userid", aid.userid)) return true;
    if (xp.parse_int("teamid", aid.teamid)) return true;
    if (xp.parse_int("hostid", aid.hostid)) return true;
    if (xp.parse_str("user_name", aid.user_name, sizeof aid.user_name)) {
        xml_unescape(aid.user_name);
        return true;
    }
    if (xp.parse_str("team_name", aid.team_name, sizeof aid.team_name)) {
        xml_unescape(aid.team_name);
        return true;
    }
    if (parse_whole_path(xp, "project_dir", aid.project_dir)) return true;
    if (parse_whole_path(xp, "nuvix_dir", aid.nuvix_dir)) return true;
    if (xp.parse_str("authenticator", aid.authenticator, sizeof aid.authenticator)) return true;
    if (xp.parse_str("wu_name", aid.wu_name, sizeof aid.wu_name)) return true;
    if (xp.parse_str("result_name", aid.result_name, sizeof aid.result_name)) return true;
    if (xp.parse_int("shm_key", aid.shm_key)) return true;
    if (xp.parse_int("slot", aid.slot)) return true;
    if (xp.parse_int("client_pid", aid.client_pid)) return true;
    if (xp.parse_double("user_total_credit", aid.user_total_credit)) return true;
    if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) return true;
    if (xp.parse_double("host_total_credit", aid.host_total_credit)) return true;
    if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) return true;
    if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) return true;
    if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) return true;
    if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) return true;
    if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) return true;
    if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) return true;
    if (xp.parse_double("computation_deadline", aid.computation_deadline)) return true;
    if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) return true;
    if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) return true;
    if (xp.parse_bool("using_sandbox", aid.using_sandbox)) return true;
    if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) return true;
    if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) return true;
    if (xp.parse_str("gpu_type", aid.gpu_type, sizeof aid.gpu_type)) return true;
    if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) return true;
    if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) return true;
    if (xp.parse_double("gpu_usage", aid.gpu_usage)) return true;
    if (xp.parse_double("ncpus", aid.ncpus)) return true;
    if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) return true;
    if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) return true;
    if (xp.parse_bool("vbox_window", aid.vbox_window)) return true;
    return false;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) {
        char stamp[LOG_STAMP_SIZE];
        fprintf(stderr, "%s no start tag in app init data\n", log_stamp(stamp));
        return ERR_XML_PARSE;
    }
    free(aid.project_preferences);
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;

    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            char stamp[LOG_STAMP_SIZE];
            fprintf(stderr, "%s unexpected text in init_data.xml: %s\n", log_stamp(stamp),
                    xp.parsed_tag);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "/app_init_data")) return 0;
        if (!strcmp(xp.parsed_tag, "project_preferences")) {
            // The parser reads the stream byte by byte, so the stream stands just after the
            // start tag and the element can be taken line by line from here.
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            free(aid.project_preferences);  // a repeated element replaces the first
            aid.project_preferences = text;
            continue;
        }
        if (!strcmp(xp.parsed_tag, "global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int retval = aid.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (!strcmp(xp.parsed_tag, "host_info")) {
            aid.host_info.parse(xp, false);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        if (parse_scalar(xp, aid)) continue;
        // app_file elements among them: the list is the writer's, not the reader's.
        xp.skip_unexpected(xp.parsed_tag, false, "parse_init_data_file");
    }
    char stamp[LOG_STAMP_SIZE];
    fprintf(stderr, "%s parse_init_data_file: no end tag\n", log_stamp(stamp));
    return ERR_XML_PARSE;
}

// Writes the elements in a fixed order, though the reader accepts them in any. The result is 0 in
// every case, and f is not closed here.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    // Every text is escaped, also the names and paths the reader takes as they stand: the
    // reader decodes entities in every text, and a workunit or result name from a project
    // must not be able to add elements (a second project_dir) to the file.
    auto text = [&](const char* name, const char* value) {
        write_element(mf, 0, name, value);
    };
    // An omitted element reads back as the empty text that clear() sets, so leaving it out loses
    // nothing.
    auto text_if_set = [&](const char* name, const char* value) {
        if (value[0]) text(name, value);
    };
    // The generic parameter keeps the value's own type, so an int is not turned into a double on
    // the way to write_element.
    auto number = [&](const char* name, auto value) { write_element(mf, 0, name, value); };
    // Writes true as 1 and false as 0.
    auto flag = [&](const char* name, bool value) { number(name, value ? 1 : 0); };

    mf.printf("<app_init_data>\n");
    number("major_version", aid.major_version);
    number("minor_version", aid.minor_version);
    number("release", aid.release);
    number("app_version", aid.app_version);
    number("userid", aid.userid);
    number("teamid", aid.teamid);
    number("hostid", aid.hostid);
    text_if_set("app_name", aid.app_name);
    text_if_set("symstore", aid.symstore);
    text_if_set("acct_mgr_url", aid.acct_mgr_url);
    // Null means no preferences were stored, and the second test keeps empty text away from a
    // helper that looks at the last character. The text is itself markup, so it bypasses the
    // escaping that text() applies.
    if (aid.project_preferences && aid.project_preferences[0]) {
        write_project_preferences(mf, aid.project_preferences);
    }
    text_if_set("team_name", aid.team_name);
    text_if_set("user_name", aid.user_name);
    text_if_set("project_dir", aid.project_dir);
    text_if_set("nuvix_dir", aid.nuvix_dir);
    text_if_set("authenticator", aid.authenticator);
    text_if_set("wu_name", aid.wu_name);
    text_if_set("result_name", aid.result_name);
    number("shm_key", aid.shm_key);
    number("slot", aid.slot);
    number("client_pid", aid.client_pid);
    number("wu_cpu_time", aid.wu_cpu_time);
    number("starting_elapsed_time", aid.starting_elapsed_time);
    flag("using_sandbox", aid.using_sandbox);
    flag("vm_extensions_disabled", aid.vm_extensions_disabled);
    number("user_total_credit", aid.user_total_credit);
    number("user_expavg_credit", aid.user_expavg_credit);
    number("host_total_credit", aid.host_total_credit);
    number("host_expavg_credit", aid.host_expavg_credit);
    number("resource_share_fraction", aid.resource_share_fraction);
    number("checkpoint_period", aid.checkpoint_period);
    // Written even when 0, so a record with both ends at 0 reads back as 0 and 0 and not as the
    // reader's default of 0 to 1.
    number("fraction_done_start", aid.fraction_done_start);
    number("fraction_done_end", aid.fraction_done_end);
    // Unlike the texts above, this one is written even when it is empty.
    text("gpu_type", aid.gpu_type);
    number("gpu_device_num", aid.gpu_device_num);
    number("gpu_opencl_dev_index", aid.gpu_opencl_dev_index);
    number("gpu_usage", aid.gpu_usage);
    number("ncpus", aid.ncpus);
    number("rsc_fpops_est", aid.rsc_fpops_est);
    number("rsc_fpops_bound", aid.rsc_fpops_bound);
    number("rsc_memory_bound", aid.rsc_memory_bound);
    number("rsc_disk_bound", aid.rsc_disk_bound);
    number("computation_deadline", aid.computation_deadline);
    flag("vbox_window", aid.vbox_window);
    // The nested records write themselves to the same stream, inside the root element.
    aid.host_info.write(mf, true, true);
    aid.proxy_info.write(mf);
    aid.global_preferences.write(mf);
    // One element for each name, in list order. Reading the file back does not rebuild this list.
    for (const std::string& name : aid.app_files) {
        text("app_file", name.c_str());
    }
    mf.printf("</app_init_data>\n");
    return 0;
}
