// The start-up of main, from the runtime's initialisation up to the machine start: nothing
// of VirtualBox is changed here, and the only change to the slot directory is the shared
// and scratch directories with the files copied into "shared".
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_init_data.h"
#include "driver_commands.h"
#include "driver_context.h"
#include "error_numbers.h"
#include "file_names.h"
#include "filesys.h"
#include "guest_files.h"
#include "job_check.h"
#include "md5.h"
#include "str_util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

constexpr const char* BASE_IMAGE = "vm_image.vdi";

// VirtualBox releases the machine cannot run on; matched anywhere in the version text.
constexpr const char* REFUSED_VERSIONS[] = {"4.2.6", "4.2.18", "4.3.0"};

// Takes the options into the context; an argument that is no option, or an option without
// its value at the end, is ignored with one warning. False (logged) when a value cannot work.
bool take_command_line(DRIVER_CONTEXT& ctx, int argc, char** argv) {
    TASK_OPTIONS options = read_task_options(argc, argv);
    for (const std::string& ignored : options.ignored) {
        vboxlog_msg("WARNING: %s; it is ignored.", ignored.c_str());
    }
    if (!options.error.empty()) {
        vboxlog_msg("ERROR: %s; the task cannot run.", options.error.c_str());
        return false;
    }
    ctx.vm.register_only = options.register_only;
    ctx.trickle_period = options.trickle_period;
    ctx.nthreads = options.nthreads;
    ctx.memory_size_mb = options.memory_size_mb;
    ctx.vmimage = options.vmimage;
    if (options.state_query_interval >= 0) ctx.state_query_interval = options.state_query_interval;
    return true;
}

// Seeds rand from the clock, mixed with the base image's modification time when the image
// is there, so tasks started in the same second still spread their first checkpoints.
void choose_checkpoint_offset(DRIVER_CONTEXT& ctx) {
    uint32_t seed = static_cast<uint32_t>(static_cast<int64_t>(ctx.clock.now()));
    struct stat image;
    if (stat(BASE_IMAGE, &image) == 0) {
        seed *= static_cast<uint32_t>(image.st_mtime);
    }
    srand(seed);
    int offset = static_cast<int>(rand() / 2147483647.0 * 100000.0) % 600;
    ctx.checkpoint_offset = offset;
    vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", offset);
}

bool is_refused_version(const std::string& version) {
    for (const char* refused : REFUSED_VERSIONS) {
        if (version.find(refused) != std::string::npos) return true;
    }
    return false;
}

// Makes sure `path` is a directory; problems are logged and the start goes on.
void prepare_directory(const char* path, const char* not_a_directory,
                       const char* cannot_create) {
    if (nuvix_file_exists(path)) {
        if (!is_dir(path)) vboxlog_msg("%s", not_a_directory);
        return;
    }
    int retval = nuvix_mkdir(path);
    if (retval) vboxlog_msg(cannot_create, nuvixerror(retval));
}

