/*
 * Turns a guest script into a list of steps, and a guest's place in that list into text and back.
 * The parser checks every line up front and links each loop with its end by index, so that running
 * the steps needs no search. A position refers to steps by index too, so it fits only the script
 * it was taken from. The formatting and parsing of positions must agree on the key names, since
 * saved states are kept in this form.
 */
#include "guest_script.h"

#include <cstdlib>
#include <map>

#include "util.h"

namespace vboxsim {

// Takes 0 and fractions, but not an empty word, a negative number or trailing text such as "5s".
// out is overwritten even when the result is false.
static bool parse_number(const std::string& s, double& out) {
    char* end = nullptr;
    out = strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0' && out >= 0;
}

// The next blank-separated word of line from pos (advanced past it).
static std::string next_word(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
    // At the end of the line this yields an empty word, which is how callers notice a missing
    // argument.
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') pos++;
    return line.substr(start, pos - start);
}

// Keeps inner and trailing blanks and resolves escapes. pos is a copy, so the caller's position
// stays before the text.
static std::string rest_of(const std::string& line, size_t pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
    return unescape(line.substr(pos));
}

// Only a plain name passes, so a step cannot name a file in another directory.
static bool valid_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Stops at the first bad line with its number in problem; steps then holds only what came before
// it and should not be run.
bool parse_guest_script(const std::string& text, std::vector<Step>& steps, std::string& problem) {
    steps.clear();
    std::vector<size_t> open_loops;
    int line_no = 0;
    size_t start = 0;
    // Always returns false, so callers can report and leave in one statement.
    auto fail = [&](const std::string& why) {
        problem = "line " + std::to_string(line_no) + ": " + why;
        return false;
    };
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(start, eol - start);
        start = eol + 1;
        // Blank and comment lines count too, so the numbers in messages agree with the script
        // file.
        line_no++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t pos = 0;
        std::string op = next_word(line, pos);
        if (op.empty() || op[0] == '#') continue;
        Step s;
        s.line = line_no;
        s.op = op;
        // This helper and file below each take the next word and move pos on, so the order of the
        // calls is the order of the arguments; || keeps that order and stops at the first failure.
        auto number = [&](double& out, const char* what) {
            std::string w = next_word(line, pos);
            if (!parse_number(w, out)) return fail(op + " needs " + what);
            return true;
        };
        auto file = [&]() {
            s.file = next_word(line, pos);
            if (!valid_file_name(s.file)) return fail(op + " needs a file name without '/'");
            return true;
        };
        if (op == "log" || op == "vmlog") {
            s.text = rest_of(line, pos);
        } else if (op == "sleep" || op == "burn" || op == "hostpause") {
            if (!number(s.seconds, "seconds")) return false;
        } else if (op == "write" || op == "append") {
            if (!file()) return false;
            s.text = rest_of(line, pos);
        } else if (op == "touch") {
            if (!file()) return false;
        } else if (op == "heartbeat") {
            size_t save = pos;
            if (next_word(line, save) == "off") {
                s.seconds = 0;
            } else {
                if (!file() || !number(s.seconds, "an interval in seconds")) return false;
                if (s.seconds <= 0) return fail("heartbeat interval must be positive");
            }
        } else if (op == "progress") {
            if (!file() || !number(s.seconds, "a duration in seconds")) return false;
            std::string every = next_word(line, pos);
            // The interval is optional and keeps the Step default when left out; an explicit 0 is
            // refused.
            if (!every.empty() && (!parse_number(every, s.every) || s.every <= 0))
                return fail("progress interval must be positive");
        } else if (op == "send" || op == "receive") {
            unsigned long long n = 0;
            if (!parse_uint(next_word(line, pos), n)) return fail(op + " needs a byte count");
            s.count = static_cast<long long>(n);
        } else if (op == "floppy") {
            if (!file()) return false;
            // The default of 60 seconds is set first, and the optional argument overwrites it.
            s.seconds = 60;
            std::string timeout = next_word(line, pos);
            if (!timeout.empty() && !parse_number(timeout, s.seconds)) return fail("floppy timeout must be seconds");
        } else if (op == "crash") {
            s.text = next_word(line, pos);
            if (s.text != "aborted" && s.text != "gurumeditation") return fail("crash needs aborted or gurumeditation");
        } else if (op == "loop") {
            std::string n = next_word(line, pos);
            unsigned long long count = 0;
            // A loop without a count keeps the Step default; an explicit 0 is an error.
            if (!n.empty()) {
                if (!parse_uint(n, count) || count == 0) return fail("loop count must be a positive number");
                s.count = static_cast<long long>(count);
            }
            // steps.size() is the index this loop step will get, since it is pushed at the bottom
            // of this pass.
            open_loops.push_back(steps.size());
        } else if (op == "end") {
            if (open_loops.empty()) return fail("end without loop");
            // Links both ways with the innermost open loop. For loop, log, end at indexes 0, 1, 2,
            // the end's match is 0 and the loop's match becomes 2.
            s.match = open_loops.back();
            steps[open_loops.back()].match = steps.size();
            open_loops.pop_back();
        } else if (op == "poweroff" || op == "oom" || op == "idle") {
        } else {
            return fail("unknown step '" + op + "'");
        }
        // The four text steps are exempt because rest_of leaves pos before their text, which would
        // look like an extra argument here.
        if (!next_word(line, pos).empty() && op != "log" && op != "vmlog" && op != "write" && op != "append")
            return fail("too many arguments");
        steps.push_back(s);
    }
    // Names the innermost loop left open; line_no is set back to its line so that the message
    // points there and not at the end of the script.
    if (!open_loops.empty()) {
        line_no = steps[open_loops.back()].line;
        return fail("loop without end");
    }
    return true;
}

