// Whole task lives of the runtime under the client simulator: the test application runs
// in a slot that clientsim prepares, with heartbeats and a script of requests, and the
// test reads clientsim's report and the slot.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../clientsim/json_reader.h"
#include "../../lib/scratch_dir.h"

class ClientsimTest : public ::testing::Test {
  protected:
    // Runs the test application under clientsim with `script` and the application's
    // `args`; parses the report.
    JSON session(const std::string& script, const std::vector<std::string>& args,
                 const std::vector<std::string>& clientsim_options = {}) {
        dir.write("script", script);
        std::vector<std::string> argv = {
            CLIENTSIM,           "--slot",  slot(),      "--script", dir / "script",   "--report",
            dir / "report.json", "--quiet", "--timeout", "60",       "--max-restarts", "0"};
        argv.insert(argv.end(), clientsim_options.begin(), clientsim_options.end());
        argv.push_back("--");
        argv.push_back(RUNTIME_APP);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c;
        for (auto& a : argv)
            c.push_back(a.data());
        c.push_back(nullptr);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(c[0], c.data());
            _exit(127);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = read("report.json", dir.path());
        try {
            return JSON_READER(text).parse();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << text;
            return JSON();
        }
    }
    std::string slot() const { return dir / "slot"; }
    static std::string read(const std::string& name, const std::string& where) {
        std::ifstream in(where + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string log() const { return read("stderr.txt", slot()); }

    void TearDown() override {
        const std::string text = log();
        for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
            EXPECT_EQ(text.find(report), std::string::npos) << text;
        }
    }

    ScratchDir dir;
};

// The options of an application that leaves every request to the runtime.
inline const std::vector<std::string> direct = {"main_process=1", "watch_heartbeat=1",
                                                "obey_control_msgs=1", "act_directly=1",
                                                "report_status=1"};

// The application's flags followed by its steps.
inline std::vector<std::string> with(std::vector<std::string> flags,
                                     const std::vector<std::string>& steps) {
    flags.insert(flags.end(), steps.begin(), steps.end());
    return flags;
}
