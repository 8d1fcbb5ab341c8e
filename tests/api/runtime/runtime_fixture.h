// A test of the runtime: one slot played by SlotClient. Every test also checks that the
// runtime's log holds no sanitizer report (the application's stderr goes to that log).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "slot_client.h"

class RuntimeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        const std::string log = client.log();
        for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
            EXPECT_EQ(log.find(report), std::string::npos) << log;
        }
    }

    // Runs the application to its end (at most `timeout` seconds); its raw wait status.
    int run(const std::vector<std::string>& args, double timeout = 20) {
        return client.wait_exit(client.start(args), timeout);
    }

    // How often `needle` occurs in `text`.
    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size())) {
            n++;
        }
        return n;
    }

    SlotClient client;
};
