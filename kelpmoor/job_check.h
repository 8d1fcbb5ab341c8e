// The job-file check: reads a job file as the task would and says, line by line, what in it
// is wrong (the file cannot work: an error) or probably not meant (a warning). It is what
// `kelpmoor --check` prints, and what the task checks before it touches VirtualBox.
#pragma once

#include <string>
#include <vector>

class XML_PARSER;

struct JOB_PROBLEM {
    int line;   // where in the file; 0 for the file as a whole (unreadable, an element missing)
    bool error; // the job cannot work as written; otherwise a warning
    std::string text;
    // An error of options that contradict each other (a guest file without the shared
    // directory, a port forward without the network): wrong, but a task still runs with
    // it, as its options say, so that a job file already out with tasks does not fail them
    // all.
    bool conflict = false;
};

struct JOB_CHECK {
    std::string path;  // the file read, after link files
    std::vector<JOB_PROBLEM> problems;  // in the order of the file, whole-file ones last

    // True when no problem is an error: the job passes the check.
    bool runnable() const;
    // True when no problem but a conflict is an error: a task can start with this file.
    bool task_can_start() const;
    // One problem as the check prints it: "PATH:LINE: error: TEXT" (no LINE for a problem
    // of the whole file). `in_task`: as the task logs it, a conflict as a warning.
    std::string text_of(const JOB_PROBLEM& problem, bool in_task = false) const;
};

// Checks the job file of logical name `name` in the working directory (a link file is
// followed as the task follows it). `memory_override` is the --memory_size_mb value of the
// command line, 0 when none was given: it stands in for the job's memory size.
JOB_CHECK check_job_file(const char* name, double memory_override);

// The same on a parser at the start of a document; problems are added to `check`.
void check_job(XML_PARSER& xp, double memory_override, JOB_CHECK& check);
