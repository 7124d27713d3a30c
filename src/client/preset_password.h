// Where the client gets the preset password that its add and login requests
// carry: the environment, or else the operator's terminal.
#pragma once

#include <string>

namespace preset_password {

inline constexpr const char* kEnvironmentVariable = "CORVANE_PASSWORD";

// Returns CORVANE_PASSWORD when it is set and not empty. Otherwise asks on
// the controlling terminal (/dev/tty, even when standard input is a pipe)
// with echo off, and restores the terminal on every way out; Enter alone
// asks again, saying why. Without a terminal, or at Ctrl-D, writes one line
// to stderr and ends the process with status 2. The password is never
// written anywhere.
std::string obtain();

}  // namespace preset_password
