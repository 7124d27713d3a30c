// SIGINT, SIGTERM and SIGHUP, which end the client. Standard output on a pipe
// or file is block-buffered, so a plain death by one of them would lose every
// reply already received. The handler only records the signal and writes a
// byte to a pipe that every wait of the client includes, so a signal is seen
// wherever it lands, between two calls included; the main path then writes
// out what was printed and ends by the same signal, so the exit status still
// names it. The handler is installed with SA_RESTART, so that a write to a
// slow reader is resumed, never cut short.
#pragma once

namespace exit_signals {

// Installs the recording handler. A signal that the client was started with
// ignored (nohup, a background job) stays ignored.
void install();

// Creates the pipe that a recorded signal wakes. Done after the messaging
// socket is open: at a low open-file limit, descriptors taken before it make
// the messaging library's own thread abort instead of failing cleanly. A
// signal recorded before is acted on here.
void open_wake_pipe();

// The descriptor that becomes readable once a signal has been recorded; -1
// before open_wake_pipe. Every wait polls it beside what it waits for.
int wake_fd();

// Whether one of the signals has arrived and not been acted on yet.
bool pending();

// When one of the signals has arrived: writes out standard output whole,
// restores the default action and raises the signal again. Returns
// otherwise. Called before anything is sent and whenever wake_fd is readable.
void act_on_pending();

}  // namespace exit_signals
