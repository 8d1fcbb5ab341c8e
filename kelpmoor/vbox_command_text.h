// How a VBoxManage command is written into the slot's trace and replay files. The replay
// file is a shell script to run by hand, so every value in it is quoted so that no
// character can end the quote, and a control character is written in a form the shell reads
// back to the same byte ($'\n', a POSIX.1-2024 shell such as bash). Both files keep one line
// per command line, whatever the values hold.
#pragma once

#include <string>
#include <string_view>

#include "vbox_command.h"

// `value` as one shell word that reads back as exactly its bytes: single quotes (a ' inside
// written '\''), control characters as $'\ooo' pieces; '' for the empty value.
std::string shell_quoted(std::string_view value);
// The command's line for the replay file: as text() shows it, but a value whose template
// quotes cannot hold it (a " $ ` \ ! or a control character inside, or blanks and shell
// syntax in an unquoted one) is written shell_quoted.
std::string replay_line(const VBOX_COMMAND& command);
