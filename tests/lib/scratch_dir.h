// A fresh directory under /tmp for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/kelpmoor_test_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `contents` into the file `rel` below the directory and returns its path.
    std::string write(const std::string& rel, const std::string& contents) const {
        std::string p = *this / rel;
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }

private:
    std::string path_;
};
