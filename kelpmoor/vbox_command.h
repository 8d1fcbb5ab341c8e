// One VBoxManage command: the argument vector handed to the operating system and the
// command line shown in the trace and replay files, built together so they cannot disagree.
//
// The program's own words go in as text split at blanks; every value from elsewhere (a
// name, a path, a description) goes in as exactly one argument, so no character in it can
// change the command. No shell ever sees the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class VBOX_COMMAND {
  public:
    // The tool's name and its quiet option, which every command starts with.
    static constexpr const char* PROGRAM = "VBoxManage";
    static constexpr const char* PREFIX = "VBoxManage -q ";

    VBOX_COMMAND() = default;
    // Starts with the program's own words (a literal such as "list hostinfo").
    explicit VBOX_COMMAND(std::string_view words) { add(words); }

    // Program text: one argument per blank-separated word. Never pass outside values here.
    VBOX_COMMAND& add(std::string_view words);
    // One argument, shown in double quotes: `"{value}"` in a command template.
    VBOX_COMMAND& quoted(std::string_view value);
    // One argument, shown as it is: `{value}` in a command template (numbers, names that
    // the template leaves unquoted).
    VBOX_COMMAND& value(std::string_view value);

    // The arguments after "VBoxManage -q".
    const std::vector<std::string>& arguments() const { return args; }
    // The full argument vector, program name first.
    std::vector<std::string> argv() const;
    // The full command line as the templates write it: "VBoxManage -q " and the arguments,
    // quoted ones in double quotes, separated by single blanks.
    const std::string& text() const { return line; }

    // Runs the command once, with standard error merged into standard output, and collects
    // everything it prints into `output` (emptied first). The program is looked up in PATH.
    // 0, or an errno value when the process cannot be started (nothing ran then). The tool's
    // exit status goes to `exit_status` when given (128 + the signal for a tool killed by
    // one); callers read the verdict from the text and that status together.
    int execute(std::string& output, int* exit_status = nullptr) const;

  private:
    void append(std::string_view arg, bool quote);

    std::vector<std::string> args;
    std::string line = PREFIX;
};