std::string format_position(const GuestPosition& p) {
    std::map<std::string, std::string> kv;
    char buf[64];
    auto num = [&](double v) {
        // Six decimals keep microseconds: 0.5 becomes "0.500000".
        snprintf(buf, sizeof buf, "%.6f", v);
        return std::string(buf);
    };
    kv["pc"] = std::to_string(p.pc);
    kv["clock"] = num(p.clock);
    kv["step_elapsed"] = num(p.step_elapsed);
    std::string loops;
    // Each entry is written as index:count with a comma after it, so (0,3) and (4,1) give
    // "0:3,4:1,".
    for (const auto& [pc, left] : p.loops) loops += std::to_string(pc) + ":" + std::to_string(left) + ",";
    kv["loops"] = loops;
    kv["heartbeat_file"] = p.heartbeat_file;
    kv["heartbeat_interval"] = num(p.heartbeat_interval);
    kv["heartbeat_since"] = num(p.heartbeat_since);
    kv["tx_bytes"] = std::to_string(p.tx_bytes);
    kv["rx_bytes"] = std::to_string(p.rx_bytes);
    kv["request"] = std::to_string(p.request);
    return format_kv(kv);
}

// The reverse of format_position. A missing key reads as an empty string and so becomes 0, or an
// empty name, instead of an error.
GuestPosition parse_position(const std::string& text) {
    auto kv = parse_kv(text);
    GuestPosition p;
    p.pc = strtoull(kv["pc"].c_str(), nullptr, 10);
    p.clock = atof(kv["clock"].c_str());
    p.step_elapsed = atof(kv["step_elapsed"].c_str());
    const std::string& loops = kv["loops"];
    size_t pos = 0;
    // The comma after the last entry brings pos to the end of the string, so no empty entry
    // follows. In "4:1" strtoull stops at the colon and gives 4, and atoll starts after it and
    // gives 1; an item without a colon is skipped.
    while (pos < loops.size()) {
        size_t comma = loops.find(',', pos);
        if (comma == std::string::npos) comma = loops.size();
        std::string item = loops.substr(pos, comma - pos);
        size_t colon = item.find(':');
        if (colon != std::string::npos)
            p.loops.emplace_back(strtoull(item.c_str(), nullptr, 10), atoll(item.c_str() + colon + 1));
        pos = comma + 1;
    }
    p.heartbeat_file = kv["heartbeat_file"];
    p.heartbeat_interval = atof(kv["heartbeat_interval"].c_str());
    p.heartbeat_since = atof(kv["heartbeat_since"].c_str());
    p.tx_bytes = atoll(kv["tx_bytes"].c_str());
    p.rx_bytes = atoll(kv["rx_bytes"].c_str());
    p.request = atoll(kv["request"].c_str());
    return p;
}

}  // namespace vboxsim
