// The client's side of one slot, for tests of the runtime: a fresh slot directory with an
// init-data file and the shared-memory file, the test application started in it, and the
// channels the client writes and reads. Plain C++, usable by tests and benchmarks.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/scratch_dir.h"
#include "app_ipc.h"
#include "shmem.h"
#include "util.h"

#ifndef RUNTIME_APP
#define RUNTIME_APP KELPMOOR_BINARY_DIR "/tests/apps/runtime_app"
#endif

class SlotClient {
  public:
    SlotClient() = default;
    ~SlotClient() {
        stop_heartbeats();
        for (int pid : pids_) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (shm_) detach_shmem_mmap(shm_, sizeof(SHARED_CHANNELS));
    }
    SlotClient(const SlotClient&) = delete;
    SlotClient& operator=(const SlotClient&) = delete;

    const ScratchDir& slot() const { return slot_; }

    // Writes init_data.xml with shm_key -1 and the given further elements.
    void write_init_data(const std::string& elements = "") {
        slot_.write("init_data.xml",
                    "<app_init_data>\n<shm_key>-1</shm_key>\n" + elements + "</app_init_data>\n");
    }
    // Creates the slot's shared-memory file, every channel empty.
    bool create_shared_memory() {
        void* p = nullptr;
        if (create_shmem_mmap((slot_ / MMAPPED_FILE_NAME).c_str(), sizeof(SHARED_CHANNELS), &p)) {
            return false;
        }
        shm_ = static_cast<SHARED_CHANNELS*>(p);
        memset(static_cast<void*>(shm_), 0, sizeof(SHARED_CHANNELS));
        return true;
    }
    // init_data.xml (shm_key -1 plus `elements`) and the shared-memory file.
    bool prepare_attached(const std::string& elements = "") {
        write_init_data(elements);
        return create_shared_memory();
    }
    SHARED_CHANNELS* shm() const { return shm_; }

    // Starts the test application in the slot with `args`; returns its pid (-1 on failure).
    int start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        std::string prog = RUNTIME_APP;
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string dir = slot_.path();
        fflush(nullptr);
        int pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(120);
            execv(argv[0], argv.data());
            _exit(121);
        }
        pids_.push_back(pid);
        return pid;
    }

    // Waits up to `timeout` seconds for `pid` to end; its raw wait status, or -1 when it
    // is still running (it is then killed).
    int wait_exit(int pid, double timeout) {
        const double end = dtime() + timeout;
        while (dtime() < end) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                return status;
            }
            nuvix_sleep(0.02);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        forget(pid);
        return -1;
    }
    // The exit code of a process that exited, -1 for anything else (still running,
    // ended by a signal).
    static int exit_code(int status) {
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Heartbeats every 0.5 s from a thread of this process, until stopped.
    void start_heartbeats(const std::string& text = "<heartbeat/>") {
        stop_heartbeats();
        beating_ = true;
        heart_ = std::thread([this, text] {
            while (beating_) {
                shm_->heartbeat.send_msg(text.c_str());
                for (int i = 0; i < 5 && beating_; i++)
                    nuvix_sleep(0.1);
            }
        });
    }
    void stop_heartbeats() {
        beating_ = false;
        if (heart_.joinable()) heart_.join();
    }

    // Places a message on a client-written channel once the previous one was taken.
    static bool send(MSG_CHANNEL& channel, const std::string& text, double timeout = 5) {
        const double end = dtime() + timeout;
        while (!channel.send_msg(text.c_str())) {
            if (dtime() > end) return false;
            nuvix_sleep(0.01);
        }
        return true;
    }
    bool control(const std::string& text) { return send(shm_->control_request, text); }

    // The next message on an application-written channel within `timeout`; empty if none.
    static std::string receive(MSG_CHANNEL& channel, double timeout) {
        const double end = dtime() + timeout;
        char buf[MSG_CHANNEL_SIZE];
        while (!channel.get_msg(buf)) {
            if (dtime() > end) return "";
            nuvix_sleep(0.01);
        }
        return buf;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(slot_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const { return access((slot_ / name).c_str(), F_OK) == 0; }
    // The runtime's log in the slot.
    std::string log() const { return read("stderr.txt"); }
    // Waits up to `timeout` seconds for `text` to appear in the application's report.
    bool wait_report(const std::string& text, double timeout) const {
        return wait_file("app_report", text, timeout);
    }
    bool wait_log(const std::string& text, double timeout) const {
        return wait_file("stderr.txt", text, timeout);
    }
    // The counter of the application's "spin" step; -1 before the first count.
    long ticks() const {
        std::string t = read("app_ticks");
        return t.empty() ? -1 : atol(t.c_str());
    }

  private:
    bool wait_file(const std::string& name, const std::string& text, double timeout) const {
        const double end = dtime() + timeout;
        while (read(name).find(text) == std::string::npos) {
            if (dtime() > end) return false;
            nuvix_sleep(0.02);
        }
        return true;
    }
    void forget(int pid) {
        for (int& p : pids_) {
            if (p == pid) p = -1;
        }
    }

    ScratchDir slot_;
    SHARED_CHANNELS* shm_ = nullptr;
    std::vector<int> pids_;
    std::atomic<bool> beating_{false};
    std::thread heart_;
};
