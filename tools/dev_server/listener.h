// The development server's listening socket: its options, its bind (for
// ipc:// without removing anybody's file), the connections it accepted, and
// the drop of them all that frees what they held.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "descriptors.h"
#include "ipc_path.h"

namespace dev_server {

using Clock = std::chrono::steady_clock;

// libzmq drops a peer only when nothing at all comes from it, so one that
// sends PINGs of its own, or a part marked "more" now and then, would never
// answer a PING and still keep its connection for ever. A connection that
// has completed no request for kQuietLimit, since it was accepted or since
// its last request, is closed instead; libzmq clients connect again by
// themselves when they next have something to send.
inline constexpr std::chrono::milliseconds kQuietLimit{20000};

// The connections the listener accepted, by descriptor (as the monitor
// tells them and as each request's ZMQ_SRCFD names its own), with when each
// last completed a request.
class Connections {
public:
    void accepted(int fd) { lastRequest_[fd] = Clock::now(); }
    void ended(int fd) { lastRequest_.erase(fd); }
    void requested(int fd);
    void forget_all() { lastRequest_.clear(); }
    bool open(int fd) const { return lastRequest_.count(fd) != 0; }
    bool none() const { return lastRequest_.empty(); }

    // Closes every connection quiet for longer than kQuietLimit: shutting
    // its socket down makes libzmq end it as one its peer closed.
    void close_quiet();

private:
    std::unordered_map<int, Clock::time_point> lastRequest_;
};

// The bound socket, and for ipc:// the file it made: at stop the file is
// removed only while it is still that one.
struct Listener {
    void* socket = nullptr;
    std::string endpoint;  // as bound and told, with the port a wildcard was given
    std::string boundAs;   // as libzmq bound it, which its unbind needs
    std::string ipcPath;
    std::optional<FileId> file;  // the socket file at ipcPath that the server made
    int ipcDirectory = -1;       // ipcPath's directory, held open to bind through
    Connections connections;     // that it accepted

    void remove_file() const;
};

// The REP socket's options: limits on messages, handshakes, silent peers and
// queued replies; 1 with the reason on stderr when one cannot be set.
int set_socket_options(void* socket, bool ipv6);

// Binds the listener's address (for ipc://, where nothing is, or over the
// socket file named in replacing while it is still that one); returns why
// it failed.
std::optional<std::string> bind_listener(Listener& listener, const std::string& address,
                                         std::optional<FileId> replacing);

// Ends the listener and every connection that it accepted, then binds the
// same address again; false when it cannot, with the reason logged.
bool drop_connections(Listener& listener, SpareDescriptors& spare);

// The socket that reads libzmq's accepts, accept failures and disconnects,
// connected before the first connection can come; null on failure.
void* open_monitor(void* context, void* socket);

// Reads every event that is waiting: connections accepted and ended go to
// connections; true when an accept failed for want of descriptors.
bool take_monitor_events(void* monitor, Connections& connections);

}  // namespace dev_server
