// The script reader. Names that become files in the slot are checked here, so a script
// cannot make clientsim write outside the slot directory.
#include "script.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "error_numbers.h"
#include "str_util.h"

namespace {

struct ACTION_WORD {
    const char* word;
    SCRIPT_ACTION action;
};

// Used in both directions: parse_script looks up the word, script_action_name the action. A new
// action needs a row here, or no script can name it and reports show "?". It also needs a case in
// parse_arguments if it takes arguments, and one in carry_out.
constexpr ACTION_WORD ACTION_WORDS[] = {
    {"suspend", SCRIPT_ACTION::suspend},
    {"resume", SCRIPT_ACTION::resume},
    {"quit", SCRIPT_ACTION::quit},
    {"abort", SCRIPT_ACTION::abort},
    {"reread", SCRIPT_ACTION::reread},
    {"network_available", SCRIPT_ACTION::network_available},
    {"suspend_network", SCRIPT_ACTION::suspend_network},
    {"heartbeats", SCRIPT_ACTION::heartbeats},
    {"wss", SCRIPT_ACTION::wss},
    {"max_wss", SCRIPT_ACTION::max_wss},
    {"trickle_down", SCRIPT_ACTION::trickle_down},
    {"upload_status", SCRIPT_ACTION::upload_status},
    {"upload_status_line", SCRIPT_ACTION::upload_status_line},
    {"kill", SCRIPT_ACTION::kill},
    {"die", SCRIPT_ACTION::die},
};

struct SIGNAL_NAME {
    const char* name;
    int number;
};

// Names are stored without "SIG", which signal_by_name strips first. The numbers come from the
// system header because some, such as SIGUSR1, differ between platforms.
constexpr SIGNAL_NAME SIGNAL_NAMES[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"BUS", SIGBUS},
};

// The whole word must be a number: "2.5" passes, "2.5s" fails because `end` stops at the "s".
// errno is cleared first since strtod sets it on a range error but never resets it. `v` may be
// changed even when the result is false.
bool to_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return errno == 0 && *end == 0;
}

// Base 0 lets the prefix decide: "16" and "0x10" both give 16, but "010" gives 8. `v` is left
// alone on failure.
bool to_int(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long n = strtol(s.c_str(), &end, 0);
    // long can be wider than int, so the range is checked before the cast.
    if (errno || *end || n < INT32_MIN || n > INT32_MAX) return false;
    v = static_cast<int>(n);
    return true;
}

bool to_flag(const std::string& s, bool& v) {
    if (s == "on") v = true;
    else if (s == "off") v = false;
    else return false;
    return true;
}

// A name that becomes one file directly in the slot.
bool is_slot_file_name(const std::string& name) {
    // The limit of 200 leaves room for the prefixes added later: a name of 199 characters grows to
    // 212 with "trickle_down_", still below the usual limit of 255. "." and ".." pass the slash
    // test but name directories, so they are refused separately.
    return !name.empty() && name.size() < 200 && is_valid_filename(name.c_str()) &&
           name.find('/') == std::string::npos && name != "." && name != "..";
}

// "2.5" or "r2+1.5".
bool parse_when(const std::string& word, SCRIPT_EVENT& ev) {
    // For "r2+1.5" the plus is at index 2, so "2" becomes the run and "1.5" the offset. "r+5"
    // fails on its empty run number, and "r0+5" because runs count from 1. A plain number leaves
    // ev.run at 0, counting from the session's start.
    if (word.size() > 1 && word[0] == 'r') {
        const size_t plus = word.find('+');
        if (plus == std::string::npos) return false;
        if (!to_int(word.substr(1, plus - 1), ev.run) || ev.run < 1) return false;
        if (!to_double(word.substr(plus + 1), ev.offset)) return false;
    } else if (!to_double(word, ev.offset)) {
        return false;
    }
    // Written as >= so that "nan", which strtod accepts, is refused along with negative offsets.
    return ev.offset >= 0;
}

bool is_reread_key(const std::string& key) {
    for (const char* k : REREAD_KEYS) {
        if (key == k) return true;
    }
    return false;
}

