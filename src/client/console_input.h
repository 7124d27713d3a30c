// Standard input as the console reads it: a stdio stream whose every refill
// first waits in the client's one wait, which also watches the exit-signal
// pipe and the connection, so that a signal ends the client while it waits
// for a number, and a read error is told apart from the end of input with
// its own errno.
#pragma once

#include <cstdio>

namespace console_input {

// Waits until fd is readable: 0, or an errno (EINTR once a signal has come).
using WaitFn = int (*)(int fd);

// A read-only stream over fd whose refills wait in wait. Null when the
// stream cannot be made.
std::FILE* open(int fd, WaitFn wait);

// The errno of the read that failed, once std::ferror is set on the stream.
int read_errno();

}  // namespace console_input
