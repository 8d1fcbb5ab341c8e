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

// The simulated product version, e.g. "6.1.50r161033".
std::string version_text();
std::string hostinfo_text();
std::string systemproperties_text(const std::string& guest_additions_iso);
std::string extpacks_text(bool installed);
std::string bridgedifs_text();

}  // namespace vboxsim
