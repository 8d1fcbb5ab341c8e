// One VBoxManage command: the argument vector handed to the operating system and the
// command line shown in the trace and replay files, built together so they cannot disagree.
//
// The program's own words go in as text split at blanks; every value from elsewhere (a
// name, a path, a description) goes in as exactly one argument, so no character in it can
// change the command. No shell ever sees the command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The time limits of the commands, by subcommand and action (empty: any action; the first
// matching row counts, the last row, with an empty subcommand, matches every command).
// Process-wide so tests can shorten them; changed only while no command runs.
struct VBOX_COMMAND_LIMIT {
    std::string subcommand;
    std::string action;
    double seconds;
    bool query;
};
extern std::vector<VBOX_COMMAND_LIMIT> vbox_command_limits;
// Whether a command's wait watches the process through a process descriptor (where the
// system has them); otherwise it looks for the process's end a few times a second. Tests
// turn it off, while no command runs, to run the fallback.
extern bool vbox_command_uses_process_descriptor;

// How a command ended.
struct VBOX_COMMAND_END {
    // The tool's exit status (128 + the signal for a tool killed by one).
    int exit_status = 0;
    // Killed at its time limit, or a query still running INTERRUPT_GRACE seconds after an
    // interrupt; the output up to then is kept.
    bool timed_out = false;
    // Bytes the tool printed past VBOX_COMMAND::OUTPUT_LIMIT, read and thrown away.
    size_t dropped = 0;
};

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

    // The absolute path of the program: the first place along PATH holding an executable
    // VBoxManage, as the shell looks for it (an empty or relative entry is taken from the
    // working directory; no PATH is /bin:/usr/bin). 0, or ENOENT when no place holds one, or
    // EACCES when some place holds one that may not be run; `path` is empty then.
    static int find_program(std::string& path);

    // The most of a command's output kept; the rest is read and dropped (VBOX_COMMAND_END).
    static constexpr size_t OUTPUT_LIMIT = 1 << 20;

    // Runs the command once through `program` (an absolute path, as find_program gives it),
    // with standard error merged into standard output, and collects everything it prints
    // into `output` (emptied first), up to OUTPUT_LIMIT. A command still running at its time
    // limit, or a query still running INTERRUPT_GRACE seconds after an interrupt, is killed
    // and reaped. 0, or an errno value when the program cannot be started (nothing ran then).
    // Callers read the verdict from the text and `end` together.
    //
    // How a command runs: posix_spawn of `program`; its standard input is kelpmoor's, its
    // output and errors a pipe of its own, and every other descriptor is closed in the
    // start, so it holds none of kelpmoor's files. It starts with SIGCHLD at its default and
    // kelpmoor's signal mask and ignored signals otherwise. The wait ends with the command's
    // process (a process descriptor where the system has them), never with its pipe, so a
    // process it leaves behind holding the pipe neither delays the wait nor reaches any later
    // answer.
    //
    // Process group: each command is the leader of a process group of its own, its group id
    // its process id, and whatever it starts stays in that group unless it makes its own
    // (VBoxSVC and the VM processes do). Signalling -pid ends the command and what it left
    // there; a terminal's Ctrl-C, sent to kelpmoor's group, does not reach it, so kelpmoor's
    // own ending can still save the machine. (Being outside the terminal's foreground group,
    // a command that read a terminal as its standard input would be stopped; VBoxManage's
    // commands here read nothing.) The cost: no one number names all of
    // kelpmoor's commands, so whoever ends them when kelpmoor is gone has to learn each
    // one's id (a group that outlives its leader keeps the leader's id while any member
    // lives). Nothing here ends a command when kelpmoor dies: it runs on until it ends.
    //
    // Safe to call from several threads at once: each call has its own pipe, process and
    // descriptor, and reads the time limits and the interrupt only.
    int execute(const std::string& program, std::string& output, VBOX_COMMAND_END& end) const;
    int execute(const std::string& program, std::string& output) const {
        VBOX_COMMAND_END end;
        return execute(program, output, end);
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
