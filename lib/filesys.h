// Uniform wrappers over the file system: type tests, directory scanning, opening, copying,
// renaming and deleting with a bounded retry for transient failures, directory creation with
// fixed permissions, sizes, and the advisory lock file FILE_LOCK. Paths are NUL-terminated;
// results are 0 or a negative error code unless the function is a yes/no test.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// The size of every path buffer these functions fill.
inline constexpr int NUVIX_PATH_SIZE = 1024;

// The path of the last file nuvix_delete_file could not delete, for the caller's message.
extern char nuvix_failed_file[NUVIX_PATH_SIZE];

// Type tests: false when the path does not exist.
bool is_file(const char* path);                   // regular file; a final link is not followed
bool is_dir(const char* path);                    // directory; a final link is not followed
bool is_symlink(const char* path);
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);
bool nuvix_file_exists(const char* path);         // exists, following links
bool nuvix_file_or_symlink_exists(const char* path);  // exists, links not followed
// True when the directory holds nothing but . and .., or cannot be opened.
bool is_dir_empty(const char* path);

// Directory scanning. dir_scan gives the next name other than . and .., cut to len - 1
// characters into name_out (which may be null): 0, ERR_NOT_FOUND at the end, ERR_READDIR.
DIR* dir_open(const char* path);
int dir_scan(char* name_out, DIR* dirp, int len);
void dir_close(DIR* dirp);

// Iterates over a directory by name, skipping every name that begins with ".".
class DirScanner {
public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // The next name; false at the end or when the directory could not be opened.
    bool scan(std::string& name);

private:
    DIR* dirp;
};

// fopen that never waits for a missing file in a reading mode, retries interrupted opens
// (5 retries, a random wait of up to 1 s before each) and returns close-on-exec streams;
// null with errno telling why when it fails. The open never blocks: a reading mode takes only
// a regular file (links followed; a FIFO or directory fails with EINVAL or EISDIR), a writing
// mode never follows a link at the last component (ELOOP, logged) and takes a regular file
// or a device (/dev/null, /dev/full), never a FIFO.
FILE* nuvix_fopen(const char* path, const char* mode);

// open(2) of a regular file only, without blocking on the way: a FIFO or device that would
// block or answer, a directory or anything else not a regular file is closed again, with
// errno EISDIR or EINVAL. The descriptor is close-on-exec and blocking. -1 on failure.
int nuvix_open_regular(const char* path, int flags, mode_t mode = 0);
// nuvix_open_regular for a file of the slot that is the program's own (written, or read back
// like a checkpoint): a link at the last component is never followed (errno ELOOP) and is
// logged, since whatever planted it wants the program to use another file.
int nuvix_open_slot_file(const char* path, int flags, mode_t mode = 0644);

// Removes what stands at `path` when it is neither a regular file nor a directory (a link,
// never its target, a FIFO, a socket), logging a link, so that a file made there next is the
// caller's own.
void nuvix_remove_planted(const char* path);

// A file of the slot written whole: the text goes into a file beside it ("PATH.tmp", made
// afresh: whatever stood there, a link included, is removed, never followed; a name too long
// for the suffix is cut first), which commit renames over PATH. A link at PATH is so
// replaced, never written through, and a reader sees the old file or the new one. Links
// found at either name are logged.
class FILE_REPLACEMENT {
public:
    explicit FILE_REPLACEMENT(const char* path);
    ~FILE_REPLACEMENT();  // an uncommitted file is closed and removed
    FILE_REPLACEMENT(const FILE_REPLACEMENT&) = delete;
    FILE_REPLACEMENT& operator=(const FILE_REPLACEMENT&) = delete;

    // The stream to write into; null (errno telling why) when the file could not be made.
    FILE* f = nullptr;
    // Closes the stream (with `sync`, after it reached the disk) and puts the file in place.
    // 0, ERR_FOPEN when there was no stream, ERR_WRITE or ERR_RENAME; after a failure the
    // old file is untouched and the new one removed.
    int commit(bool sync = false);

private:
    std::string path, temp;
};
// 0 when the path is gone (or never was); retries for 5 s, then ERR_UNLINK with the path in
// nuvix_failed_file.
int nuvix_delete_file(const char* path);
// Renames, falling back to the system's mv across file systems; retries for 5 s.
// 0, ERR_FILE_MISSING when `from` does not exist, or ERR_RENAME.
int nuvix_rename(const char* from, const char* to);
// Copies the contents only: 0, ERR_FOPEN, ERR_FREAD or ERR_FWRITE.
int nuvix_copy(const char* from, const char* to);
// Mode, owner and group of `from` (a link not followed) onto `to`:
// 0, ERR_STAT, ERR_CHMOD or ERR_CHOWN.
int nuvix_copy_attributes(const char* from, const char* to);
// Creates an empty file unless the path exists: 0 or -1.
int nuvix_touch_file(const char* path);
int nuvix_truncate(const char* path, double size);  // 0 or ERR_TRUNCATE
int file_size(const char* path, double& size);      // 0 or ERR_NOT_FOUND
// A directory with mode 0771 whatever the process's mask; an existing directory is left
// alone. 0 or ERR_MKDIR.
int nuvix_mkdir(const char* path);
// Creates the directories of `filepath` below `base` (not its last component):
// base/a, base/a/b, ... 0, ERR_BUFFER_OVERFLOW or the first error of nuvix_mkdir.
int nuvix_make_dirs(const char* base, const char* filepath);
int nuvix_rmdir(const char* path);                  // 0 or ERR_RMDIR
// Sets the group (owner unchanged); gid 0 does nothing. 0 or ERR_CHOWN.
int nuvix_chown(const char* path, int gid);
// Removes everything inside dir and keeps dir. Links inside are removed, never followed.
// A directory that cannot be opened counts as clean. 0 or the first deletion error.
int clean_out_dir(const char* dir);
// The sum of the sizes of the regular files in dir (and in its subdirectories when
// `recurse`); links count nothing. 0 or ERR_OPENDIR.
int dir_size(const char* dir, double& size, bool recurse);
// Fills buf (NUVIX_PATH_SIZE bytes) with the working directory.
void nuvix_getcwd(char* buf);
// The working directory, then "/" and `rel` when `rel` is not empty, into out
// (NUVIX_PATH_SIZE bytes, truncated).
void relative_to_absolute(const char* rel, char* out);
// Total and free-to-unprivileged bytes of the file system holding path: 0 or ERR_STATFS.
int get_filesystem_info(double& total, double& free, const char* path);

// An advisory write lock held on an open file; it binds only processes that use it too.
// Dropped when the process ends (the file stays), or by unlock (the file goes).
class FILE_LOCK {
public:
    int fd = -1;
    bool locked = false;

    FILE_LOCK() = default;
    ~FILE_LOCK();  // closes fd; does not delete the file
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Takes the lock without waiting: 0, ERR_OPEN, or ERR_FCNTL when another process holds
    // it (the descriptor stays open for the next attempt).
    int lock(const char* filename);
    // Releases the lock and deletes the file: 0.
    int unlock(const char* filename);
};