// The arguments of the action; a message for a fault, empty when they are right.
std::string parse_arguments(SCRIPT_EVENT& ev, std::istringstream& in) {
    std::vector<std::string> args;
    std::string word;
    switch (ev.action) {
    case SCRIPT_ACTION::suspend_network:
    case SCRIPT_ACTION::heartbeats:
        if (!(in >> word) || !to_flag(word, ev.flag)) return "expects on or off";
        break;
    case SCRIPT_ACTION::wss:
    case SCRIPT_ACTION::max_wss:
        if (!(in >> word) || !to_double(word, ev.number) || ev.number < 0) {
            return "expects a number of bytes";
        }
        break;
    case SCRIPT_ACTION::kill:
        // The assignment inside the condition is intended: signal_by_name returns 0 for an unknown
        // signal, which makes the test fail.
        if (!(in >> word) || !(ev.number = signal_by_name(word))) return "expects a signal";
        break;
    case SCRIPT_ACTION::trickle_down: {
        if (!(in >> ev.name) || !is_slot_file_name(ev.name)) return "expects a file name";
        // "note" becomes "trickle_down_note", while "trickle_down_7" is kept as written.
        if (ev.name.find("trickle_down") == std::string::npos) {
            ev.name = "trickle_down_" + ev.name;
        }
        // The rest of the line is the body, spaces included, so the check for extra arguments
        // below finds nothing left. Without text the body stays empty.
        std::getline(in, ev.body);
        strip_whitespace(ev.body);
        break;
    }
    case SCRIPT_ACTION::upload_status: {
        // Read as an int first, so "1.5" is refused; a double then holds the value exactly.
        int status = 0;
        if (!(in >> ev.name) || !is_slot_file_name(ev.name)) return "expects a logical name";
        if (!(in >> word) || !to_int(word, status)) return "expects a status number";
        ev.number = status;
        break;
    }
    case SCRIPT_ACTION::upload_status_line:
        if (!(in >> ev.name) || !is_slot_file_name(ev.name)) return "expects a logical name";
        std::getline(in, ev.body);
        strip_whitespace(ev.body);
        break;
    case SCRIPT_ACTION::reread:
        while (in >> word) {
            // The first "=" splits the pair, so "prefs=a=b" gives the value "a=b". Values cannot
            // contain spaces, because words are split at them.
            const size_t eq = word.find('=');
            if (eq == std::string::npos) return "expects key=value pairs";
            const std::string key = word.substr(0, eq);
            const std::string value = word.substr(eq + 1);
            double v = 0;
            if (!is_reread_key(key)) return "cannot change " + key;
            // prefs is the one key whose value is free text. The parsed number serves only as a
            // check; the text itself is stored.
            if (key != "prefs" && !to_double(value, v)) return key + " expects a number";
            ev.changes.emplace_back(key, value);
        }
        break;
    default:
        break;
    }
    // Catches leftovers for every action, including those without arguments: "3 quit now" is
    // refused for "now".
    if (in >> word) return "has an unexpected argument '" + word + "'";
    return "";
}

}  // namespace

const char* script_action_name(SCRIPT_ACTION action) {
    for (const auto& w : ACTION_WORDS) {
        if (w.action == action) return w.word;
    }
    return "?";
}

int signal_by_name(const std::string& name) {
    int n = 0;
    // A number is taken only between 1 and NSIG - 1. Anything that is not a number is then looked
    // up by name, in upper case only.
    if (to_int(name, n)) return n > 0 && n < NSIG ? n : 0;
    const std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const auto& s : SIGNAL_NAMES) {
        if (bare == s.name) return s.number;
    }
    return 0;
}

// Stops at the first fault. `events` then still holds the lines before it, so callers must go by
// the return value. On success `error` is not touched.
int parse_script(const std::string& text, std::vector<SCRIPT_EVENT>& events, std::string& error) {
    events.clear();
    std::istringstream lines(text);
    std::string line;
    int line_number = 0;
    while (std::getline(lines, line)) {
        line_number++;
        // A "#" starts a comment wherever it stands, so the text of a trickle-down file cannot
        // contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        strip_whitespace(line);
        if (line.empty()) continue;

        SCRIPT_EVENT ev;
        ev.line = line_number;
        ev.text = line;
        std::istringstream in(line);
        // A line holding just a time leaves `word` empty, which matches no action and is reported
        // as unknown.
        std::string when, word;
        in >> when >> word;
        const std::string where = "script line " + std::to_string(line_number) + ": ";
        if (!parse_when(when, ev)) {
            error = where + "'" + when + "' is not a time (seconds, or rN+seconds)";
            return ERR_BAD_FORMAT;
        }
        bool known = false;
        for (const auto& w : ACTION_WORDS) {
            if (word == w.word) {
                ev.action = w.action;
                known = true;
            }
        }
        if (!known) {
            error = where + "unknown action '" + word + "'";
            return ERR_BAD_FORMAT;
        }
        const std::string fault = parse_arguments(ev, in);
        if (!fault.empty()) {
            error = where + word + " " + fault;
            return ERR_BAD_FORMAT;
        }
        events.push_back(ev);
    }
    return 0;
}
