// What a controller test changes in the process and must give back: environment variables,
// the controller's process-wide seams, and standard error (where the wrapper logs).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vbox_vboxmanage.h"

// Sets an environment variable (or removes it with nullopt), or with the name alone only
// remembers it; the value it had is restored at the end.
class ENV_VALUE {
  public:
    explicit ENV_VALUE(const char* name) : name(name) {
        if (const char* old = getenv(name)) saved = old;
    }
    ENV_VALUE(const char* name, std::optional<std::string> value) : ENV_VALUE(name) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ENV_VALUE() {
        if (saved) {
            setenv(name, saved->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ENV_VALUE(const ENV_VALUE&) = delete;
    ENV_VALUE& operator=(const ENV_VALUE&) = delete;

    // The value it had before.
    std::string before() const { return saved.value_or(""); }

  private:
    const char* name;
    std::optional<std::string> saved;
};

// The controller's clock, runtime and install places as they were, put back at the end.
class SAVED_SEAMS {
  public:
    SAVED_SEAMS()
        : clock(vbox_clock), runtime(vbox_runtime), locations(vboxmanage::install_locations) {}
    ~SAVED_SEAMS() {
        vbox_clock = clock;
        vbox_runtime = runtime;
        vboxmanage::install_locations = locations;
    }
    SAVED_SEAMS(const SAVED_SEAMS&) = delete;
    SAVED_SEAMS& operator=(const SAVED_SEAMS&) = delete;

  private:
    VBOX_CLOCK clock;
    VBOX_RUNTIME runtime;
    std::vector<std::string> locations;
};

// Standard error from construction on: text() ends the capture at its first call and then
// keeps returning what was written; restart() captures afresh. One per test at a time.
class CAPTURED_LOG {
  public:
    CAPTURED_LOG() { ::testing::internal::CaptureStderr(); }
    ~CAPTURED_LOG() { text(); }
    CAPTURED_LOG(const CAPTURED_LOG&) = delete;
    CAPTURED_LOG& operator=(const CAPTURED_LOG&) = delete;

    const std::string& text() {
        if (capturing) {
            captured = ::testing::internal::GetCapturedStderr();
            capturing = false;
        }
        return captured;
    }
    void restart() {
        text();
        ::testing::internal::CaptureStderr();
        capturing = true;
    }

  private:
    std::string captured;
    bool capturing = true;
};
