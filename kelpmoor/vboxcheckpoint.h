// The wrapper's own checkpoint state, kept in the slot directory beside the machine's
// snapshots: what a restarted task needs to resume (elapsed and CPU time at the last
// checkpoint) and the two host ports the machine used, so that a restart keeps them.
#pragma once

#include <string>

class XML_PARSER;

// Files in the slot directory, opened by these plain names.
inline constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";
inline constexpr const char* WEBAPI_FILENAME = "vbox_webapi.xml";
inline constexpr const char* REMOTEDESKTOP_FILENAME = "vbox_remote_desktop.xml";

// The most seconds of elapsed or CPU time a checkpoint can hold: no task runs for ten
// years, so a larger value (or a negative one, or not a number) is a damaged file.
inline constexpr double CHECKPOINT_MAX_SECONDS = 10 * 365.25 * 86400;

struct VBOX_CHECKPOINT {
    double elapsed_time;      // seconds of the task at the last checkpoint
    double cpu_time;          // CPU seconds at the last checkpoint
    int webapi_port;          // host port forwarded to the guest's web application; 0: none
    int remote_desktop_port;  // host port of the remote desktop; 0: none

    VBOX_CHECKPOINT() { clear(); }
    void clear();

    // Reads vbox_checkpoint.xml; its elements may come in any order, the last of a name
    // wins. 0; ERR_FOPEN, silently, when it cannot be opened (a first run has none);
    // ERR_XML_PARSE when the root is wrong or the file ends early (values read stay set).
    int parse();
    // The same from a parser at the start of a document.
    int parse(XML_PARSER& xp);

    // Replaces vbox_checkpoint.xml as a whole: a crash or a full disk at any moment leaves
    // either the previous file or the new one. Then writes each port file that does not
    // exist yet, so those keep the ports of the first write. A file that cannot be written
    // is logged; the result is 0 all the same, since the task goes on either way.
    int write();
    // Sets the two times (the caller sets the ports beforehand) and writes: 0.
    int update(double elapsed, double cpu);

    // Empty when every value is one a task can have: times from 0 to
    // CHECKPOINT_MAX_SECONDS, ports 0 (none) or 1 to 65535. Otherwise the first value that
    // is not, as a phrase for the log ("an elapsed time of -1e+300 seconds").
    std::string impossible_value() const;
};
