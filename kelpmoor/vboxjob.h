// The job description: the task's vbox_job.xml, saying what machine to build and how to
// supervise it. VBOX_JOB is a plain record and the public base of the VM controller, which
// reads the job's fields as its own.
#pragma once

#include <string>
#include <vector>

class XML_PARSER;

// The job file's logical name in the slot directory.
inline constexpr const char* JOB_FILENAME = "vbox_job.xml";

// A forward of host TCP port(s) to the guest.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // false: the host side listens on the loopback address only
    int nports;      // consecutive ports starting at the two given; 0 means one

    VBOX_PORT_FORWARD() { clear(); }
    void clear();
    // Reads the children of a <port_forward> element whose start tag was just read, up to
    // its end tag. ERR_XML_PARSE when the input ends first or when the host or guest port
    // is missing (the record then holds what was read, the missing port 0); else 0.
    int parse(XML_PARSER& xp);
};

// A file in "shared" whose appearance starts an upload.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file;
    bool reported;  // the upload has been requested
    bool ignore;    // nothing more to do: uploaded, or its upload could not be started

    VBOX_INTERMEDIATE_UPLOAD() { clear(); }
    void clear();
};

struct VBOX_JOB {
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_tamo_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_scratch_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_qlat;  // kept for the guest's sake; nothing here acts on it
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;
    std::string fraction_done_filename;
    std::string heartbeat_filename;
    double minimum_heartbeat_interval;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;

    VBOX_JOB() { clear(); }
    // Every scalar and text back to its default; empties port_forwards and
    // intermediate_upload_files but leaves copy_to_shared and trickle_trigger_files.
    void clear();
    // Reads vbox_job.xml from the slot directory, adding to the lists without emptying
    // them. 0; ERR_FOPEN (logged) when it cannot be opened; ERR_XML_PARSE when the root is
    // not vbox_job or the input ends before its end tag (fields read so far stay set).
    int parse();
    // The same from a parser at the start of a document.
    int parse(XML_PARSER& xp);
};

// What a job-file element holds, for readers that look at a job file element by element.
enum class JOB_ELEMENT_KIND { unknown, text, number, flag, integer, text_list, port_forward };
// The kind of the element `name` (a tag name as the parser gives it, without '/').
JOB_ELEMENT_KIND job_element_kind(const char* name);
// Every element name of the job file, port_forward included.
std::vector<std::string> job_element_names();
// Reads the scalar or text-list element whose start tag is in xp.parsed_tag into `job` as
// VBOX_JOB::parse does; false (nothing consumed) when the tag is none of them or when its
// value is malformed (then the value has been consumed and the field is unchanged).
bool parse_job_element(XML_PARSER& xp, VBOX_JOB& job);
