#include "listener.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server_log.h"

namespace dev_server {
namespace {

using std::chrono::milliseconds;

// Larger messages make libzmq drop the connection while it decodes the frame
// header, before it allocates anything; requests between kMaxRequestSize and
// this still get the "too large" reply.
constexpr std::int64_t kMaxMessageSize = std::int64_t{1} << 20;  // bytes
// A connection whose handshake is not over by then is dropped, where
// libzmq keeps the limit (see set_socket_options).
constexpr int kHandshakeMs = static_cast<int>(kGreetingLimit.count());
// A greeted peer that answers no ping for kHeartbeatTimeoutMs is dropped, so
// that idle connections do not hold descriptors for ever; libzmq clients
// answer pings by themselves, and are told to give up on a server silent
// for kHeartbeatTtlMs.
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kHeartbeatTtlMs = 10000;
// Replies queued for one peer (messages); a peer that sends requests and
// never reads gets the rest dropped instead of holding memory.
constexpr int kSendQueue = 16;
constexpr int kBacklog = 4096;  // connections waiting to be accepted; the kernel caps it
constexpr milliseconds kRebindLimit{3000};  // how long the address may stay in use
// After a drop, how long the server waits at once for the descriptors it
// keeps in reserve to come free, and then how often it tries again (from
// the first to the last, doubling), and logs that it still waits.
constexpr milliseconds kDescriptorWait{200};
constexpr milliseconds kFirstListenRetry{10};
constexpr milliseconds kLastListenRetry{1000};
constexpr std::chrono::seconds kDownLogSpacing{10};
constexpr const char* kMonitorEndpoint = "inproc://corvane-dev-server-monitor";

// libzmq removes whatever file is at an ipc:// path when it binds there, so
// the server binds in a directory of its own beside the path, then moves the
// socket file onto the path: where nothing is, or over the socket file
// named in replacing, while it is still that one. A file that appears at the
// path in the meantime is never removed. Returns why it failed.
//
// The directory is reached through a descriptor of it, held while the
// server runs (/proc/self/fd/N), so that the name bound has the same few
// bytes wherever the path is: every path that fits a socket address can be
// bound. Without /proc, the directory's own name is used, and the path's
// directory must then leave room for the scratch directory's name.
std::optional<std::string> bind_ipc(Listener& listener, std::optional<FileId> replacing)
{
    const std::string& path = listener.ipcPath;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    if (listener.ipcDirectory < 0) {
        listener.ipcDirectory =
            open(directory.empty() ? "/" : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    std::string reached = directory;
    if (listener.ipcDirectory >= 0) {
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(listener.ipcDirectory);
        struct stat there {};
        struct stat named {};
        if (stat(byDescriptor.c_str(), &there) == 0 && stat(directory.c_str(), &named) == 0 &&
            there.st_dev == named.st_dev && there.st_ino == named.st_ino) {
            reached = byDescriptor;
        }
    }
    std::string scratch = reached + "/.corvane-dev-server-XXXXXX";
    const std::string inScratch = "/s";
    if (scratch.size() + inScratch.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "its directory's name is too long to bind there safely without /proc";
    }
    if (mkdtemp(scratch.data()) == nullptr) {
        return std::string("cannot make a directory beside it: ") + std::strerror(errno);
    }
    const std::string made = scratch + inScratch;
    const std::string boundAs = "ipc://" + made;
    std::optional<std::string> why;
    if (zmq_bind(listener.socket, boundAs.c_str()) != 0) {
        why = std::string("cannot bind: ") + zmq_strerror(errno);
    } else {
        int moved = -1;
        if (replacing) {
            moved = same_file(socket_file_at(path), replacing) ? rename(made.c_str(), path.c_str())
                                                               : (errno = EEXIST, -1);
        } else {
            moved = renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        }
        if (moved != 0) {
            why = errno == EEXIST
                      ? "another file was put there meanwhile; it is left alone"
                      : std::string("cannot move the socket there: ") + std::strerror(errno);
            zmq_unbind(listener.socket, boundAs.c_str());
            unlink(made.c_str());
        }
    }
    rmdir(scratch.c_str());
    if (why) {
        return why;
    }
    listener.boundAs = boundAs;
    listener.endpoint = "ipc://" + path;
    listener.file = socket_file_at(path);
    return std::nullopt;
}

// What the kernel counts of a TCP connection: the bytes that came from the
// peer, and those that the server wrote to it (acknowledged or still
// queued). None for a socket that is not TCP.
struct Traffic {
    std::uint64_t received = 0;
    std::uint64_t written = 0;
};

std::optional<Traffic> traffic_of(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    int queued = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return std::nullopt;
    }
    return Traffic{info.tcpi_bytes_received,
                   info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued)};
}

// Whether fd is a connected socket still: the descriptor of a connection
// that libzmq has closed may be its new listener's by now (an event of the
// old connection read after a drop), and is then left alone.
bool is_connection(int fd)
{
    int listening = 1;
    socklen_t size = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0;
}

constexpr std::uint64_t kZmtp2Greeting = 12;  // signature, revision, socket type
constexpr std::uint64_t kZmtp3Greeting = 64;

enum class Greeting { kUnfinished, kZmtp2, kZmtp3 };

// libzmq sends its 10-byte signature at once, its major version once the
// peer's signature is in, and then, once it has the peer's revision, the
// rest of a ZMTP 3 greeting (64 bytes in all) or the socket type that
// makes a ZMTP 2.0 one (12), with an empty identity frame after it: between
// 12 and 64 bytes written, the server has taken the peer for ZMTP 2.0, and
// until the peer's first request nothing else is written.
Greeting greeting_in(const Traffic& traffic)
{
    if (traffic.written >= kZmtp2Greeting && traffic.written < kZmtp3Greeting) {
        return traffic.received >= kZmtp2Greeting ? Greeting::kZmtp2 : Greeting::kUnfinished;
    }
    return traffic.received >= kZmtp3Greeting && traffic.written >= kZmtp3Greeting
               ? Greeting::kZmtp3
               : Greeting::kUnfinished;
}

}  // namespace

void Connections::accepted(int fd)
{
    const auto now = Clock::now();
    connections_[fd] = Connection{now, now};
}

void Connections::requested(int fd)
{
    if (fd >= 0) {
        if (const auto found = connections_.find(fd); found != connections_.end()) {
            found->second.lastRequest = Clock::now();
            found->second.greeted = true;
        }
        return;
    }
    // A ZMTP 2.0 peer's first request comes before anything but the
    // greeting has been written to it: the connections that look so now
    // include the one it came on, whose reply close_quiet then sees.
    for (auto& [descriptor, connection] : connections_) {
        if (connection.greeted) {
            continue;
        }
        const std::optional<Traffic> traffic = traffic_of(descriptor);
        if (traffic && greeting_in(*traffic) == Greeting::kZmtp2) {
            connection.greeted = true;
            connection.zmtp2 = true;
            connection.written = traffic->written;
        }
    }
}

void Connections::close_quiet()
{
    const auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
        const int fd = it->first;
        Connection& connection = it->second;
        bool close = false;
        if (!connection.greeted && now - connection.accepted >= kGreetingLimit) {
            // Where the kernel counts nothing, libzmq's own limit holds.
            const std::optional<Traffic> traffic = traffic_of(fd);
            const Greeting greeting = traffic ? greeting_in(*traffic) : Greeting::kZmtp3;
            close = greeting == Greeting::kUnfinished;
            connection.greeted = !close;
            if (greeting == Greeting::kZmtp2) {
                connection.zmtp2 = true;
                connection.written = traffic->written;
            }
        }
        if (!close && connection.zmtp2) {
            if (const std::optional<Traffic> traffic = traffic_of(fd);
                traffic && traffic->written > connection.written) {
                connection.written = traffic->written;
                connection.lastRequest = now;
            }
        }
        if (close || now - connection.lastRequest > kQuietLimit) {
            if (is_connection(fd)) {
                shutdown(fd, SHUT_RDWR);
            }
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

int Connections::reset_unless(const std::function<bool(int, Clock::time_point, bool)>& keep)
{
    int reset = 0;
    for (auto it = connections_.begin(); it != connections_.end();) {
        const int fd = it->first;
        if (keep(fd, it->second.lastRequest, it->second.zmtp2)) {
            ++it;
            continue;
        }
        // A descriptor that libzmq has closed may be its new listener's by
        // now: that one is left alone.
        if (is_connection(fd)) {
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            if (connect(fd, &unspecified, sizeof unspecified) != 0) {
                shutdown(fd, SHUT_RDWR);
            }
            ++reset;
        }
        it = connections_.erase(it);
    }
    return reset;
}

void Listener::remove_file() const
{
    if (same_file(socket_file_at(ipcPath), file)) {
        unlink(ipcPath.c_str());
    }
}

int set_socket_options(void* socket, bool ipv6, bool ownGreetingLimit)
{
    const int linger = 0;
    const int ipv6Flag = ipv6 ? 1 : 0;
    // libzmq cancels its handshake timer only for a peer that raises
    // HANDSHAKE_SUCCEEDED, which a ZMTP 2.0 peer never does: it would drop
    // such a client every kHandshakeMs, with the request in flight.
    const int handshakeMs = ownGreetingLimit ? 0 : kHandshakeMs;
    const struct {
        int name;
        const void* value;
        std::size_t size;
    } options[] = {
        {ZMQ_LINGER, &linger, sizeof linger},
        {ZMQ_MAXMSGSIZE, &kMaxMessageSize, sizeof kMaxMessageSize},
        {ZMQ_HANDSHAKE_IVL, &handshakeMs, sizeof handshakeMs},
        {ZMQ_HEARTBEAT_IVL, &kHeartbeatIntervalMs, sizeof kHeartbeatIntervalMs},
        {ZMQ_HEARTBEAT_TIMEOUT, &kHeartbeatTimeoutMs, sizeof kHeartbeatTimeoutMs},
        {ZMQ_HEARTBEAT_TTL, &kHeartbeatTtlMs, sizeof kHeartbeatTtlMs},
        {ZMQ_SNDHWM, &kSendQueue, sizeof kSendQueue},
        {ZMQ_BACKLOG, &kBacklog, sizeof kBacklog},
        {ZMQ_IPV6, &ipv6Flag, sizeof ipv6Flag},
    };
    for (const auto& option : options) {
        if (zmq_setsockopt(socket, option.name, option.value, option.size) != 0) {
            std::fprintf(stderr, "corvane-dev-server: zmq_setsockopt failed: %s\n",
                         zmq_strerror(errno));
            return 1;
        }
    }
    return 0;
}

std::optional<std::string> bind_listener(Listener& listener, const std::string& address,
                                         std::optional<FileId> replacing)
{
    if (!listener.ipcPath.empty()) {
        return bind_ipc(listener, replacing);
    }
    if (zmq_bind(listener.socket, address.c_str()) != 0) {
        return std::string(zmq_strerror(errno));
    }
    std::array<char, 256> bound{};
    std::size_t boundSize = bound.size();
    zmq_getsockopt(listener.socket, ZMQ_LAST_ENDPOINT, bound.data(), &boundSize);
    listener.boundAs = bound.data();
    listener.endpoint = listener.boundAs;
    return std::nullopt;
}

// Ends the listener and every connection that it accepted, which frees their
// descriptors and whatever they held of unfinished messages, then binds the
// same address again. The REP socket's request/reply state survives; a
// request in flight on a dropped connection is lost, and libzmq clients
// connect again by themselves.
bool drop_connections(Listener& listener, SpareDescriptors& spare)
{
    if (listener.listenAgainAt) {
        return true;  // dropped already, and waiting to listen again
    }
    if (zmq_unbind(listener.socket, listener.boundAs.c_str()) != 0) {
        log_error(std::string("corvane-dev-server: zmq_unbind failed: ") + zmq_strerror(errno));
        return false;
    }
    listener.connections.forget_all();
    listener.listenAgainAt = Clock::now();
    listener.downSince = Clock::now();
    listener.retryAfter = kFirstListenRetry;
    return listen_again(listener, spare);
}

// The bind happens only while the spare descriptors are all held: libzmq
// aborts inside a bind that finds none, and the connections that a new
// listener accepts at once may have taken them after the last bind. The
// unbind ends the connections in libzmq's own thread, but the descriptor of
// one that had greeted is closed only once this thread has let the socket
// take the news of its end (any call that reads the socket's events does):
// until then, a server at its limit has none to take.
bool listen_again(Listener& listener, SpareDescriptors& spare)
{
    const auto now = Clock::now();
    if (!listener.listenAgainAt || now < *listener.listenAgainAt) {
        return true;
    }
    const auto waitUntil = now + kDescriptorWait;
    while (!spare.take() && Clock::now() < waitUntil) {
        int events = 0;
        std::size_t size = sizeof events;
        (void)zmq_getsockopt(listener.socket, ZMQ_EVENTS, &events, &size);
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (!spare.complete()) {
        // Tried again later, from the serving loop, which goes on meanwhile.
        if (Clock::now() - listener.downLogged >= kDownLogSpacing) {
            listener.downLogged = Clock::now();
            log_line("no descriptor to spare after every connection was dropped (for " +
                     std::to_string(
                         std::chrono::duration_cast<milliseconds>(Clock::now() - listener.downSince)
                             .count()) +
                     " ms): listening again once one comes free");
        }
        listener.listenAgainAt = Clock::now() + listener.retryAfter;
        listener.retryAfter = std::min(listener.retryAfter * 2, kLastListenRetry);
        return true;
    }
    // Where the server's socket file no longer is, nothing is replaced.
    std::optional<FileId> ours = listener.file;
    if (!listener.ipcPath.empty() && !same_file(socket_file_at(listener.ipcPath), ours)) {
        ours.reset();
    }
    spare.release();
    const auto deadline = Clock::now() + kRebindLimit;
    std::optional<std::string> why;
    while ((why = bind_listener(listener, listener.endpoint, ours)) && errno == EADDRINUSE &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    spare.take();
    if (why) {
        log_error("corvane-dev-server: cannot bind " + listener.endpoint + " again: " + *why);
        return false;
    }
    listener.listenAgainAt.reset();
    if (listener.downLogged >= listener.downSince) {
        log_line("listening again, " +
                 std::to_string(
                     std::chrono::duration_cast<milliseconds>(Clock::now() - listener.downSince)
                         .count()) +
                 " ms after every connection was dropped");
    }
    malloc_trim(0);
    return true;
}

void* open_monitor(void* context, void* socket)
{
    if (zmq_socket_monitor(socket, kMonitorEndpoint,
                           ZMQ_EVENT_ACCEPT_FAILED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) !=
        0) {
        return nullptr;
    }
    void* monitor = zmq_socket(context, ZMQ_PAIR);
    const int unlimited = 0;  // events queue up while a password is hashed
    const int linger = 0;
    if (monitor == nullptr ||
        zmq_setsockopt(monitor, ZMQ_RCVHWM, &unlimited, sizeof unlimited) != 0 ||
        zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_connect(monitor, kMonitorEndpoint) != 0) {
        return nullptr;
    }
    return monitor;
}

bool take_monitor_events(void* monitor, Connections& connections)
{
    bool outOfDescriptors = false;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return outOfDescriptors;
        }
        // An event is two parts: 16 bits of event, 32 of value (an errno or
        // a descriptor), then the endpoint.
        if (zmq_msg_size(&part) == 6) {
            std::uint16_t event = 0;
            std::uint32_t value = 0;
            std::memcpy(&event, zmq_msg_data(&part), sizeof event);
            std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&part)) + 2, sizeof value);
            const int fd = static_cast<int>(value);
            if (event == ZMQ_EVENT_ACCEPT_FAILED && (value == EMFILE || value == ENFILE)) {
                outOfDescriptors = true;
            } else if (event == ZMQ_EVENT_ACCEPTED) {
                connections.accepted(fd);
            } else if (event == ZMQ_EVENT_DISCONNECTED) {
                connections.ended(fd);
            }
        }
        zmq_msg_close(&part);
    }
}

}  // namespace dev_server
