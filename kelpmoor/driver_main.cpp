#include "driver_main.h"

#include <cstring>

#include "app_init_data.h"
#include "driver_commands.h"
#include "driver_loop.h"
#include "driver_signals.h"
#include "guardian.h"
#include "nuvix_api.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace {

// Points the controller's seams at the real runtime and at `clock`.
void wire_controller(DRIVER_CLOCK& clock) {
    vbox_clock.now = [&clock] { return clock.now(); };
    vbox_clock.sleep = [&clock](double seconds) { clock.sleep(seconds); };
    // The runtime re-reads its record when the preferences change, so every reading takes
    // a fresh copy; only the main thread reads it.
    vbox_runtime.init_data = [] {
        static APP_INIT_DATA current;
        nuvix_get_init_data_p(&current);
        return static_cast<const APP_INIT_DATA*>(&current);
    };
    vbox_runtime.quit_requested = [] {
        NUVIX_STATUS now;
        nuvix_get_status(&now);
        return now.quit_request || now.no_heartbeat || driver_quit_signal() != 0;
    };
    driver_watch_client_endings();
}

}  // namespace

int driver_main(DRIVER_CLOCK& clock, int argc, char** argv) {
    // A person asking for help, the version or a job check, or mistyping an option: nothing
    // of a task starts.
    int status = run_command_line_mode(argc, argv, stdout, stderr);
    if (status >= 0) return status;
    // First, so that a signal during the start-up is a quit too.
    driver_install_quit_signals();
    APP_INIT_DATA init_data;
    NUVIX_DRIVER_RUNTIME runtime;
    wire_controller(clock);
    // The one controller of the process, never deleted: the process ends with it alive.
    VBOX_VM* vm = new vboxmanage::VBOX_VM;
    DRIVER_CONTEXT ctx(*vm, init_data, runtime, clock);

    DRIVER_STEP step = driver_startup(ctx, argc, argv);
    // Not a finish (the client gets no finish file), but the runtime's own exit: the slot
    // lock is released and the timer thread is not left running while main returns.
    if (step == DRIVER_STEP::job_duration_used_up) nuvix_exit(DRIVER_EXIT_JOB_DURATION_USED_UP);
    // Not as a finished task: the client sees a failed run without a finish file. The
    // runtime's exit releases only a lock of this process's own.
    if (step == DRIVER_STEP::runtime_not_started) nuvix_exit(ctx.runtime_error);
    // The real runtime's endings do not return: past this point every stage went on.
    if (step != DRIVER_STEP::go_on) return 0;
    // From the first change to VirtualBox on, the machine is never left running unwatched.
    if (int error = guardian_start(*vm)) {
        vboxlog_msg("WARNING: No guardian could be started (%s): a kelpmoor killed outright "
                    "would leave its VM running.",
                    strerror(error));
    }
    if (driver_machine_start(ctx) != DRIVER_STEP::go_on) return 0;
    driver_supervision_loop(ctx);
    return 0;
}
