/*
 * Turns fault rule lines into the combined effects for one command. match_faults joins the rule
 * files, has each line split and parsed, drops rules whose subcommand, action or machine differ,
 * and merges the rest in file order. Rules with a times limit are counted in a file in the
 * simulator's directory, which is read and rewritten under the registry lock so that two commands
 * running at once cannot both take the last firing.
 */
#include "faults.h"

#include <cstdlib>
#include <map>

#include "registry.h"
#include "texts.h"
#include "util.h"

namespace vboxsim {

// Splits a rule line into words; double-quoted parts may hold blanks and the escapes \n,
// \t, \" and \\.
static bool tokenize(const std::string& line, std::vector<std::string>& words) {
    // A quote may open in the middle of a word: answer="a b" gives the single word answer=a b,
    // because the quoted part is added to the word already begun.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Without this, blanks at the end of the line would add an empty word.
        if (i >= line.size()) break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] != '"') {
                word += line[i++];
                continue;
            }
            i++;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char c = line[++i];
                    // Any escaped character other than n and t stands for itself, which is how \"
                    // gets into a word without closing the quote.
                    word += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                } else {
                    word += line[i];
                }
                i++;
            }
            if (i >= line.size()) return false;   // unterminated quote
            i++;
        }
        words.push_back(word);
    }
    return true;
}

// The whole string has to be a number of at least 0: "2.5" passes, while "", "2s" and "-1" fail.
// out is written even on failure.
static bool parse_seconds(const std::string& s, double& out) {
    char* end = nullptr;
    out = strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0' && out >= 0;
}

// Expects a freshly constructed rule, since fields the line does not mention are left as they are.
// When it returns false the rule may be partly filled and only problem is meaningful.
bool parse_fault_rule(const std::string& line, FaultRule& rule, std::string& problem) {
    std::vector<std::string> words;
    if (!tokenize(line, words)) {
        problem = "unterminated quote";
        return false;
    }
    if (words.empty()) {
        problem = "empty rule";
        return false;
    }
    // "controlvm:savestate" gives subcommand controlvm and action savestate. Without a colon the
    // whole word is the subcommand, and the empty action matches any action.
    size_t colon = words[0].find(':');
    rule.subcommand = words[0].substr(0, colon);
    if (colon != std::string::npos) rule.action = words[0].substr(colon + 1);
    bool has_effect = false;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string& w = words[i];
        // Split at the first '=', so a value may contain more of them. eq is kept because the bare
        // flags below must have no '=' at all.
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        FaultEffects& e = rule.effects;
        // machine and times only narrow a rule, so they do not set has_effect.
        if (key == "machine") rule.machine = value;
        else if (key == "times") {
            unsigned long long n = 0;
            if (!parse_uint(value, n)) {
                problem = "times needs a count";
                return false;
            }
            // With times=0 the rule never fires, because its count of 0 already reaches the limit.
            rule.times = static_cast<long>(n);
        } else if (key == "answer") {
            // The separate flag lets an empty answer count as an effect.
            e.answer_set = true;
            e.answer = value;
            has_effect = true;
        } else if (key == "delay" || key == "online-after" || key == "restore-seconds") {
            double s = 0;
            if (!parse_seconds(value, s)) {
                problem = key + " needs seconds";
                return false;
            }
            (key == "delay" ? e.delay : key == "online-after" ? e.online_after : e.restore_seconds) = s;
            has_effect = true;
        } else if (key == "version" && !value.empty()) {
            // An empty version is refused as an unknown word, since merge takes an empty string to
            // mean that none was given.
            e.version = value;
            has_effect = true;
        } else if (key == "warning") {
            std::string text = driver_warning_text(value);
            if (text.empty()) {
                problem = "warning needs module or device";
                return false;
            }
            e.prepend += text;
            has_effect = true;
        } else if (key == "prepend") {
            e.prepend = value;
            has_effect = true;
        } else if (key == "omit") {
            e.omit.push_back(value);
            has_effect = true;
        } else if (key == "marker") {
            e.marker = value;
            has_effect = true;
        } else if (key == "ignore" && eq == std::string::npos) {
            e.ignore = true;
            has_effect = true;
        } else if (key == "no-state-line" && eq == std::string::npos) {
            e.no_state_line = true;
            has_effect = true;
        } else if (key == "extpack" && (value == "present" || value == "absent")) {
            // Gives 1 or 0; the default -1 means that no rule spoke.
            e.extpack = value == "present";
            has_effect = true;
        } else if (key == "guest-additions") {
            e.guest_additions_set = true;
            e.guest_additions = value;
            has_effect = true;
        } else {
            problem = "unknown word '" + w + "'";
            return false;
        }
    }
    if (!has_effect) {
        problem = "no effect";
        return false;
    }
    return true;
}

