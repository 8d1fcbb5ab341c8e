// What the simulator prints: result codes and error lines in VBoxManage's style, and the
// texts of the informational commands. Commands write into the two buffers here; the
// dispatcher prints them at the end (after any fault rule has edited standard output).
#pragma once

#include <string>

namespace vboxsim {

struct ResultCode {
    const char* name;
    unsigned code;
};

inline constexpr ResultCode E_OBJECT_NOT_FOUND{"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001};
inline constexpr ResultCode E_INVALID_VM_STATE{"VBOX_E_INVALID_VM_STATE", 0x80bb0002};
inline constexpr ResultCode E_FILE_ERROR{"VBOX_E_FILE_ERROR", 0x80bb0004};
inline constexpr ResultCode E_IPRT_ERROR{"VBOX_E_IPRT_ERROR", 0x80bb0005};
inline constexpr ResultCode E_INVALID_OBJECT_STATE{"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007};
inline constexpr ResultCode E_OBJECT_IN_USE{"VBOX_E_OBJECT_IN_USE", 0x80bb000c};
inline constexpr ResultCode E_INVALIDARG{"E_INVALIDARG", 0x80070057};
inline constexpr ResultCode E_FAIL{"E_FAIL", 0x80004005};

// The standard output and standard error a command has produced so far.
std::string& out_buffer();
std::string& err_buffer();

void say(const std::string& text);

// Error with a result code: the message, a "Details: code NAME (0x...), component ...,
// interface ..." line and a "Context:" line. Returns the exit status (1).
int error(const ResultCode& rc, const std::string& message, const std::string& component,
          const std::string& interface, const std::string& context);

// Error without a result code (VBoxManage prints some that way). Returns 1.
int plain_error(const std::string& message);

// A malformed command line. Returns the exit status of a syntax error (2).
int syntax_error(const std::string& message);

// "Could not find a registered machine named '...'" with VBOX_E_OBJECT_NOT_FOUND.
int machine_not_found(const std::string& name);
// The machine's session is held by a running VM process (0x80bb0007).
int session_locked(const std::string& name);
// "Machine '...' is not currently running" (no result code, as VBoxManage prints it).
int not_running(const std::string& name);

// The simulated product version: "6.1.50r161033" unless a fault rule chose another
// (set_simulated_version, from the `version=` effect). version_text ends in a line break.
void set_simulated_version(const std::string& version);
std::string version_text();
// Whether the simulated version is at least major.minor.
bool version_at_least(int major, int minor);

// The kernel-driver warnings a Linux host's VBoxManage prints before its normal output:
// "module" as VirtualBox's own package words it, "device" as the distributions' packages do.
// Empty for any other kind.
std::string driver_warning_text(const std::string& kind);

// A power-up the VM process refused for `marker` (a VERR_ code such as VERR_VMX_NO_VMX):
// the reason as startvm and the VM log give it, "VT-x is not available (VERR_VMX_NO_VMX)".
std::string power_up_failure_text(const std::string& marker);
// The status code the VM log's "Power up failed (vrc=...)" line names for `marker`.
std::string power_up_failure_vrc(const std::string& marker);
// startvm's answer to a refused power-up: the reason and the Details line. Returns 1.
int power_up_error(const std::string& marker);

std::string hostinfo_text();
std::string systemproperties_text(const std::string& guest_additions_iso);
// The pack under the name the simulated version gives it (renamed in 7.1).
std::string extpacks_text(bool installed);
std::string bridgedifs_text();

}  // namespace vboxsim
