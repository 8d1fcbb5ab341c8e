// Parses a realistic init-data document of about 10 KB (task fields, host record with
// coprocessors, preferences, proxy) from memory and from a file, the way records read
// themselves: each tag is offered to one field parser after another. Prints microseconds
// per parse.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

namespace {

// Builds the text by appending to one string. Nested records are opened and closed by hand around
// the add calls, so each opening tag needs its closing line further down. Padding elements are
// appended until the size reaches 10000 bytes, and the root's end tag follows.
std::string make_document() {
    std::string d = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<app_init_data>\n";
    // Appends one element on its own line: slot and 3 give an opening tag, the 3 and a closing
    // tag. The value goes in as it is, so callers must write entities such as &amp; themselves,
    // and can also pass nested elements.
    auto add = [&](const char* name, const std::string& value) {
        d += "<" + std::string(name) + ">" + value + "</" + name + ">\n";
    };
    add("major_version", "7");
    add("minor_version", "20");
    add("release", "2");
    add("app_version", "722");
    add("app_name", "kelpmoor_vbox");
    // The value is itself markup. parse_record copies this element whole instead of looking up the
    // tags within it.
    add("project_preferences", "<max_jobs>2</max_jobs><cpus>4</cpus>");
    add("project_dir", "/var/lib/nuvix/projects/example.org_science");
    add("nuvix_dir", "/var/lib/nuvix");
    add("authenticator", "0123456789abcdef0123456789abcdef");
    add("wu_name", "vm_task_12345_0");
    add("result_name", "vm_task_12345_0_r1_0");
    add("user_name", "A volunteer &amp; friends");
    add("team_name", "Team &lt;one&gt;");
    add("user_total_credit", "123456.789");
    add("user_expavg_credit", "234.5");
    add("host_total_credit", "98765.4");
    add("slot", "3");
    add("rsc_fpops_est", "1.2e15");
    add("rsc_fpops_bound", "1.2e17");
    add("rsc_memory_bound", "2147483648.000000");
    add("rsc_disk_bound", "10000000000.000000");
    add("computation_deadline", "1766361600.0");
    add("fraction_done_start", "0.0");
    add("fraction_done_end", "1.0");
    add("checkpoint_period", "600.0");
    d += "<host_info>\n";
    add("timezone", "3600");
    add("domain_name", "volunteer-host");
    add("ip_addr", "192.168.1.20");
    add("host_cpid", "fedcba9876543210fedcba9876543210");
    add("p_ncpus", "8");
    add("p_vendor", "GenuineIntel");
    add("p_model", "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz [Family 6 Model 158 Stepping 13]");
    // A long value, but its 600 characters still fit the 1024-byte text buffer in parse_record.
    add("p_features", std::string(600, 'f'));
    add("p_fpops", "4321987654.321");
    add("p_iops", "12345678901.2");
    add("p_membw", "1000000000.0");
    add("p_calculated", "1766300000.0");
    add("m_nbytes", "17179869184.0");
    add("m_cache", "12582912.0");
    add("m_swap", "8589934592.0");
    add("d_total", "500107862016.0");
    add("d_free", "250053931008.0");
    add("os_name", "Darwin");
    add("os_version", "19.6.0");
    d += "<coprocs>\n";
    // The three blocks differ only in the digit of the name, and one Record describes them all.
    for (int i = 0; i < 3; i++) {
        d += "<coproc_cuda>\n";
        add("count", "1");
        add("name", "Accelerator Model " + std::to_string(i));
        add("available_ram", "8589934592.0");
        add("have_cuda", "1");
        add("cuda_version", "11040");
        add("drvVersion", "47014");
        add("totalGlobalMem", "8589934592.0");
        add("sharedMemPerBlock", "49152");
        add("regsPerBlock", "65536");
        add("warpSize", "32");
        add("memPitch", "2147483647");
        add("maxThreadsPerBlock", "1024");
        add("clockRate", "1710000");
        add("multiProcessorCount", "46");
        d += "</coproc_cuda>\n";
    }
    d += "</coprocs>\n</host_info>\n<global_preferences>\n";
    add("source_project", "http://example.org/science/");
    add("mod_time", "1766300000.0");
    add("run_on_batteries", "0");
    add("run_if_user_active", "1");
    add("run_gpu_if_user_active", "0");
    add("suspend_if_no_recent_input", "0.0");
    add("suspend_cpu_usage", "25.0");
    add("start_hour", "0.0");
    add("end_hour", "0.0");
    add("net_start_hour", "0.0");
    add("net_end_hour", "0.0");
    add("leave_apps_in_memory", "0");
    add("confirm_before_connecting", "1");
    add("hangup_if_dialed", "0");
    add("dont_verify_images", "0");
    add("work_buf_min_days", "0.1");
    add("work_buf_additional_days", "0.5");
    add("max_ncpus_pct", "100.0");
    add("cpu_scheduling_period_minutes", "60.0");
    add("disk_interval", "60.0");
    add("disk_max_used_gb", "100.0");
    add("disk_max_used_pct", "90.0");
    add("disk_min_free_gb", "1.0");
    add("vm_max_used_pct", "75.0");
    add("ram_max_used_busy_pct", "50.0");
    add("ram_max_used_idle_pct", "90.0");
    add("max_bytes_sec_up", "0.0");
    add("max_bytes_sec_down", "0.0");
    add("cpu_usage_limit", "100.0");
    add("daily_xfer_limit_mb", "0.0");
    add("daily_xfer_period_days", "0");
    d += "</global_preferences>\n<proxy_info>\n";
    add("socks_server_name", "");
    add("socks_server_port", "80");
    add("http_server_name", "proxy.example.org");
    add("http_server_port", "8080");
    add("socks5_user_name", "");
    add("socks5_user_passwd", "");
    add("http_user_name", "");
    add("http_user_passwd", "");
    add("no_proxy", "localhost,127.0.0.1");
    // A flag written as an empty element, with no value, unlike the 0 and 1 flags above.
    d += "<use_http_proxy/>\n</proxy_info>\n";
    while (d.size() < 10000) add("comment_pad", "padding to a realistic size &amp; more");
    d += "</app_init_data>\n";
    return d;
}

// A record type as the parse loop sees it: the fields it offers each tag to, in order, and
// the records nested in it.
struct Record {
    const char* name;
    // The lists are tried in this order, numbers, texts, then flags, and each from its front. A
    // tag's place therefore decides how many failed attempts come before its match, and reordering
    // the names changes what is measured.
    std::vector<const char*> numbers, texts, flags;
    // Plain pointers, not owned: they refer to the constants below, which live as long as the
    // program.
    std::vector<const Record*> children;
};

// The records are defined from the innermost outwards, because each parent takes the address of
// its children.
const Record coproc{"coproc_cuda",
                    {"count", "available_ram", "cuda_version", "drvVersion", "totalGlobalMem",
                     "sharedMemPerBlock", "regsPerBlock", "warpSize", "memPitch",
                     "maxThreadsPerBlock", "clockRate", "multiProcessorCount"},
                    {"name"},
                    {"have_cuda"},
                    {}};
// A pure container: it has no fields of its own, and its single child entry serves however many
// coproc_cuda elements occur.
const Record coprocs{"coprocs", {}, {}, {}, {&coproc}};
const Record host_info{"host_info",
                       {"timezone", "p_ncpus", "p_fpops", "p_iops", "p_membw", "p_calculated",
                        "m_nbytes", "m_cache", "m_swap", "d_total", "d_free"},
                       {"domain_name", "ip_addr", "host_cpid", "p_vendor", "p_model",
                        "p_features", "os_name", "os_version"},
                       {},
                       {&coprocs}};
const Record global_prefs{
    "global_preferences",
    {"mod_time", "suspend_if_no_recent_input", "suspend_cpu_usage", "start_hour", "end_hour",
     "net_start_hour", "net_end_hour", "work_buf_min_days", "work_buf_additional_days",
     "max_ncpus_pct", "cpu_scheduling_period_minutes", "disk_interval", "disk_max_used_gb",
     "disk_max_used_pct", "disk_min_free_gb", "vm_max_used_pct", "ram_max_used_busy_pct",
     "ram_max_used_idle_pct", "max_bytes_sec_up", "max_bytes_sec_down", "cpu_usage_limit",
     "daily_xfer_limit_mb", "daily_xfer_period_days"},
    {"source_project"},
    {"run_on_batteries", "run_if_user_active", "run_gpu_if_user_active",
     "leave_apps_in_memory", "confirm_before_connecting", "hangup_if_dialed",
     "dont_verify_images"},
    {}};
const Record proxy_info{"proxy_info",
                        {"socks_server_port", "http_server_port"},
                        {"socks_server_name", "http_server_name", "socks5_user_name",
                         "socks5_user_passwd", "http_user_name", "http_user_passwd",
                         "no_proxy"},
                        {"use_http_proxy"},
                        {}};
// The root record. comment_pad is listed so that the padding is parsed and counted like other
// text; project_preferences is absent because parse_record handles it by name.
const Record app_init_data{
    "app_init_data",
    {"major_version", "minor_version", "release", "app_version", "slot", "user_total_credit",
     "user_expavg_credit", "host_total_credit", "rsc_fpops_est", "rsc_fpops_bound",
     "rsc_memory_bound", "rsc_disk_bound", "computation_deadline", "fraction_done_start",
     "fraction_done_end", "checkpoint_period"},
    {"app_name", "project_dir", "nuvix_dir", "authenticator", "wu_name", "result_name",
     "user_name", "team_name", "comment_pad"},
    {},
    {&host_info, &global_prefs, &proxy_info}};

// Reads one record up to its end tag; returns the number of fields read, or -1.
int parse_record(XML_PARSER& xp, const Record& rec) {
    std::string end_tag = std::string("/") + rec.name;
    int fields = 0;
    // The buffers are overwritten by each field and their contents are never used: only the work
    // of parsing and the field count matter here.
    char text[1024];
    std::string prefs;
    double x;
    bool b;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // Only this record's own end tag ends the loop. The end tag of a nested record is consumed
        // by the recursive call that reads it.
        if (!strcmp(xp.parsed_tag, end_tag.c_str())) return fields;
        if (!strcmp(xp.parsed_tag, "project_preferences")) {
            if (xp.copy_element(prefs) == 0) fields++;
            continue;
        }
        bool done = false;
        // Children are compared before the fields. A match hands the parser to a nested call,
        // which reads on to the child's end tag, so this loop resumes just after it.
        for (const Record* child : rec.children) {
            if (strcmp(xp.parsed_tag, child->name)) continue;
            int n = parse_record(xp, *child);
            // A child that ran out of input makes the whole parse fail; the -1 must not be added
            // to the count.
            if (n < 0) return -1;
            fields += n;
            // Setting done makes the code below count the record itself as well. A coproc_cuda
            // whose 14 fields are all read returns 14 and adds 15 here, so three of them make
            // coprocs return 45.
            done = true;
            break;
        }
        for (const char* n : rec.numbers) {
            // done is tested first, so once something has matched, this loop and the two after it
            // stop at their first step and offer the tag to no further parser.
            if (done || (done = xp.parse_double(n, x))) break;
        }
        for (const char* n : rec.texts) {
            if (done || (done = xp.parse_str(n, text, sizeof text))) break;
        }
        for (const char* n : rec.flags) {
            if (done || (done = xp.parse_bool(n, b))) break;
        }
        if (done) {
            fields++;
        } else {
            // A tag that no list claims is not counted, and the loop goes on with the next one.
            xp.skip_unexpected(xp.parsed_tag, false, rec.name);
        }
    }
    // The input ended before the end tag, so the count so far is discarded.
    return -1;
}

