// SIGINT, SIGTERM and SIGHUP while the client waits for input or a reply.
// Standard output on a pipe or file is block-buffered, so a plain death by
// one of them would lose every reply already received. The handler only
// records the signal; the blocking call it interrupts returns, and the main
// path writes out what was printed and ends by the same signal, so the exit
// status still names it.
#pragma once

namespace exit_signals {

// Installs the recording handler, without SA_RESTART, so that a blocking
// read or wait returns when one of the signals arrives.
void install();

// When one of the signals has arrived: flushes standard output, restores the
// default action and raises the signal again. Returns otherwise.
void act_on_pending();

}  // namespace exit_signals
