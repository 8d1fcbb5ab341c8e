// Texts of the job-file check: the pieces of the file it quotes, and the known name it
// suggests for a mistyped one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// " (did you mean <x>?)" for the known name closest to `name`, when one is close enough to be
// a slip of the keyboard; empty otherwise.
std::string closest_name_hint(const std::string& name, const std::vector<std::string>& known);

// Line `line` (from 1) of `text`, without its line end; empty past the last line.
std::string text_line(const std::string& text, int line);

// `s` without leading and trailing blanks, cut to `longest` characters and "..." after them.
std::string trimmed_text(const std::string& s, size_t longest = 60);
