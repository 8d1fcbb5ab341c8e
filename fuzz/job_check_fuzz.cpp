// The job check reads the same untrusted job file as the task. Any bytes must be checked
// without a fault, every problem must name a line of the input (or none), and the check
// must never call runnable a file the task's reader cannot read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "job_check.h"
#include "miofile.h"
#include "parse.h"
#include "vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int lines = 1;
    for (char c : text) {
        if (!c) break;
        if (c == '\n') lines++;
    }

    MIOFILE checked;
    checked.init_buf_read(text.c_str());
    XML_PARSER check_parser(&checked);
    JOB_CHECK check;
    check_job(check_parser, 0, check);
    for (const JOB_PROBLEM& p : check.problems) {
        if (p.line < 0 || p.line > lines || p.text.empty()) abort();
    }

    MIOFILE read;
    read.init_buf_read(text.c_str());
    XML_PARSER read_parser(&read);
    VBOX_JOB job;
    if (job.parse(read_parser) != 0 && check.runnable()) abort();
    return 0;
}
