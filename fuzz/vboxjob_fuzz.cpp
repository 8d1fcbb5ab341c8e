// The job file comes with the task from the project's server. Any bytes must parse without
// a fault, give one of the reader's two results, and leave every port forward a single rule
// within reach of the TCP port range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    VBOX_JOB job;
    int retval = job.parse(xp);
    if (retval != 0 && retval != ERR_XML_PARSE) abort();
    // Each <port_forward> element is at least 27 bytes and stands for at most 65536 rules.
    if (job.port_forwards.size() > (size / 27 + 1) * 65536) abort();
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        if (pf.nports != 0) abort();
    }
    for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_files) {
        if (u.reported || u.ignore) abort();
    }
    return 0;
}
