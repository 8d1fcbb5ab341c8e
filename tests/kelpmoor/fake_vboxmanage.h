// A stand-in VBoxManage for the controller's tests: a small script, first on PATH, that
// records the argument vector of every call and prints the reply the test chose.
//
// Replies, first match wins, in the fake's directory: "reply.N" for the N-th call,
// "reply.ARG1.ARG2" and "reply.ARG1" by the arguments after -q (so "reply.list.hostinfo",
// "reply.--version"), then "reply". "stderr" is printed on standard error by every call.
// The exit status is chosen the same way from "status.N", "status.ARG1.ARG2", "status.ARG1"
// and "status" (0 when there is none).
// The test also runs in a fresh slot directory of its own, where the trace files go.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../lib/scratch_dir.h"

class FAKE_VBOXMANAGE {
  public:
    FAKE_VBOXMANAGE() {
        std::string script =
            "#!/bin/sh\n"
            "d='" +
            bin.path() +
            "'\n"
            "n=$(( $(cat \"$d/calls\" 2>/dev/null || echo 0) + 1 ))\n"
            "echo $n > \"$d/calls\"\n"
            "printf '%s\\0' \"$@\" > \"$d/argv.$n\"\n"
            "for f in \"reply.$n\" \"reply.$2.$3\" \"reply.$2\" reply; do\n"
            "  if [ -f \"$d/$f\" ]; then cat \"$d/$f\"; break; fi\n"
            "done\n"
            "if [ -f \"$d/stderr\" ]; then cat \"$d/stderr\" >&2; fi\n"
            "if [ -f \"$d/hang\" ]; then echo $$ > \"$d/pid.$n\"; exec sleep \"$(cat \"$d/hang\")\"; fi\n"
            "for f in \"status.$n\" \"status.$2.$3\" \"status.$2\" status; do\n"
            "  if [ -f \"$d/$f\" ]; then exit $(cat \"$d/$f\"); fi\n"
            "done\n"
            "exit 0\n";
        chmod(bin.write("VBoxManage", script).c_str(), 0755);

        const char* path = getenv("PATH");
        old_path = path ? path : "";
        setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
        char cwd[4096];
        old_dir = getcwd(cwd, sizeof cwd) ? cwd : "/";
        if (chdir(slot.path().c_str()) != 0) abort();
    }
    ~FAKE_VBOXMANAGE() {
        setenv("PATH", old_path.c_str(), 1);
        if (chdir(old_dir.c_str()) != 0) abort();
    }
    FAKE_VBOXMANAGE(const FAKE_VBOXMANAGE&) = delete;
    FAKE_VBOXMANAGE& operator=(const FAKE_VBOXMANAGE&) = delete;

    // The fake's absolute path, the program a command runs.
    std::string program() const { return bin / "VBoxManage"; }

    // What the fake prints for the calls `key` selects ("" for every call, "3" for the
    // third, "list.hostinfo" for that command).
    void reply(const std::string& key, const std::string& text) const {
        bin.write(key.empty() ? "reply" : "reply." + key, text);
    }
    void stderr_text(const std::string& text) const { bin.write("stderr", text); }
    // The exit status of the calls `key` selects, as for reply.
    void exit_status(const std::string& key, int status) const {
        bin.write(key.empty() ? "status" : "status." + key, std::to_string(status));
    }
    // Every call sleeps `seconds` after its reply.
    void hang(double seconds) const { bin.write("hang", std::to_string(seconds)); }
    // The process id of call n while it hung, 0 when it did not.
    int hung_pid(int n) const {
        std::ifstream in(bin / ("pid." + std::to_string(n)));
        int pid = 0;
        in >> pid;
        return pid;
    }

    int calls() const {
        std::ifstream in(bin / "calls");
        int n = 0;
        in >> n;
        return n;
    }
    // The argument vector of call n (from 1), program name left out.
    std::vector<std::string> argv(int n) const {
        std::ifstream in(bin / ("argv." + std::to_string(n)), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::vector<std::string> args;
        std::string arg;
        for (char c : all.str()) {
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        return args;
    }

    ScratchDir bin;   // the fake and its records
    ScratchDir slot;  // the working directory while the fake is in place

  private:
    std::string old_path;
    std::string old_dir;
};

// The contents of a file, or "" when it cannot be read.
inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}
