// Shared memory between the client and an application: memory-mapped files (what the client
// uses for a slot) and System V segments (when the init data names a key). Every function
// returns 0 or a negative error code; failures of System V calls are also described on
// standard error in perror's form.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Maps `size` bytes of the file at `path`, creating it (mode 0666) or extending it with a
// zero byte at the last offset when it is shorter; a longer file keeps its length. `*pp`
// is null unless this succeeds. Size 0, or a failure to open, extend or map: ERR_SHMGET.
int create_shmem_mmap(const char* path, size_t size, void** pp);

// Maps the whole of an existing, non-empty file. `*pp` is null unless this succeeds; when
// `mapped_size` is given it receives the length mapped (0 on failure), which the caller
// needs to detach and to check that the file is as long as it expects. ERR_SHMGET on any
// failure, including a missing or empty file.
int attach_shmem_mmap(const char* path, void** pp, size_t* mapped_size = nullptr);

// Unmaps `size` bytes at `p`; returns munmap's result.
int detach_shmem_mmap(void* p, size_t size);

// A mapped file belongs to whoever created it; there is nothing to destroy. Returns 0.
int destroy_shmem_mmap(key_t key);

// Gets or creates the segment `key` of `size` bytes (mode 0666, else 0600), gives it group
// `gid` when that is non-zero, and attaches it as attach_shmem does.
int create_shmem(key_t key, int size, gid_t gid, void** pp);

// Attaches the existing segment `key` at an address of the system's choice; when
// `segment_size` is given it receives the segment's length (0 on failure), for the caller to
// check that the segment is as long as it expects. ERR_SHMGET if there is no such segment
// (or its status cannot be read), ERR_SHMAT if it cannot be attached.
int attach_shmem(key_t key, void** pp, size_t* segment_size = nullptr);

// Removes the segment `key`; 0 if there is none. ERR_SHMCTL when it cannot be removed.
int destroy_shmem(key_t key);

// Detaches a segment attached at `p`; returns shmdt's result.
int detach_shmem(void* p);

// Describes the segment `key` on standard error; ERR_SHMGET if there is none.
int print_shmem_info(key_t key);
