// The development server's listening socket: its options, its bind (for
// ipc:// without removing anybody's file), the connections it accepted, and
// the drop of them all that frees what they held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// A connection that has not finished its greeting (ZMTP 3's 64 bytes, or
// ZMTP 2.0's 12) kGreetingLimit after it was accepted is closed.
inline constexpr std::chrono::milliseconds kGreetingLimit{5000};

// The connections the listener accepted, by descriptor (as the monitor
// tells them and as each request's ZMQ_SRCFD names its own), with when each
// was accepted and last completed a request.
//
// libzmq names the connection of a request only for peers that speak ZMTP 3:
// a ZMTP 2.0 peer (libzmq 3.x, JeroMQ 0.3) raises no handshake event and its
// requests carry no ZMQ_SRCFD, and libzmq's own handshake limit drops it
// however busy it is. So the server judges greetings itself, from what the
// kernel counts for each TCP connection: libzmq answers a ZMTP 2.0 greeting
// with 12 bytes of its own and an identity frame, a ZMTP 3 one with 64. A
// ZMTP 2.0 connection gets no heartbeat, so every byte the server writes to
// it after the greeting is a reply: it completes a request whenever that
// count grows. Where the kernel counts nothing (ipc://) greetings are left
// to libzmq's own limit.
class Connections {
public:
    void accepted(int fd);
    void ended(int fd) { connections_.erase(fd); }
    // A request from the connection on fd; -1 when libzmq names none, as for
    // a ZMTP 2.0 peer.
    void requested(int fd);
    void forget_all() { connections_.clear(); }
    bool open(int fd) const { return connections_.count(fd) != 0; }
    bool none() const { return connections_.empty(); }

    // Closes every connection that has not greeted within kGreetingLimit,
    // and every one quiet for longer than kQuietLimit: shutting its socket
    // down makes libzmq end it as one its peer closed.
    void close_quiet();

    // Resets every connection that keep(fd, when it was accepted or last
    // started a request, whether it is a ZMTP 2.0 peer's) does not spare
    // and returns how many: a TCP connection is disconnected (its unread
    // bytes are thrown away and the peer gets a reset), any other shut
    // down, and libzmq ends it as one its peer closed, with what it held of
    // unfinished messages.
    int reset_unless(const std::function<bool(int, Clock::time_point, bool)>& keep);

private:
    struct Connection {
        Clock::time_point accepted;
        Clock::time_point lastRequest;
        bool greeted = false;       // its greeting was whole, or it was not for the server to judge
        bool zmtp2 = false;         // its requests are seen in what the server writes to it
        std::uint64_t written = 0;  // bytes the server had written to it when last looked at
    };

    std::unordered_map<int, Connection> connections_;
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
    // Set from a drop until the address is bound again: when to try next.
    // The bind waits until the descriptors held in reserve are back, which
    // the ends of the dropped connections give.
    std::optional<Clock::time_point> listenAgainAt;
    Clock::time_point downSince;   // when the last drop came
    Clock::time_point downLogged;  // when the wait was last logged
    std::chrono::milliseconds retryAfter{0};

    void remove_file() const;
};

// The REP socket's options: limits on messages, handshakes, silent peers and
// queued replies; 1 with the reason on stderr when one cannot be set. With
// ownGreetingLimit, libzmq sets no limit on handshakes and the server's own
// (Connections::close_quiet) holds instead: for plain TCP, where ZMTP 2.0
// peers get in and the kernel counts what each connection carried. With
// CURVE, ZMTP 2.0 peers are refused and libzmq's limit bounds the whole
// handshake.
int set_socket_options(void* socket, bool ipv6, bool ownGreetingLimit);

// Binds the listener's address (for ipc://, where nothing is, or over the
// socket file named in replacing while it is still that one); returns why
// it failed.
std::optional<std::string> bind_listener(Listener& listener, const std::string& address,
                                         std::optional<FileId> replacing);

// Ends the listener and every connection that it accepted, then binds the
// same address again, now or (when no descriptor is free to spare for it)
// from listen_again; false when it cannot, with the reason logged.
bool drop_connections(Listener& listener, SpareDescriptors& spare);

// After a drop, binds the address again once listenAgainAt has come and the
// descriptors held in reserve are back; does nothing otherwise. False when
// the bind fails, with the reason logged.
bool listen_again(Listener& listener, SpareDescriptors& spare);

// The socket that reads libzmq's accepts, accept failures and disconnects,
// connected before the first connection can come; null on failure.
void* open_monitor(void* context, void* socket);

// Reads every event that is waiting: connections accepted and ended go to
// connections; true when an accept failed for want of descriptors.
bool take_monitor_events(void* monitor, Connections& connections);

}  // namespace dev_server
