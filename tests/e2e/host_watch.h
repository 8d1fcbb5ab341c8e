// Watching a directory outside the slot while a task runs: every inotify event on its files,
// and their contents to compare before and after.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "task_harness.h"

// Every event on the files of a directory (and on the directory itself) from its creation
// on: opens, reads, writes, creations, deletions, renames, changes of attributes.
class HOST_WATCH {
public:
    explicit HOST_WATCH(const std::string& dir, uint32_t mask = IN_ALL_EVENTS) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) inotify_add_watch(fd, dir.c_str(), mask);
    }
    ~HOST_WATCH() {
        if (fd >= 0) close(fd);
    }
    HOST_WATCH(const HOST_WATCH&) = delete;
    HOST_WATCH& operator=(const HOST_WATCH&) = delete;

    bool watching() const { return fd >= 0; }
    // Leaves out what happens to directories (others list and open "/" all the time).
    bool ignore_directories = false;
    // The events seen so far, one "name: mask" line each.
    std::string events() {
        std::string seen;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (ignore_directories && (e->mask & IN_ISDIR)) continue;
                seen += std::string(e->len ? e->name : ".") + ": " + std::to_string(e->mask) + "\n";
            }
        }
        return seen;
    }

private:
    int fd = -1;
};

// Names and contents of the files of a directory (not following links), to compare.
inline std::map<std::string, std::string> contents_of(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        all[e.path().filename()] = e.is_regular_file() ? read_text(e.path()) : "<not a file>";
    }
    return all;
}