// Delays add up (1 and 2 make 3 seconds), prepended texts and omit entries accumulate, flags stay
// on once set, and the other values are replaced by the later rule.
static void merge(FaultEffects& into, const FaultEffects& e) {
    if (e.answer_set) {
        into.answer_set = true;
        into.answer = e.answer;
    }
    into.delay += e.delay;
    into.prepend += e.prepend;
    into.omit.insert(into.omit.end(), e.omit.begin(), e.omit.end());
    if (!e.marker.empty()) into.marker = e.marker;
    if (e.online_after > 0) into.online_after = e.online_after;
    // Unset is -1 here, so restore-seconds=0 does override an earlier rule. For online_after 0 is
    // the unset value, so a later online-after=0 changes nothing.
    if (e.restore_seconds >= 0) into.restore_seconds = e.restore_seconds;
    if (!e.version.empty()) into.version = e.version;
    into.ignore = into.ignore || e.ignore;
    into.no_state_line = into.no_state_line || e.no_state_line;
    if (e.extpack >= 0) into.extpack = e.extpack;
    if (e.guest_additions_set) {
        into.guest_additions_set = true;
        into.guest_additions = e.guest_additions;
    }
}

// Has a side effect: each call uses up a firing of every matching rule with a limit, so it should
// run once per command.
FaultEffects match_faults(const std::string& subcommand, const std::string& action,
                          const std::string& machine) {
    FaultEffects effects;
    // The home file comes first, so rules from the environment's file are merged later and win.
    std::vector<std::string> sources = {sim_dir() + "/faults"};
    if (const char* env = getenv("VBOXSIM_FAULTS"); env && *env) sources.push_back(env);
    std::string rules_text;
    for (const auto& path : sources) {
        std::string text;
        // The added newline keeps an unterminated last line from running into the first rule of
        // the next file. A file that cannot be read contributes nothing.
        if (read_file(path, text)) rules_text += text + "\n";
    }
    // With no rules at all, the lock and the registry load are skipped.
    if (rules_text.find_first_not_of(" \t\r\n") == std::string::npos) return effects;

    RegistryLock lock;
    Registry reg;
    load_registry(reg);
    // For a machine the registry does not know, both keep the given text, so a rule naming that
    // same text still matches.
    std::string machine_uuid = machine, machine_name = machine;
    if (const Machine* m = reg.find_machine(machine)) {
        machine_uuid = m->uuid;
        machine_name = m->name;
    }
    std::string used_path = sim_dir() + "/faults.used";
    std::string used_text;
    read_file(used_path, used_text);
    // One line per rule that has fired: the count, a tab, the rule line escaped.
    std::map<std::string, long> used;
    for (size_t at = 0; at < used_text.size();) {
        size_t eol = used_text.find('\n', at);
        if (eol == std::string::npos) eol = used_text.size();
        auto f = split_tabs(used_text.substr(at, eol - at));
        // A line without exactly two fields is dropped, and so disappears at the next rewrite.
        if (f.size() == 2) used[unescape(f[1])] = atol(f[0].c_str());
        at = eol + 1;
    }
    bool counted = false;

    size_t pos = 0;
    while (pos < rules_text.size()) {
        size_t eol = rules_text.find('\n', pos);
        if (eol == std::string::npos) eol = rules_text.size();
        std::string line = rules_text.substr(pos, eol - pos);
        pos = eol + 1;
        // Done before the line serves as a key for its count, so changing the file's line endings
        // does not restart it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        FaultRule rule;
        std::string problem;
        if (!parse_fault_rule(line, rule, problem)) {
            err_buffer() += "vboxsim: ignoring fault rule '" + line + "': " + problem + "\n";
            continue;
        }
        // All three filters come before the counting, so a command the rule does not match uses up
        // no firing.
        if (rule.subcommand != "*" && rule.subcommand != subcommand) continue;
        if (!rule.action.empty() && rule.action != action) continue;
        if (!rule.machine.empty() && rule.machine != machine_name && rule.machine != machine_uuid) continue;
        if (rule.times >= 0) {
            // Keyed by the rule's text: editing the line starts a new count and identical lines
            // share one. With times=2 the count goes 0 to 1, then 1 to 2, and the third match is
            // skipped.
            long& n = used[line];
            if (n >= rule.times) continue;
            n++;
            counted = true;
        }
        merge(effects, rule.effects);
    }
    if (counted) {
        std::string text;
        // Escaping keeps tabs in a rule from adding fields, which would make the line unreadable
        // on the next run.
        for (const auto& [k, v] : used) text += std::to_string(v) + "\t" + escape(k) + "\n";
        write_file_atomic(used_path, text);
    }
    return effects;
}

}  // namespace vboxsim
