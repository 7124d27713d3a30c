// The development server's log: one line a request or event on standard
// error, stamped in UTC. A log that cannot be written is dropped, never a
// reason to stop serving, and never a wait: the lines go to a queue that a
// thread of their own writes out, and while the log takes none (a pipe that
// nobody reads, a terminal paused with Ctrl-S), those that do not fit are
// counted and dropped, and a line says how many once the log takes lines
// again. Lines that the log fails to take (a full disk) are counted in the
// same line, and no line is ever left cut with another one after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "dev_server.h"

namespace dev_server {

inline constexpr std::size_t kLoggedNameMax = 64;  // bytes of a name shown in a log line
// What the log holds while it cannot be written, at most.
inline constexpr std::size_t kLogQueueLines = 4096;
inline constexpr std::size_t kLogQueueBytes = std::size_t{1} << 20;
// How soon a log that failed is tried again when no new line comes.
inline constexpr std::chrono::milliseconds kLogRetry{1000};

// Starts the thread that writes the log; the first line starts it too.
void start_log();

void log_line(const std::string& what);

// A line of its own as it stands, with no stamp: the server's own errors
// ("corvane-dev-server: ..."), in order with the log's lines.
void log_error(const std::string& text);

// A request's line: its command, its user's name (quoted and escaped, so
// that it can forge no line) and how it ended.
void log_request(const LogEntry& entry);

// Waits until what was logged is written, for at most within; a log that
// takes nothing is given up on then. For the end of the program.
void finish_log(std::chrono::milliseconds within);

// Text safe to put in a log line: cut to limit bytes, and every byte outside
// printable ASCII shown as '?'; "-" when empty.
std::string printable(const std::string& text, std::size_t limit = kLoggedNameMax);

}  // namespace dev_server
