// Starting, watching, signalling and prioritising processes. Process ids must be positive:
// 0 and negative ids would address whole process groups, or every process, through kill.
#pragma once

// Starts `file` with `argv` (argc entries) in a new process, in `dir` when it is not null.
// With `wait` non-zero it waits 3 s and returns -1 if the program has already ended.
// 0 with the child's id in pid, ERR_FORK when no process can be created.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid);
// SIGKILL: 0 (also when the process is already gone), ERR_INVALID_PARAM for an id that is
// not positive, else ERR_KILL.
int kill_program(int pid);
// Waits for the child to end and returns its raw wait status (-1 when there is no such child).
int get_exit_status(int pid);
// False only when the process is known not to exist.
bool process_exists(int pid);
// Takes the client platform's lock "lockfile" in dir, trying once a second for `timeout`
// seconds: 0, ERR_ALREADY_RUNNING while another process holds it, or the lock's own error.
// The lock is kept for the life of the process.
int wait_client_mutex(const char* dir, double timeout);
// Ends the descendants of the calling process with SIGTERM. With child_pid 0 each gets one
// SIGTERM at once; otherwise child_pid gets it first and the rest only if the tree has not
// ended within 10 s.
void kill_descendants(int child_pid = 0);
// SIGCONT (resume) or SIGSTOP to every descendant of the calling process.
void suspend_or_resume_descendants(bool resume);
// The same to one process; the result of kill (-1 with EINVAL for an id that is not positive).
int suspend_or_resume_process(int pid, bool resume);
// The nice value of a priority level 1 (lowest) to 5 (highest); 0 for any other level.
int process_priority_value(int priority);
