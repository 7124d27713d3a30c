// Standard input as the console reads it: a stdio stream whose every refill
// waits for the input and for the exit-signal pipe together, so that a
// signal ends the client while it waits for a number, and a read error is
// told apart from the end of input with its own errno.
#pragma once

#include <cstdio>

namespace console_input {

// A read-only stream over fd. Null when the stream cannot be made.
std::FILE* open(int fd);

// The errno of the read that failed, once std::ferror is set on the stream.
int read_errno();

// While the stream waits for input, work runs whenever fd becomes readable.
void also_watch(int fd, void (*work)());

}  // namespace console_input
