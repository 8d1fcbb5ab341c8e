// A slot directory of the fuzz target's own, made the working directory for the span of
// one input: the runtime reads and writes slot files by relative names, while libFuzzer
// keeps its corpus under paths relative to where it was started.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

class FUZZ_SLOT {
  public:
    FUZZ_SLOT() : back_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (back_ < 0 || chdir(path()) != 0) abort();
    }
    ~FUZZ_SLOT() {
        if (fchdir(back_) != 0) abort();
        close(back_);
    }
    FUZZ_SLOT(const FUZZ_SLOT&) = delete;
    FUZZ_SLOT& operator=(const FUZZ_SLOT&) = delete;

  private:
    // Made at the first use, removed when the process exits. A plain array, so that it
    // is still there when the exit handler runs.
    static const char* path() {
        static char dir[] = "/tmp/kelpmoor_fuzz_slot_XXXXXX";
        static const bool made = [] {
            if (!mkdtemp(dir)) abort();
            atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            });
            return true;
        }();
        (void)made;
        return dir;
    }
    int back_;
};
