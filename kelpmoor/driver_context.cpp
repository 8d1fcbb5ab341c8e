/*
 * Passes each ending on to the runtime and gives the calling stage the step that tells it whether
 * to stop.
 */
#include "driver_context.h"

DRIVER_STEP driver_finish(DRIVER_CONTEXT& ctx, int status) {
    ctx.runtime.finish(status);
    return DRIVER_STEP::ended;
}

DRIVER_STEP driver_finish_message(DRIVER_CONTEXT& ctx, int status, const char* message,
                                  bool notice) {
    ctx.runtime.finish_message(status, message, notice);
    return DRIVER_STEP::ended;
}

DRIVER_STEP driver_temporary_exit(DRIVER_CONTEXT& ctx, int delay, const char* reason,
                                  bool notice) {
    // Any nonzero result gives go_on, so a caller needs a next step ready.
    if (ctx.runtime.temporary_exit(delay, reason, notice) == 0) return DRIVER_STEP::ended;
    return DRIVER_STEP::go_on;
}
