/*
 * Stateless string helpers that pick the nearest known name by edit distance and cut out a line or
 * a short quote, giving an empty string when there is nothing to show.
 */
#include "job_check_text.h"

#include <algorithm>

namespace {

// The number of single-character edits that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // One row serves the whole table: diagonal keeps the previous row's value at j - 1, which
        // row[j - 1] has already overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string closest_name_hint(const std::string& name, const std::vector<std::string>& known) {
    const std::string* best = nullptr;
    size_t best_distance = 0;
    for (const std::string& k : known) {
        size_t d = edit_distance(name, k);
        // On a tie the earlier entry of known wins.
        if (!best || d < best_distance) {
            best = &k;
            best_distance = d;
        }
    }
    // Names of up to 8 characters may differ by 2 edits, one of 12 by 4.
    if (!best || best_distance > std::max<size_t>(2, name.size() / 3)) return "";
    return " (did you mean <" + *best + ">?)";
}

std::string text_line(const std::string& text, int line) {
    size_t begin = 0;
    // A line of 0 or less skips the loop and yields the first line.
    for (int n = 1; n < line && begin != std::string::npos; n++) {
        begin = text.find('\n', begin);
        if (begin != std::string::npos) begin++;
    }
    if (begin == std::string::npos) return "";
    size_t end = text.find('\n', begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string trimmed_text(const std::string& s, size_t longest) {
    size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = s.find_last_not_of(" \t\r\n");
    std::string t = s.substr(begin, end - begin + 1);
    // The dots come on top of the limit: 70 characters cut at 60 give 63.
    if (t.size() > longest) t = t.substr(0, longest) + "...";
    return t;
}

