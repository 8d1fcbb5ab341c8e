// String, time and quantity helpers shared across the library, the runtime and the wrapper.
#pragma once

#include "error_numbers.h"

// The text of an error code (or HTTP status); unknown numbers give "Error %d" in a static
// buffer that the next unknown lookup overwrites.
const char* nuvixerror(int code);