// Builds a new parser for each call, so no parser object is shared between rounds. A document that
// does not start with the expected root gives -1, the same result as a truncated one.
int parse_document(MIOFILE& mf) {
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) return -1;
    return parse_record(xp, app_init_data);
}

// Gives the mean over all rounds, including whatever setup f does itself: 2000 calls in half a
// second come to 250 microseconds each.
template <typename F>
double microseconds_per_call(int rounds, F f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) f();
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
    return d.count() / rounds;
}

}  // namespace

int main() {
    std::string doc = make_document();
    int fields = 0;
    {
        // One untimed parse first. It shows that the document is readable and sets the field count
        // that every timed round is compared with.
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        fields = parse_document(mf);
    }
    if (fields <= 0) {
        fprintf(stderr, "parse_bench: the document did not parse\n");
        return 1;
    }
    const int rounds = 2000;
    // Each round sets up its own MIOFILE, so it starts at the beginning of the document. A
    // differing count is reported on stderr but does not stop the run.
    double mem = microseconds_per_call(rounds, [&] {
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        if (parse_document(mf) != fields) fprintf(stderr, "parse_bench: inconsistent\n");
    });

    // The file from tmpfile is deleted when it is closed, so no cleanup by name is needed.
    FILE* f = tmpfile();
    if (!f) {
        perror("parse_bench: tmpfile");
        return 1;
    }
    fwrite(doc.data(), 1, doc.size(), f);
    double file = microseconds_per_call(rounds, [&] {
        // Each parse leaves the position further on, so every round must go back to the start.
        // Before the first round this also makes the required switch from writing to reading on
        // the same stream.
        rewind(f);
        MIOFILE mf;
        mf.init_file(f);
        if (parse_document(mf) != fields) fprintf(stderr, "parse_bench: inconsistent\n");
    });
    fclose(f);

    printf("init-data document: %zu bytes, %d fields\n", doc.size(), fields);
    printf("parse from memory: %.1f us per parse\n", mem);
    printf("parse from a file: %.1f us per parse\n", file);
    return 0;
}
