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

// The time limits of the commands, by subcommand and action (empty: any action; the first
// matching row counts, the last row, with an empty subcommand, matches every command).
// Process-wide so tests can shorten them.
struct VBOX_COMMAND_LIMIT {
    std::string subcommand;
    std::string action;
    double seconds;
    bool query;
};
extern std::vector<VBOX_COMMAND_LIMIT> vbox_command_limits;
// Whether a command's wait watches the process through a process descriptor (where the
// system has them); otherwise it looks for the process's end a few times a second. Tests
// turn it off to run the fallback.
extern bool vbox_command_uses_process_descriptor;
// Whether a command starts through the kernel's clone where the system allows it (Linux),
// rather than through posix_spawnp (every other system, and where clone is refused). Tests
// turn it off to run the posix_spawnp start.
extern bool vbox_command_starts_directly;

class VBOX_COMMAND {
  public:
    // The tool's name and its quiet option, which every command starts with.
    static constexpr const char* PROGRAM = "VBoxManage";
    static constexpr const char* QUIET = "-q";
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

    // Seconds the command may run, from the table by subcommand (and action).
    double time_limit() const;
    // True for a command that only asks VirtualBox something: dropping it loses nothing, so
    // an interrupt cuts it short.
    bool is_query() const;

    // Runs the command once, with standard error merged into standard output, and collects
    // everything it prints into `output` (emptied first). The program is looked up in PATH.
    // A command still running at its time limit, or a query still running INTERRUPT_GRACE
    // seconds after an interrupt, is killed and reaped, and `timed_out` set; the output up
    // to then is kept. 0, or an errno value when the process cannot be started (nothing ran
    // then). The tool's exit status goes to `exit_status` when given (128 + the signal for a
    // tool killed by one); callers read the verdict from the text and that status together.
    int execute(std::string& output, bool& timed_out, int* exit_status = nullptr) const;
    int execute(std::string& output) const {
        bool timed_out;
        return execute(output, timed_out);
    }

    // Interrupt: the task is ending (the client asked to quit or abort, or a terminating
    // signal arrived), so waiting on a query is no longer worth more than a few seconds.
    // Raising it is async-signal-safe and lasts for the rest of the process; it wakes a
    // command's wait at once.
    static void interrupt();
    static bool interrupted();
    static constexpr double INTERRUPT_GRACE = 3;

  private:
    // The subcommand's action for the table: the argument after the machine for controlvm
    // and snapshot, the first argument for list; empty otherwise.
    std::string_view action() const;
    void append(std::string_view arg, bool quote);

    std::vector<std::string> args;
    std::string line = PREFIX;
};