// The shared and scratch directories and the copies into "shared". Only a "shared" that is
// there but no real directory stops the start (false): a link would share, and have the
// wrapper read, whatever it points to.
bool prepare_directories(DRIVER_CONTEXT& ctx) {
    std::string scratch;
    VBOX_BASE::get_scratch_directory(scratch);
    if (nuvix_file_or_symlink_exists(SHARED_DIRECTORY)) {
        if (!is_shared_directory()) {
            vboxlog_msg("ERROR: 'shared' exists but is not a directory.");
            return false;
        }
    } else if (int retval = nuvix_mkdir(SHARED_DIRECTORY)) {
        vboxlog_msg("ERROR: couldn't create shared directory: %s.", nuvixerror(retval));
    }
    prepare_directory(scratch.c_str(), "ERROR: 'scratch' exists but is not a directory.",
                      "ERROR: couldn't create scratch directory: %s.");
    // Files copied by an earlier run are left as they are; anything else in their place (a
    // link, another name of a host file the guest would write through) is replaced.
    for (const std::string& name : ctx.vm.copy_to_shared) {
        struct stat st;
        if (shared_file_status(name, st) == 0 && is_guest_own_file(st)) continue;
        if (copy_to_shared_file(name, name) == 0) {
            vboxlog_msg("Successfully copied '%s' to the shared directory.", name.c_str());
        } else {
            vboxlog_msg("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
    return true;
}

// The working directory's absolute path; empty when it cannot be had.
std::string slot_directory() {
    char path[4096];
    return getcwd(path, sizeof path) ? path : "";
}

void name_machine(DRIVER_CONTEXT& ctx, bool standalone) {
    VBOX_VM& vm = ctx.vm;
    vm.vm_master_name = "nuvix_";
    vm.image_filename = BASE_IMAGE;
    if (standalone) {
        // Named after its directory: two tasks run by hand in one VirtualBox home must not
        // take each other's machine.
        vm.vm_master_name += "standalone_" + md5_string(slot_directory()).substr(0, 16);
        vm.vm_master_description = "standalone";
        if (vm.enable_floppyio) vm.floppy_image_filename = "vm_floppy.img";
    } else {
        vm.vm_master_name += md5_string(ctx.init_data.result_name).substr(0, 16);
        vm.vm_master_description = ctx.init_data.result_name;
        if (ctx.vmimage) {
            vm.image_filename = "vm_image_" + std::to_string(ctx.vmimage) + ".vdi";
        }
        if (vm.enable_floppyio) {
            vm.floppy_image_filename = "vm_floppy_" + std::to_string(ctx.init_data.slot) + ".img";
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";

    // The client may leave a link file in place of a project's image, as it does for the
    // job file: the image is then the file the link names.
    for (std::string* name : {&vm.image_filename, &vm.cache_disk_filename,
                              &vm.iso_image_filename}) {
        const std::string logical = *name;
        if (!logical.empty()) nuvix_resolve_filename_s(logical.c_str(), *name);
    }
}

// 0 when the medium `name` (relative to the slot, or absolute) is a file with content;
// otherwise the ending's status, after one log line. VirtualBox would refuse anything
// else only once a machine had been made around it.
int check_medium(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        vboxlog_msg("ERROR: The disk image '%s' is missing.", name.c_str());
        return ERR_FILE_MISSING;
    }
    if (!S_ISREG(st.st_mode)) {
        vboxlog_msg("ERROR: The disk image '%s' is not a file.", name.c_str());
        return ERR_BAD_FORMAT;
    }
    if (st.st_size == 0) {
        vboxlog_msg("ERROR: The disk image '%s' is empty.", name.c_str());
        return ERR_BAD_FORMAT;
    }
    return 0;
}

// The media the machine is built from: the ISO image and the cache disk with ISO
// contextualisation, else the disk image.
int check_media(const VBOX_VM& vm) {
    if (!vm.enable_isocontextualization) return check_medium(vm.image_filename);
    if (int retval = check_medium(vm.iso_image_filename)) return retval;
    return vm.enable_cache_disk ? check_medium(vm.cache_disk_filename) : 0;
}

// The decimal text of a whole number of CPUs, without the range limits of an int.
std::string whole_number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.0f", value);
    return text;
}

void size_machine(DRIVER_CONTEXT& ctx) {
    VBOX_VM& vm = ctx.vm;
    double ncpus = ctx.init_data.ncpus;
    if (ncpus > 1.0 || ctx.nthreads > 1.0) {
        vm.vm_cpu_count = whole_number_text(std::ceil(ctx.nthreads ? ctx.nthreads : ncpus));
    } else {
        vm.vm_cpu_count = "1";
    }
    if (vm.memory_size_mb > 1.0 || ctx.memory_size_mb > 1.0) {
        vm.memory_size_mb =
            std::ceil(ctx.memory_size_mb ? ctx.memory_size_mb : vm.memory_size_mb);
    }
}

}  // namespace

DRIVER_STEP driver_startup(DRIVER_CONTEXT& ctx, int argc, char** argv) {
    VBOX_VM& vm = ctx.vm;
    DRIVER_RUNTIME& runtime = ctx.runtime;

    // A runtime that did not start may hold no slot lock: another instance then owns the
    // slot, so neither VirtualBox nor any slot file may be touched, and no finish file
    // written (the runtime has already asked for a restart when it could).
    ctx.runtime_error = runtime.init();
    if (ctx.runtime_error) {
        vboxlog_msg("ERROR: The client runtime could not start (%d); the task ends without "
                    "touching VirtualBox.",
                    ctx.runtime_error);
        return DRIVER_STEP::runtime_not_started;
    }
    vboxlog_msg("kelpmoor (%d.%d.%d): starting", KELPMOOR_MAJOR, KELPMOOR_MINOR,
                KELPMOOR_RELEASE);

    runtime.parse_init_data_file();
    runtime.get_init_data(ctx.init_data);
    const APP_INIT_DATA& aid = ctx.init_data;

    // The app version's command line is the same for every task: one that cannot work
    // ends each at once, as a job file that cannot work does.
    if (!take_command_line(ctx, argc, argv)) return driver_finish(ctx, ERR_INVALID_PARAM);

    // The job is read and checked before VirtualBox is asked anything.
    int retval = vm.VBOX_JOB::parse();
    if (retval) {
        vboxlog_msg("ERROR: Cannot parse job file: %d", retval);
        return driver_finish(ctx, retval);
    }
    // A job that reads but cannot work would fail inside VirtualBox, or hours later; it ends
    // here, as an unreadable one does, with what `kelpmoor --check` says about it. Options
    // that contradict each other are only warned about: the task runs as they say.
    JOB_CHECK check = check_job_file(JOB_FILENAME, ctx.memory_size_mb);
    for (const JOB_PROBLEM& problem : check.problems) {
        std::string text = check.text_of(problem, true);
        vboxlog_msg("%s", text.c_str());
    }
    if (!check.task_can_start()) {
        vboxlog_msg("ERROR: Job file cannot work: %d", ERR_XML_PARSE);
        return driver_finish(ctx, ERR_XML_PARSE);
    }
    vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
                vm.minimum_checkpoint_interval);
    if (!vm.heartbeat_filename.empty()) {
        vboxlog_msg("Detected: Heartbeat check (file: '%s' every %f seconds)",
                    vm.heartbeat_filename.c_str(), vm.minimum_heartbeat_interval);
    }

    if (vm.initialize()) {
        vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        vm.dump_hypervisor_logs(true);
        if (driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY,
                                  "Detection of VM Hypervisor failed.",
                                  false) == DRIVER_STEP::ended) {
            return DRIVER_STEP::ended;
        }
    }

    choose_checkpoint_offset(ctx);
    if (ctx.trickle_period > 0) {
        vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", ctx.trickle_period);
    }
    if (!vm.virtualbox_version_display.empty()) {
        vboxlog_msg("Detected: %s", vm.virtualbox_version_display.c_str());
    }

    bool standalone = runtime.is_standalone();
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (nuvix_file_exists(app_info.c_str())) {
        vboxlog_msg("Detected: Anonymous Platform Enabled");
    }
    if (aid.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
    if (aid.vbox_window || standalone) {
        vboxlog_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }

    // A client installed as a service has no desktop to show a window on.
    if (aid.using_sandbox && aid.vbox_window) {
        vboxlog_msg("Invalid configuration detected.");
        vboxlog_msg("NOTE: NUVIX cannot be installed as a service and run VirtualBox in "
                    "headfull mode at the same time.");
        if (driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY,
                                  "Incompatible configuration detected.",
                                  false) == DRIVER_STEP::ended) {
            return DRIVER_STEP::ended;
        }
    }

    if (is_refused_version(vm.virtualbox_version)) {
        vboxlog_msg("Incompatible version of VirtualBox detected. Please upgrade to a later "
                    "version.");
        if (driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY,
                                  "Incompatible version of VirtualBox detected; please upgrade.",
                                  true) == DRIVER_STEP::ended) {
            return DRIVER_STEP::ended;
        }
    }

    if (!vm.is_system_ready(ctx.message)) {
        vboxlog_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a "
                    "later date.");
        if (driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY,
                                  ctx.message.c_str(), false) == DRIVER_STEP::ended) {
            return DRIVER_STEP::ended;
        }
    }

    if (vm.enable_shared_directory && !prepare_directories(ctx)) {
        return driver_finish(ctx, ERR_OPENDIR);
    }
    name_machine(ctx, standalone);
    size_machine(ctx);

    // Without a checkpoint file every value stays 0: a first run. A damaged one is the same:
    // resuming from values no task can have would end it for a wrong reason (a heartbeat
    // that seems never refreshed once the elapsed time no longer grows) or announce a port
    // that cannot exist.
    ctx.checkpoint.parse();
    std::string impossible = ctx.checkpoint.impossible_value();
    if (!impossible.empty()) {
        vboxlog_msg("WARNING: The checkpoint file holds %s; the task starts as if there were "
                    "no checkpoint.",
                    impossible.c_str());
        ctx.checkpoint.clear();
    }
    vm.pf_host_port = ctx.checkpoint.webapi_port;
    vm.rd_host_port = ctx.checkpoint.remote_desktop_port;
    ctx.elapsed_time = ctx.checkpoint.elapsed_time;
    ctx.current_cpu_time = ctx.checkpoint.cpu_time;
    if (vm.job_duration && ctx.elapsed_time > vm.job_duration) {
        vboxlog_msg("The job duration (%f seconds) was already used up (elapsed time: %f "
                    "seconds): the task ends without starting the VM.",
                    vm.job_duration, ctx.elapsed_time);
        return DRIVER_STEP::job_duration_used_up;
    }
    if (int retval = check_media(vm)) return driver_finish(ctx, retval);
    return DRIVER_STEP::go_on;
}
