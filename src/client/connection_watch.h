// What the kernel knows of the connection that libzmq made for the client's
// socket, read from its descriptor (the monitor's CONNECTED event names it)
// and never written to: what the peer has sent on it. libzmq says nothing
// of a greeting that comes without a handshake event, as a ZMTP 2.0
// server's does.
#pragma once

#include <cstdint>

namespace connection_watch {

struct Heard {
    std::int64_t bytes = -1;   // received from the peer; -1: not known (no TCP socket)
    std::int64_t lastMs = -1;  // how long ago the last of them came
};

Heard heard(int fd);

}  // namespace connection_watch
