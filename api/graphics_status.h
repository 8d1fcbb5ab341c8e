// The task's state for a separate graphics program: the small file "graphics_status.xml"
// in the slot, which the application writes and the graphics program reads, and a named
// memory-mapped file that the application creates and the graphics program attaches.
#pragma once

#include <cstddef>

#include "nuvix_api.h"

inline constexpr const char* GRAPHICS_STATUS_FILE = "graphics_status.xml";

// Writes "graphics_status.xml" (created or truncated) with the time of writing, the three
// numbers and the client's requests from nuvix_status. 0; ERR_FOPEN when the file cannot
// be created, ERR_WRITE when it could not be written whole.
int nuvix_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// Reads "graphics_status.xml". ERR_FOPEN when it cannot be opened, the outputs untouched.
// Otherwise the four numbers and every field of *status are first set to 0 and then to
// what the file holds; ERR_XML_PARSE when it does not start with graphics_status or ends
// before its end tag (the outputs keep what was read so far); 0.
int nuvix_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, NUVIX_STATUS* status);

// Creates the graphics program `prog_name`'s mapped file of `size` bytes in the slot,
// "nuvix_<prog_name>_<slot>", readable and writable by owner and group only. The mapping,
// or null on failure.
void* nuvix_graphics_make_shmem(const char* prog_name, size_t size);
// Attaches that mapped file, made by the application; the mapping or null.
void* nuvix_graphics_get_shmem(const char* prog_name);
