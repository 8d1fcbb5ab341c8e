// kelpmoor whose waits are short: every sleep of the driver and of the controller takes at
// most FAST_CLOCK_STEP seconds of real time, while the clock moves on by the whole time
// asked for. The start's five-minute wait for the online state then passes in seconds,
// with the real runtime, controller, simulator and client all the same.
// KELPMOOR_TEST_SPAWNED_COMMANDS in its environment starts the commands through posix_spawnp.
#include <algorithm>
#include <cstdlib>

#include "driver_main.h"
#include "util.h"
#include "vbox_command.h"

namespace {

constexpr double FAST_CLOCK_STEP = 0.005;

class FAST_CLOCK : public DRIVER_CLOCK {
public:
    double now() override { return dtime() + skipped; }
    void sleep(double seconds) override {
        if (!(seconds > 0)) return;
        double real = std::min(seconds, FAST_CLOCK_STEP);
        nuvix_sleep(real);
        skipped += seconds - real;
    }

private:
    double skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Commands started as posix_spawnp starts them, which do not end with a kelpmoor killed
    // outright: what the guardian must then end itself.
    if (getenv("KELPMOOR_TEST_SPAWNED_COMMANDS")) vbox_command_starts_directly = false;
    FAST_CLOCK clock;
    return driver_main(clock, argc, argv);
}
