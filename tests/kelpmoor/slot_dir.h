// A test runs in a fresh slot directory: the wrapper opens its files by plain names in the
// working directory, so the fixture moves there and back.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../lib/scratch_dir.h"

class SlotDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(slot.path().empty());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        previous_dir = buf;
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_dir.c_str()), 0); }

    ScratchDir slot;
    std::string previous_dir;
};

// The whole content of a file, or "<missing>".
inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
