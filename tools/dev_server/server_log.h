// The development server's log: one line a request or event on standard
// error, stamped in UTC. A log that cannot be written is dropped, never a
// reason to stop serving.
#pragma once

#include <cstddef>
#include <string>

#include "dev_server.h"

namespace dev_server {

inline constexpr std::size_t kLoggedNameMax = 64;  // bytes of a name shown in a log line

void log_line(const std::string& what);

// A request's line: its command, its user's name (quoted and escaped, so
// that it can forge no line) and how it ended.
void log_request(const LogEntry& entry);

// Text safe to put in a log line: cut to limit bytes, and every byte outside
// printable ASCII shown as '?'; "-" when empty.
std::string printable(const std::string& text, std::size_t limit = kLoggedNameMax);

}  // namespace dev_server
