// Slot preparation as the client does it: the directory, the task's files (copied, or as
// link files or symbolic links into the project directory) and the shared-memory file.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "error_numbers.h"
#include "filesys.h"
#include "session.h"
#include "shmem.h"

namespace fs = std::filesystem;

namespace {

int fail(CLIENT_SESSION& s, int code, const std::string& why) {
    s.setup_error = why;
    return code;
}

// The path a link file or symbolic link in the slot names: relative to the slot when the
// project directory can be reached that way (the usual "../../projects/x/name"), else
// absolute.
std::string link_target(const CLIENT_SESSION& s, const std::string& name) {
    std::error_code ec;
    const fs::path target = fs::absolute(fs::path(s.opts.project_dir) / name, ec);
    if (ec) return s.opts.project_dir + "/" + name;
    const fs::path rel = fs::relative(target, s.slot, ec);
    return ec || rel.empty() ? target.string() : rel.string();
}

int place_file(CLIENT_SESSION& s, const TASK_FILE& f) {
    const std::string dest = s.slot + "/" + f.logical;
    if (nuvix_file_or_symlink_exists(dest.c_str())) {
        const int retval = nuvix_delete_file(dest.c_str());
        if (retval) return fail(s, retval, "cannot replace " + dest);
    }
    switch (f.placement) {
    case FILE_PLACEMENT::copy: {
        if (!is_file_follow_symlinks(f.source.c_str())) {
            return fail(s, ERR_FILE_MISSING, "no file " + f.source + " to copy");
        }
        const int retval = nuvix_copy(f.source.c_str(), dest.c_str());
        return retval ? fail(s, retval, "cannot copy " + f.source + " to " + dest) : 0;
    }
    case FILE_PLACEMENT::link_file: {
        if (!is_file_follow_symlinks((s.opts.project_dir + "/" + f.source).c_str())) {
            return fail(s, ERR_FILE_MISSING, "no file " + f.source + " in the project directory");
        }
        FILE* out = fopen(dest.c_str(), "w");
        if (!out) return fail(s, ERR_FOPEN, "cannot create link file " + dest);
        const bool ok = fprintf(out, "<soft_link>%s</soft_link>\n",
                                link_target(s, f.source).c_str()) > 0;
        return fclose(out) == 0 && ok ? 0 : fail(s, ERR_FWRITE, "cannot write " + dest);
    }
    case FILE_PLACEMENT::symlink:
        if (!is_file_follow_symlinks((s.opts.project_dir + "/" + f.source).c_str())) {
            return fail(s, ERR_FILE_MISSING, "no file " + f.source + " in the project directory");
        }
        if (symlink(link_target(s, f.source).c_str(), dest.c_str()) != 0) {
            return fail(s, ERR_FOPEN, "cannot create symbolic link " + dest);
        }
        return 0;
    }
    return ERR_INVALID_PARAM;
}

}  // namespace

int prepare_slot(CLIENT_SESSION& s) {
    std::error_code ec;
    fs::create_directories(s.opts.slot_dir, ec);
    if (!is_dir_follow_symlinks(s.opts.slot_dir.c_str())) {
        return fail(s, ERR_MKDIR, "cannot create slot directory " + s.opts.slot_dir);
    }
    s.slot = fs::absolute(s.opts.slot_dir, ec).lexically_normal().string();
    if (!s.slot.empty() && s.slot.back() == '/') s.slot.pop_back();

    for (const auto& f : s.opts.files) {
        const int retval = place_file(s, f);
        if (retval) return retval;
    }
    // Ending files of an earlier session would read as this run's ending.
    for (const char* name : {FINISH_FILE_NAME, TEMPORARY_EXIT_FILE_NAME}) {
        const std::string path = s.slot + "/" + name;
        if (nuvix_delete_file(path.c_str()) != 0) return fail(s, ERR_UNLINK, "cannot remove " + path);
    }

    // A file left by an earlier session keeps its length; the channels are emptied anyway.
    const std::string shm_path = s.slot + "/" + CHANNEL_FILE_NAME;
    void* p = nullptr;
    const int retval = create_shmem_mmap(shm_path.c_str(), CHANNEL_BLOCK_BYTES, &p);
    if (retval) return fail(s, retval, "cannot create " + shm_path);
    s.channels.attach(p);
    reset_channels(s);
    return 0;
}
