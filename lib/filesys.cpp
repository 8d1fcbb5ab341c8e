// File-system wrappers and FILE_LOCK. The only process-wide state is nuvix_failed_file.
#include "filesys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"
#include "util.h"

extern char** environ;

char nuvix_failed_file[NUVIX_PATH_SIZE];

namespace {

// How long deletes and renames keep retrying, and the longest wait between two tries.
constexpr double RETRY_SECONDS = 5;
constexpr double RETRY_MAX_WAIT = 2;
// How often an interrupted fopen is tried again, and the longest wait before each try.
constexpr int FOPEN_RETRIES = 5;
constexpr double FOPEN_MAX_WAIT = 1;
constexpr size_t COPY_BLOCK = 65536;

void random_wait(double max_seconds) {
    nuvix_sleep(max_seconds * rand() / static_cast<double>(RAND_MAX));
}

bool lstat_ok(const char* path, struct stat& sb) { return lstat(path, &sb) == 0; }
bool stat_ok(const char* path, struct stat& sb) { return stat(path, &sb) == 0; }

// Copies src into a buffer of `size` bytes, cut to size - 1 characters.
void copy_cut(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The path as an argument that mv cannot take for an option.
std::string not_an_option(const char* path) {
    if (path[0] == '-') return std::string("./") + path;
    return path;
}

// Moves with the system's mv, run directly with the two paths as its arguments.
int move_with_mv(const char* from, const char* to) {
    std::string a = not_an_option(from), b = not_an_option(to);
    char* argv[] = {const_cast<char*>("mv"), a.data(), b.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/mv", nullptr, nullptr, argv, environ) != 0) return ERR_RENAME;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

// rename, with mv only where rename cannot work: across file systems. For other failures
// mv would do something else (move `from` into a directory named `to`).
int move_file(const char* from, const char* to) {
    if (rename(from, to) == 0) return 0;
    if (errno != EXDEV) return ERR_RENAME;
    return move_with_mv(from, to);
}

// Whether the open descriptor is still the file that `path` names.
bool is_same_file(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

bool is_file(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISREG(sb.st_mode);
}

bool is_dir(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISLNK(sb.st_mode);
}

bool is_file_follow_symlinks(const char* path) {
    struct stat sb;
    return stat_ok(path, sb) && S_ISREG(sb.st_mode);
}

bool is_dir_follow_symlinks(const char* path) {
    struct stat sb;
    return stat_ok(path, sb) && S_ISDIR(sb.st_mode);
}

bool nuvix_file_exists(const char* path) {
    struct stat sb;
    return stat_ok(path, sb);
}

bool nuvix_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb);
}

bool is_dir_empty(const char* path) {
    DIR* dirp = dir_open(path);
    if (!dirp) return true;
    bool empty = dir_scan(nullptr, dirp, 0) != 0;
    dir_close(dirp);
    return empty;
}

DIR* dir_open(const char* path) { return opendir(path); }

int dir_scan(char* name_out, DIR* dirp, int len) {
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dirp);
        if (!entry) return errno ? ERR_READDIR : ERR_NOT_FOUND;
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        if (name_out && len > 0) copy_cut(name_out, entry->d_name, static_cast<size_t>(len));
        return 0;
    }
}

void dir_close(DIR* dirp) {
    if (dirp) closedir(dirp);
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() { dir_close(dirp); }

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (dirent* entry = readdir(dirp)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

namespace {

// The open(2) flags of an fopen mode ("r", "w", "a", each with "+" and "b" as wanted).
int open_flags_of(const char* mode) {
    const int access = strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    switch (mode[0]) {
        case 'w': return access | O_CREAT | O_TRUNC;
        case 'a': return access | O_CREAT | O_APPEND;
        default: return access;
    }
}

// open(2) that never blocks on the way, of a regular file (or, with `devices`, a device too:
// only root makes those, and a link to one is never followed for writing). The descriptor is
// close-on-exec and blocking.
int open_checked(const char* path, int flags, mode_t mode, bool devices) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat sb;
    int error = 0;
    if (fstat(fd, &sb) != 0) {
        error = errno;
    } else if (!S_ISREG(sb.st_mode) &&
               !(devices && (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)))) {
        error = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    } else if (!(flags & O_NONBLOCK)) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void log_link(const char* path, const char* what) {
    fprintf(stderr, "%s: '%s' is a symbolic link; %s\n", time_to_string(dtime()), path, what);
}

// A link at the last component fails with ELOOP and is logged.
int open_not_following(const char* path, int flags, mode_t mode, bool devices) {
    int fd = open_checked(path, flags | O_NOFOLLOW, mode, devices);
    if (fd < 0 && errno == ELOOP) {
        log_link(path, "it is not followed");
        errno = ELOOP;
    }
    return fd;
}

}  // namespace

int nuvix_open_regular(const char* path, int flags, mode_t mode) {
    return open_checked(path, flags, mode, false);
}

int nuvix_open_slot_file(const char* path, int flags, mode_t mode) {
    return open_not_following(path, flags, mode, false);
}

FILE* nuvix_fopen(const char* path, const char* mode) {
    const bool reading = mode[0] == 'r';
    if (reading && !nuvix_file_exists(path)) return nullptr;
    const int flags = open_flags_of(mode);
    int fd = -1;
    for (int retries = 0;; retries++) {
        fd = reading ? nuvix_open_regular(path, flags) : open_not_following(path, flags, 0666, true);
        if (fd >= 0) break;
        if (retries == FOPEN_RETRIES) return nullptr;
        int error = errno;
        if (error != EINTR) return nullptr;
        random_wait(FOPEN_MAX_WAIT);
        // The wait may itself be interrupted: the caller learns why the open failed.
        errno = error;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

void nuvix_remove_planted(const char* path) {
    struct stat sb;
    if (lstat(path, &sb) != 0 || S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) return;
    if (S_ISLNK(sb.st_mode)) log_link(path, "it is removed, not followed");
    unlink(path);
}

namespace {

// "PATH.tmp"; for a last component too long to take the suffix, its start is taken, so the
// temporary file still lies beside the file.
std::string temporary_name_of(const std::string& path) {
    constexpr size_t NAME_MAX_BYTES = 255;
    const size_t base = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    std::string temp = path;
    if (temp.size() - base + 4 > NAME_MAX_BYTES) temp.resize(base + NAME_MAX_BYTES - 4);
    return temp + ".tmp";
}

}  // namespace

FILE_REPLACEMENT::FILE_REPLACEMENT(const char* path_)
    : path(path_), temp(temporary_name_of(path)) {
    // A file left by an interrupted write goes as well: the new one is made exclusively.
    nuvix_remove_planted(temp.c_str());
    if (is_file(temp.c_str())) unlink(temp.c_str());
    int fd = nuvix_open_slot_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return;
    f = fdopen(fd, "w");
    if (!f) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        errno = error;
    }
}

FILE_REPLACEMENT::~FILE_REPLACEMENT() {
    if (!f) return;
    fclose(f);
    unlink(temp.c_str());
}

int FILE_REPLACEMENT::commit(bool sync) {
    if (!f) return ERR_FOPEN;
    bool written = fflush(f) == 0 && !ferror(f);
    if (written && sync) written = fsync(fileno(f)) == 0;
    if (fclose(f) != 0) written = false;
    f = nullptr;
    int retval = written ? 0 : ERR_WRITE;
    if (!retval) {
        struct stat sb;
        if (lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
            log_link(path.c_str(), "it is replaced, not followed");
        }
        // rename(2) itself, not nuvix_rename: only it replaces the file in one step, and
        // its fallback to mv would move the file into a directory standing at the path.
        if (rename(temp.c_str(), path.c_str()) != 0) retval = ERR_RENAME;
    }
    if (retval) unlink(temp.c_str());
    return retval;
}

int nuvix_delete_file(const char* path) {
    // A dangling link counts as something to delete: stat would call it missing.
    if (!nuvix_file_or_symlink_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double first_failure = dtime();
    while (dtime() < first_failure + RETRY_SECONDS) {
        random_wait(RETRY_MAX_WAIT);
        if (unlink(path) == 0) return 0;
    }
    copy_cut(nuvix_failed_file, path, sizeof nuvix_failed_file);
    return ERR_UNLINK;
}

int nuvix_rename(const char* from, const char* to) {
    int retval = move_file(from, to);
    if (retval == 0) return 0;
    if (!nuvix_file_or_symlink_exists(from)) return ERR_FILE_MISSING;
    double first_failure = dtime();
    while (dtime() < first_failure + RETRY_SECONDS) {
        random_wait(RETRY_MAX_WAIT);
        retval = move_file(from, to);
        if (retval == 0) return 0;
    }
    return retval;
}

int nuvix_copy(const char* from, const char* to) {
    FILE* src = nuvix_fopen(from, "rb");
    if (!src) return ERR_FOPEN;
    FILE* dst = nuvix_fopen(to, "wb");
    if (!dst) {
        fclose(src);
        return ERR_FOPEN;
    }
    std::vector<char> block(COPY_BLOCK);
    int retval = 0;
    for (;;) {
        size_t n = fread(block.data(), 1, block.size(), src);
        if (n == 0) {
            // A read error is not the end of the file: the copy would be silently short.
            if (ferror(src)) retval = ERR_FREAD;
            break;
        }
        if (fwrite(block.data(), 1, n, dst) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    fclose(src);
    // Buffered data is written here; its failure is a failed copy too.
    if (fclose(dst) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

int nuvix_copy_attributes(const char* from, const char* to) {
    struct stat sb;
    if (!lstat_ok(from, sb)) return ERR_STAT;
    if (chmod(to, sb.st_mode & 07777) != 0) return ERR_CHMOD;
    if (chown(to, sb.st_uid, sb.st_gid) != 0) return ERR_CHOWN;
    return 0;
}

int nuvix_touch_file(const char* path) {
    if (nuvix_file_or_symlink_exists(path)) return 0;
    FILE* f = fopen(path, "we");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int nuvix_truncate(const char* path, double size) {
    return truncate(path, static_cast<off_t>(size)) == 0 ? 0 : ERR_TRUNCATE;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (!stat_ok(path, sb)) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int nuvix_mkdir(const char* path) {
    if (is_dir_follow_symlinks(path)) return 0;
    // The mode is set explicitly rather than by clearing the process's mask, which would
    // also loosen files that another thread creates meanwhile.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    if (chmod(path, 0771) != 0) return ERR_MKDIR;
    return 0;
}

int nuvix_make_dirs(const char* base, const char* filepath) {
    if (strlen(base) + strlen(filepath) >= NUVIX_PATH_SIZE) return ERR_BUFFER_OVERFLOW;
    std::string dir = base;
    for (const char* p = filepath; const char* slash = strchr(p, '/'); p = slash + 1) {
        dir += '/';
        dir.append(p, static_cast<size_t>(slash - p));
        int retval = nuvix_mkdir(dir.c_str());
        if (retval) return retval;
    }
    return 0;
}

int nuvix_rmdir(const char* path) { return rmdir(path) == 0 ? 0 : ERR_RMDIR; }

int nuvix_chown(const char* path, int gid) {
    if (gid == 0) return 0;
    return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0 ? 0 : ERR_CHOWN;
}

int clean_out_dir(const char* dir) {
    DIR* dirp = dir_open(dir);
    if (!dirp) return 0;
    char name[NUVIX_PATH_SIZE];
    int retval = 0;
    while (dir_scan(name, dirp, sizeof name) == 0) {
        std::string path = std::string(dir) + "/" + name;
        // Opening a link to a directory would empty the directory it points to.
        if (!is_symlink(path.c_str())) {
            clean_out_dir(path.c_str());
            rmdir(path.c_str());
        }
        retval = nuvix_delete_file(path.c_str());
        if (retval) break;
    }
    dir_close(dirp);
    return retval;
}

int dir_size(const char* dir, double& size, bool recurse) {
    size = 0;
    DIR* dirp = dir_open(dir);
    if (!dirp) return ERR_OPENDIR;
    char name[NUVIX_PATH_SIZE];
    while (dir_scan(name, dirp, sizeof name) == 0) {
        std::string path = std::string(dir) + "/" + name;
        struct stat sb;
        if (!lstat_ok(path.c_str(), sb)) continue;
        if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(sb.st_size);
        } else if (S_ISDIR(sb.st_mode) && recurse) {
            double sub;
            if (dir_size(path.c_str(), sub, true) == 0) size += sub;
        }
    }
    dir_close(dirp);
    return 0;
}

void nuvix_getcwd(char* buf) {
    if (!getcwd(buf, NUVIX_PATH_SIZE)) buf[0] = 0;
}

void relative_to_absolute(const char* rel, char* out) {
    char cwd[NUVIX_PATH_SIZE];
    nuvix_getcwd(cwd);
    std::string path = cwd;
    if (rel[0]) path = path + "/" + rel;
    copy_cut(out, path.c_str(), NUVIX_PATH_SIZE);
}

int get_filesystem_info(double& total, double& free, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATFS;
    }
    total = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_blocks);
    free = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_bavail);
    return 0;
}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* filename) {
    // A holder's unlock removes the file; a lock then taken on the removed file would exclude
    // nobody, so a descriptor that no longer names the file is reopened.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (fd >= 0 && !is_same_file(fd, filename)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // A FIFO here would hold the start for ever, and a link would create its target.
            fd = nuvix_open_slot_file(filename, O_WRONLY | O_CREAT, 0664);
            if (fd < 0) return ERR_OPEN;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
        if (is_same_file(fd, filename)) {
            locked = true;
            return 0;
        }
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
    // Removed while still held, so no other process can lock the old file in between.
    nuvix_delete_file(filename);
    if (fd >= 0) close(fd);
    fd = -1;
    locked = false;
    return 0;
}
