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
};

struct JOB_CHECK {
    std::string path;  // the file read, after link files
    std::vector<JOB_PROBLEM> problems;  // in the order of the file, whole-file ones last

    // True when no problem is an error: the task can run with this file.
    bool runnable() const;
    // One problem as the check prints and the task logs it: "PATH:LINE: error: TEXT"
    // (no LINE for a problem of the whole file).
    std::string text_of(const JOB_PROBLEM& problem) const;
};

// Checks the job file of logical name `name` in the working directory (a link file is
// followed as the task follows it). `memory_override` is the --memory_size_mb value of the
// command line, 0 when none was given: it stands in for the job's memory size.
JOB_CHECK check_job_file(const char* name, double memory_override);

// The same on a parser at the start of a document; problems are added to `check`.
void check_job(XML_PARSER& xp, double memory_override, JOB_CHECK& check);
