// The wrapper's entry.
#include "driver_main.h"

int main(int argc, char** argv) {
    SYSTEM_CLOCK clock;
    return driver_main(clock, argc, argv);
}
