// corvane-dev-server: a development stand-in for the Corvane server. Binds a
// ZeroMQ REP socket on the loopback interface and answers every request with
// one JSON reply, keeping accounts in memory for the life of the process.
// With a key file it speaks CURVE only, and with allowed client keys it
// answers libzmq's ZAP requests for that socket itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dev_server.h"
#include "endpoint/endpoint.h"
#include "keys/key_file.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:5559";
// How often resident memory is read, and how soon a stop signal is noticed.
constexpr milliseconds kCheckInterval{25};
constexpr std::size_t kLoggedNameMax = 64;  // bytes of a user name shown in a log line
// Larger messages make libzmq drop the connection while it decodes the frame
// header, before it allocates anything; requests between kMaxRequestSize and
// this still get the "too large" reply.
constexpr std::int64_t kMaxMessageSize = std::int64_t{1} << 20;  // bytes
constexpr int kHandshakeMs = 5000;  // a connection that has not greeted by then is dropped
// A greeted peer that answers no ping for kHeartbeatTimeoutMs is dropped, so
// that idle connections do not hold descriptors for ever; libzmq clients
// answer pings by themselves, and are told to give up on a server silent
// for kHeartbeatTtlMs.
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kHeartbeatTtlMs = 10000;
// libzmq drops a peer only when nothing at all comes from it, so one that
// sends PINGs of its own, or a part marked "more" now and then, would never
// answer a PING and still keep its connection for ever. A connection that
// has completed no request for kQuietLimit, since it was accepted or since
// its last request, is closed instead; libzmq clients connect again by
// themselves when they next have something to send.
constexpr milliseconds kQuietLimit{20000};
constexpr milliseconds kQuietCheckInterval{1000};
// Replies queued for one peer (messages); a peer that sends requests and
// never reads gets the rest dropped instead of holding memory.
constexpr int kSendQueue = 16;
constexpr int kBacklog = 4096;  // connections waiting to be accepted; the kernel caps it
constexpr unsigned long kDefaultMaxMemoryMib = 256;     // MiB
constexpr unsigned long kLeastMaxMemoryMib = 32;        // MiB
constexpr unsigned long kMostMaxMemoryMib = 1UL << 20;  // MiB (1 TiB)
constexpr unsigned long kMostAccounts = 100'000'000;
// Descriptors held in reserve and given up just before the socket binds
// again: at the descriptor limit libzmq aborts inside a bind instead of
// failing it.
constexpr std::size_t kSpareDescriptors = 8;
constexpr milliseconds kRebindLimit{3000};  // how long the address may stay in use
constexpr milliseconds kDescriptorDropSpacing{
    1000};  // drops for want of descriptors at most this often
constexpr const char* kMonitorEndpoint = "inproc://corvane-dev-server-monitor";
// Where libzmq sends the ZAP requests of every socket in its context; a
// handler must be bound there before the CURVE socket binds, or every client
// key gets in.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// A ZAP request for CURVE: version, request id, domain, address, identity,
// mechanism, and the client's public key.
constexpr std::size_t kZapRequestParts = 7;
constexpr std::size_t kCurveKeyBytes = 32;

constexpr const char* kUsage =
    "Usage: corvane-dev-server [-e ENDPOINT] [--max-accounts N] [--max-memory MIB]\n"
    "                          [--key-file FILE [--allow-client-key KEY]...]\n"
    "       corvane-dev-server -h | --help | -V | --version\n"
    "\n"
    "A development stand-in for the Corvane server, not a replacement for it.\n"
    "Answers the requests of corvane-client on a ZeroMQ REP socket, keeping\n"
    "accounts in memory until it stops; passwords are kept only as salted hashes.\n"
    "\n"
    "  -e, --endpoint ENDPOINT    bind this loopback endpoint instead of\n"
    "                             tcp://127.0.0.1:5559: tcp://127.x.x.x:PORT,\n"
    "                             tcp://localhost:PORT, tcp://[::1]:PORT (PORT 1\n"
    "                             to 65535, or * for a free one), or ipc://PATH\n"
    "                             (held with a lock on PATH.lock while it runs)\n"
    "      --max-accounts N       hold at most N accounts (default 10000, at most\n"
    "                             100000000)\n"
    "      --max-memory MIB       when the memory in use passes MIB mebibytes (32\n"
    "                             to 1048576, default 256), drop every connection\n"
    "      --key-file FILE        speak CURVE only, with the secret key in FILE\n"
    "                             (made there, mode 0600, when FILE does not\n"
    "                             exist; refused when its group or others may use\n"
    "                             it); prints the public key to give to clients\n"
    "      --allow-client-key KEY\n"
    "                             with --key-file: let in only the clients whose\n"
    "                             public key (40 characters of Z85) is given, once\n"
    "                             per key; others are refused and logged\n"
    "  -h, --help                 show this help and exit\n"
    "  -V, --version              show the version and exit\n"
    "\n"
    "A connection that completes no request for 20 s is closed; libzmq clients\n"
    "connect again by themselves.\n"
    "\n"
    "Prints the bound endpoint (and with a key, its public key) on standard\n"
    "output, one log line per request on standard error; a log that cannot be\n"
    "written does not stop it. SIGINT, SIGTERM or SIGHUP stop it.\n"
    "Exit status: 0 when stopped by a signal; 1 when the endpoint cannot be\n"
    "bound, the key file cannot be used, or messaging fails; 2 for a bad\n"
    "argument.\n";

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void request_stop(int /*sig*/)
{
    stopRequested = 1;
}

using endpoint::parse_decimal;

// The lock that makes an ipc:// path this server's, held on PATH.lock for
// the life of the process. A server that stops removes the lock file while
// it still holds it; one that is killed leaves it, and the next server takes
// it over, since the kernel has let go of the lock.
int lock_ipc_path(const std::string& path)
{
    const std::string lockPath = path + ".lock";
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::fprintf(stderr,
                         "corvane-dev-server: cannot open the lock file %s: %s; not binding\n",
                         lockPath.c_str(), std::strerror(errno));
            return -1;
        }
        struct stat held {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            std::fprintf(stderr, "corvane-dev-server: %s is not a regular file; not binding\n",
                         lockPath.c_str());
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                std::fprintf(stderr,
                             "corvane-dev-server: another server already listens on ipc://%s; not "
                             "binding\n",
                             path.c_str());
            } else {
                std::fprintf(stderr, "corvane-dev-server: cannot lock %s: %s; not binding\n",
                             lockPath.c_str(), std::strerror(error));
            }
            return -1;
        }
        // A lock on a file that a stopping server has just removed proves
        // nothing: the next server would make a new one. Open it again.
        struct stat named {};
        if (stat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return fd;
        }
        close(fd);
    }
    std::fprintf(stderr, "corvane-dev-server: %s keeps changing; not binding\n", lockPath.c_str());
    return -1;
}

// A file's identity, to tell later whether a path still names it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FileId> socket_file_at(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return FileId{info.st_dev, info.st_ino};
}

// What is at an ipc:// path before the server binds there.
struct PathCheck {
    bool usable = false;             // nothing, or a socket left over
    std::optional<FileId> leftover;  // that socket, which the bind may replace
};

// Only a stream connection that is refused proves a socket left over by a
// server that is gone; anything else there (a live or busy listener, a
// datagram or seqpacket socket, a file that is not a socket) is someone's,
// and refused.
PathCheck check_ipc_path(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {true, std::nullopt};
        }
        std::fprintf(stderr, "corvane-dev-server: cannot look at %s: %s; not binding\n",
                     path.c_str(), std::strerror(errno));
        return {};
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::fprintf(stderr, "corvane-dev-server: %s exists and is not a socket; not binding\n",
                     path.c_str());
        return {};
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot probe %s: %s; not binding\n", path.c_str(),
                     std::strerror(errno));
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(probe);
    if (connected != 0 && error == ECONNREFUSED) {
        return {true, FileId{info.st_dev, info.st_ino}};
    }
    if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
        std::fprintf(
            stderr, "corvane-dev-server: another server already listens on ipc://%s; not binding\n",
            path.c_str());
    } else {
        std::fprintf(
            stderr,
            "corvane-dev-server: %s is a socket that is not known to be left over (%s); not "
            "binding\n",
            path.c_str(), std::strerror(error));
    }
    return {};
}

// Each client connection takes a descriptor; the soft limit (often 1024)
// would otherwise end up spinning libzmq's accept loop.
void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot raise the open-file limit from %llu: %s\n",
                     static_cast<unsigned long long>(soft), std::strerror(errno));
    }
}

void log_line(const char* what)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "%s %s\n", stamp, what);
}

void log_request(const dev_server::LogEntry& entry)
{
    // The name comes from the request: shown quoted, cut short, and with
    // every byte outside printable ASCII escaped, so that it can neither
    // forge a line nor reorder what a terminal shows.
    const std::string name =
        entry.username.empty()
            ? "-"
            : nlohmann::json(entry.username.substr(0, kLoggedNameMax))
                  .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    log_line((entry.command + " " + name + " " + entry.status).c_str());
}

// The server's resident size, from /proc/self/statm. The file stays open, so
// that it can be read when every other descriptor is taken.
class ResidentMeter {
public:
    ResidentMeter() : fd_(open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}
    ~ResidentMeter()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ResidentMeter(const ResidentMeter&) = delete;
    ResidentMeter& operator=(const ResidentMeter&) = delete;

    bool works() const { return fd_ >= 0; }

    // In bytes; 0 when it cannot be read.
    std::size_t bytes() const
    {
        std::array<char, 128> text{};
        const ssize_t size = pread(fd_, text.data(), text.size(), 0);
        if (size <= 0) {
            return 0;
        }
        // "SIZE RESIDENT SHARED ...", in pages.
        const char* begin = text.data();
        const char* end = begin + size;
        const char* field = std::find(begin, end, ' ');
        std::size_t pages = 0;
        if (field == end || std::from_chars(field + 1, end, pages).ec != std::errc()) {
            return 0;
        }
        return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }

private:
    int fd_;
};

class SpareDescriptors {
public:
    SpareDescriptors() { take(); }
    ~SpareDescriptors() { release(); }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;

    // True when every one is held.
    bool take()
    {
        for (int& fd : fds_) {
            if (fd < 0) {
                fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        }
        return complete();
    }
    bool complete() const
    {
        return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
    }
    void release()
    {
        for (int& fd : fds_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

private:
    std::array<int, kSpareDescriptors> fds_ = [] {
        std::array<int, kSpareDescriptors> none{};
        none.fill(-1);
        return none;
    }();
};

// The connections the listener accepted, by descriptor (as the monitor
// tells them and as each request's ZMQ_SRCFD names its own), with when each
// last completed a request.
class Connections {
public:
    void accepted(int fd) { lastRequest_[fd] = Clock::now(); }
    void ended(int fd) { lastRequest_.erase(fd); }
    void requested(int fd)
    {
        if (const auto found = lastRequest_.find(fd); found != lastRequest_.end()) {
            found->second = Clock::now();
        }
    }
    void forget_all() { lastRequest_.clear(); }

    // Closes every connection quiet for longer than kQuietLimit: shutting
    // its socket down makes libzmq end it as one its peer closed.
    void close_quiet()
    {
        const auto now = Clock::now();
        for (auto it = lastRequest_.begin(); it != lastRequest_.end();) {
            if (now - it->second > kQuietLimit) {
                shutdown(it->first, SHUT_RDWR);
                it = lastRequest_.erase(it);
            } else {
                ++it;
            }
        }
    }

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
    Connections connections;     // that it accepted

    void remove_file() const
    {
        const std::optional<FileId> now = socket_file_at(ipcPath);
        if (file && now && now->device == file->device && now->inode == file->inode) {
            unlink(ipcPath.c_str());
        }
    }
};

// libzmq removes whatever file is at an ipc:// path when it binds there, so
// the server binds in a directory of its own beside the path, then moves the
// socket file onto the path: where nothing is, or over the socket file
// named in replacing, while it is still that one. A file that appears at the
// path in the meantime is never removed. Returns why it failed.
std::optional<std::string> bind_ipc(Listener& listener, std::optional<FileId> replacing)
{
    const std::string& path = listener.ipcPath;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string scratch = directory + "/.corvane-dev-server-XXXXXX";
    const std::string inScratch = "/s";
    if (scratch.size() + inScratch.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "its directory's name is too long to bind there safely";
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
            const std::optional<FileId> now = socket_file_at(path);
            moved = now && now->device == replacing->device && now->inode == replacing->inode
                        ? rename(made.c_str(), path.c_str())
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

// Binds the listener's address; for ipc:// as bind_ipc does.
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
//
// The bind happens only while the spare descriptors are all held: libzmq
// aborts inside a bind that finds none, and the connections that a new
// listener accepts at once may have taken them after the last bind. The
// unbind frees the connections' descriptors, soon, in libzmq's own thread.
bool drop_connections(Listener& listener, SpareDescriptors& spare)
{
    if (zmq_unbind(listener.socket, listener.boundAs.c_str()) != 0) {
        std::fprintf(stderr, "corvane-dev-server: zmq_unbind failed: %s\n", zmq_strerror(errno));
        return false;
    }
    listener.connections.forget_all();
    const auto deadline = Clock::now() + kRebindLimit;
    while (!spare.take() && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (!spare.complete()) {
        log_line("no descriptor came free after every connection was dropped: stopping");
        return false;
    }
    // Where the server's socket file no longer is, nothing is replaced.
    std::optional<FileId> ours = listener.file;
    if (!listener.ipcPath.empty()) {
        const std::optional<FileId> now = socket_file_at(listener.ipcPath);
        if (!now || !ours || now->device != ours->device || now->inode != ours->inode) {
            ours.reset();
        }
    }
    spare.release();
    std::optional<std::string> why;
    while ((why = bind_listener(listener, listener.endpoint, ours)) && errno == EADDRINUSE &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    spare.take();
    if (why) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s again: %s\n",
                     listener.endpoint.c_str(), why->c_str());
        return false;
    }
    malloc_trim(0);
    return true;
}

// Reads every event that is waiting: connections accepted and ended go to
// connections; true when an accept failed for want of descriptors.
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

std::string z85_of(const std::string& raw)
{
    std::array<char, key_file::kKeyText + 1> text{};
    if (raw.size() != kCurveKeyBytes ||
        zmq_z85_encode(text.data(), reinterpret_cast<const std::uint8_t*>(raw.data()),
                       raw.size()) == nullptr) {
        return "-";
    }
    return text.data();
}

// Text safe to put in a log line: cut to limit bytes, and every byte outside
// printable ASCII shown as '?'.
std::string printable(const std::string& text, std::size_t limit = kLoggedNameMax)
{
    std::string shown = text.substr(0, limit);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return shown.empty() ? "-" : shown;
}

// The REP socket that answers libzmq's ZAP requests for the CURVE socket:
// a client key on the list gets in, any other is refused and logged.
struct ZapHandler {
    void* socket = nullptr;
    std::vector<std::string> allowed;  // raw 32-byte public keys
};

// Receives every part of one message, keeping the first limit of them.
bool receive_parts(void* socket, std::vector<std::string>& parts, std::size_t limit)
{
    parts.clear();
    int more = 1;
    while (more != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, parts.empty() ? ZMQ_DONTWAIT : 0) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        if (parts.size() < limit) {
            parts.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
    }
    return true;
}

bool send_parts(void* socket, const std::array<std::string, 6>& parts)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
        while (zmq_send(socket, parts[i].data(), parts[i].size(), flags) < 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "corvane-dev-server: zmq_send of a ZAP reply failed: %s\n",
                             zmq_strerror(errno));
                return false;
            }
        }
    }
    return true;
}

// Reads one ZAP request (RFC 27: version, request id, domain, address,
// identity, mechanism, then the client's public key for CURVE) and answers
// it; false when messaging fails.
bool answer_zap_request(const ZapHandler& zap)
{
    std::vector<std::string> request;
    if (!receive_parts(zap.socket, request, kZapRequestParts + 1)) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        std::fprintf(stderr, "corvane-dev-server: zmq_msg_recv of a ZAP request failed: %s\n",
                     zmq_strerror(errno));
        return false;
    }
    const std::string id = request.size() > 1 ? request[1] : "";
    if (request.size() != kZapRequestParts || request[0] != "1.0" || request[5] != "CURVE" ||
        request[6].size() != kCurveKeyBytes) {
        log_line("refused a connection: its ZAP request was not one for a CURVE client key");
        return send_parts(zap.socket, {"1.0", id, "500", "malformed request", "", ""});
    }
    const std::string& key = request[6];
    if (std::find(zap.allowed.begin(), zap.allowed.end(), key) == zap.allowed.end()) {
        log_line(("refused client key " + z85_of(key) + " from " + printable(request[3]) +
                  ": not allowed")
                     .c_str());
        return send_parts(zap.socket, {"1.0", id, "400", "client key not allowed", "", ""});
    }
    return send_parts(zap.socket, {"1.0", id, "200", "OK", z85_of(key), ""});
}

// Receives every part of one request; the parts after the first are dropped
// and make it an error.
bool receive_request(void* socket, std::string& request, bool& multipart, int& sourceFd)
{
    request.clear();
    multipart = false;
    sourceFd = -1;
    bool first = true;
    int more = 1;
    while (more != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, first ? 0 : ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        if (first) {
            request.assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            sourceFd = zmq_msg_get(&part, ZMQ_SRCFD);
        } else {
            multipart = true;
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
        first = false;
    }
    return true;
}

// Every request is answered, even one that the server cannot handle.
std::string reply_or_refuse(dev_server::Store& store, const std::string& request, bool multipart,
                            dev_server::LogEntry& entry)
{
    if (multipart) {
        return R"({"status":"error","message":"a request must be one single-part message"})";
    }
    try {
        return dev_server::handle_request(store, request, entry);
    } catch (const std::exception&) {
        entry.status = "error";
        return R"({"status":"error","message":"internal error"})";
    }
}

constexpr std::size_t kMib = std::size_t{1} << 20;

// A sanitizer brings an allocator of its own, which mallinfo2 does not see.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_OWN_ALLOCATOR 1
#endif

// The memory that the allocator has handed out; with a sanitizer's
// allocator, the resident size.
std::size_t memory_in_use([[maybe_unused]] std::size_t resident)
{
#ifdef CORVANE_OWN_ALLOCATOR
    return resident;
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

// Keeps the server's memory under the limit. libzmq counts only whole
// messages against its queue limits, so parts marked "more" that never end
// grow without bound: above the limit every connection is dropped. The
// resident size is read first, as it is cheap; only above the limit is the
// memory that the allocator has handed out counted (mallinfo2), and that
// decides. Freed memory that the allocator keeps for reuse (small parts
// leave it in pieces that cannot go back to the system) is not the
// connections' and raises no mark. Memory that stays handed out after a
// drop (accounts) raises the mark by what was left, so that each check does
// not drop again.
class MemoryGuard {
public:
    explicit MemoryGuard(std::size_t limit) : limit_(limit) {}

    // False when the socket cannot be bound again.
    bool check(Listener& listener, SpareDescriptors& spare)
    {
        const std::size_t resident = meter_.bytes();
        if (resident <= limit_ && !settling_) {
            floor_ = 0;
            return true;
        }
        if (settling_) {
            // What the dropped connections held has been freed by now: the
            // pages that it left wholly free go back to the system.
            malloc_trim(0);
        }
        const std::size_t inUse = memory_in_use(resident);
        if (settling_) {
            floor_ = inUse;
            settling_ = false;
        }
        floor_ = std::min(floor_, inUse);
        const std::size_t mark = floor_ <= limit_ - limit_ / 4 ? limit_ : floor_ + limit_ / 4;
        if (inUse <= mark) {
            return true;
        }
        log_line(("memory in use " + std::to_string(inUse / kMib) + " MiB (resident " +
                  std::to_string(resident / kMib) + " MiB) is over the limit of " +
                  std::to_string(limit_ / kMib) + " MiB: dropping every connection")
                     .c_str());
        settling_ = true;
        return drop_connections(listener, spare);
    }

    bool works() const { return meter_.works(); }

private:
    ResidentMeter meter_;
    std::size_t limit_;
    std::size_t floor_ = 0;  // the least memory in use since the last drop settled
    bool settling_ = false;  // a drop was made; the next reading is the new floor
};

struct Settings {
    std::size_t maxAccounts = dev_server::kDefaultMaxAccounts;
    std::size_t maxMemory = kDefaultMaxMemoryMib * kMib;  // bytes
};

// What the loop works with, all made before the socket binds: once it has,
// connections may take every descriptor.
struct Serving {
    explicit Serving(std::size_t maxMemory) : memory(maxMemory) {}

    dev_server::Store store = dev_server::make_store(dev_server::interactive_hash_cost());
    MemoryGuard memory;
    SpareDescriptors spare;
};

// Receives one request and sends its reply; false when messaging fails.
bool serve_one_request(Listener& listener, dev_server::Store& store, std::string& request,
                       std::string& reply)
{
    void* const socket = listener.socket;
    bool multipart = false;
    int sourceFd = -1;
    if (!receive_request(socket, request, multipart, sourceFd)) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        std::fprintf(stderr, "corvane-dev-server: zmq_msg_recv failed: %s\n", zmq_strerror(errno));
        return false;
    }
    listener.connections.requested(sourceFd);
    dev_server::LogEntry entry;
    reply = reply_or_refuse(store, request, multipart, entry);
    log_request(entry);
    while (zmq_send(socket, reply.data(), reply.size(), 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "corvane-dev-server: zmq_send failed: %s\n", zmq_strerror(errno));
            return false;
        }
    }
    return true;
}

struct Timers {
    Clock::time_point nextMemoryCheck = Clock::now();
    Clock::time_point nextQuietCheck = Clock::now() + kQuietCheckInterval;
};

// The checks made on a clock: memory, and connections that stay quiet.
// False when the server cannot go on.
bool timed_checks(Listener& listener, void* monitor, Serving& serving, Timers& timers,
                  Clock::time_point now)
{
    if (now >= timers.nextMemoryCheck) {
        timers.nextMemoryCheck = now + kCheckInterval;
        if (!serving.memory.check(listener, serving.spare)) {
            return false;
        }
    }
    if (now >= timers.nextQuietCheck) {
        // The monitor's news first, so that no descriptor that has just
        // been given to a new connection is taken for an old one.
        timers.nextQuietCheck = now + kQuietCheckInterval;
        (void)take_monitor_events(monitor, listener.connections);
        listener.connections.close_quiet();
    }
    return true;
}

int serve(Listener& listener, void* monitor, const ZapHandler& zap, Serving& serving)
{
    Timers timers;
    auto lastDescriptorDrop = Clock::now() - kDescriptorDropSpacing;
    std::string request;
    std::string reply;
    while (stopRequested == 0) {
        std::array<zmq_pollitem_t, 3> items = {{{listener.socket, 0, ZMQ_POLLIN, 0},
                                                {monitor, 0, ZMQ_POLLIN, 0},
                                                {zap.socket, 0, ZMQ_POLLIN, 0}}};
        const int polled = zap.socket != nullptr ? 3 : 2;
        const int ready = zmq_poll(items.data(), polled, kCheckInterval.count());
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "corvane-dev-server: zmq_poll failed: %s\n", zmq_strerror(errno));
            return 1;
        }
        const auto now = Clock::now();
        if (!timed_checks(listener, monitor, serving, timers, now)) {
            return 1;
        }
        if (ready <= 0) {
            continue;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0 &&
            take_monitor_events(monitor, listener.connections) &&
            now - lastDescriptorDrop >= kDescriptorDropSpacing) {
            // libzmq's accept loop spins on a connection that it cannot
            // take, and no new client gets in until descriptors are free.
            log_line("no descriptor left to accept a connection: dropping every connection");
            lastDescriptorDrop = now;
            if (!drop_connections(listener, serving.spare)) {
                return 1;
            }
        }
        if ((items[2].revents & ZMQ_POLLIN) != 0 && !answer_zap_request(zap)) {
            return 1;
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0 &&
            !serve_one_request(listener, serving.store, request, reply)) {
            return 1;
        }
    }
    return 0;
}

struct Arguments {
    std::optional<endpoint::Endpoint> bindPoint =
        endpoint::parse(kDefaultEndpoint, endpoint::kBind);
    Settings settings;
    std::optional<std::string> keyFile;
    std::vector<std::string> allowedKeys;  // Z85
};

int usage_error(const std::string& message)
{
    std::fprintf(stderr,
                 "corvane-dev-server: %s. Try 'corvane-dev-server --help' for more information.\n",
                 message.c_str());
    return 2;
}

enum LongOnly {
    kMaxAccountsOption = 1000,
    kMaxMemoryOption,
    kKeyFileOption,
    kAllowClientKeyOption
};

const std::array<option, 8> kLongOptions = {{
    {"endpoint", required_argument, nullptr, 'e'},
    {"max-accounts", required_argument, nullptr, kMaxAccountsOption},
    {"max-memory", required_argument, nullptr, kMaxMemoryOption},
    {"key-file", required_argument, nullptr, kKeyFileOption},
    {"allow-client-key", required_argument, nullptr, kAllowClientKeyOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

// Takes the value of an option into arguments; returns the exit status of a
// bad value, or -1.
int take_value(int option, const std::string& value, Arguments& arguments, bool& endpointGiven)
{
    switch (option) {
    case 'e':
        if (endpointGiven) {
            return usage_error("--endpoint given twice ('" + value + "')");
        }
        endpointGiven = true;
        arguments.bindPoint = endpoint::parse(value, endpoint::kBind);
        if (!arguments.bindPoint) {
            return usage_error("--endpoint: '" + value +
                               "' is not a loopback endpoint (tcp://127.x.x.x:PORT, "
                               "tcp://localhost:PORT, tcp://[::1]:PORT or ipc://PATH)");
        }
        return -1;
    case kMaxAccountsOption:
        if (const auto count = parse_decimal(value, kMostAccounts)) {
            arguments.settings.maxAccounts = *count;
            return -1;
        }
        return usage_error("--max-accounts: '" + value + "' is not a number from 0 to " +
                           std::to_string(kMostAccounts));
    case kMaxMemoryOption:
        if (const auto mib = parse_decimal(value, kMostMaxMemoryMib);
            mib && *mib >= kLeastMaxMemoryMib) {
            arguments.settings.maxMemory = *mib * kMib;
            return -1;
        }
        return usage_error("--max-memory: '" + value + "' is not a number of MiB from " +
                           std::to_string(kLeastMaxMemoryMib) + " to " +
                           std::to_string(kMostMaxMemoryMib));
    case kKeyFileOption:
        if (arguments.keyFile) {
            return usage_error("--key-file given twice ('" + value + "')");
        }
        if (value.empty()) {
            return usage_error("--key-file: the file name is empty");
        }
        arguments.keyFile = value;
        return -1;
    case kAllowClientKeyOption:
        if (!key_file::is_key_text(value)) {
            return usage_error("--allow-client-key: '" + value +
                               "' is not a public key (40 characters of Z85)");
        }
        arguments.allowedKeys.push_back(value);
        return -1;
    default: return usage_error("unknown option");
    }
}

// Reads the command line into arguments; returns the exit status when the
// server is not to run (help, version, a bad argument), or -1.
int parse_arguments(int argc, char** argv, Arguments& arguments)
{
    opterr = 0;  // the messages are the server's own
    bool endpointGiven = false;
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, ":e:hV", kLongOptions.data(), nullptr);
        if (c == -1) {
            break;
        }
        const std::string word = at < argc ? argv[at] : "";
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::puts("corvane-dev-server " CORVANE_VERSION); return 0;
        case ':': return usage_error("option '" + word + "' needs a value");
        case '?': return usage_error("unknown option '" + word.substr(0, word.find('=')) + "'");
        default:
            if (const int status = take_value(c, value, arguments, endpointGiven); status >= 0) {
                return status;
            }
        }
    }
    if (optind < argc) {
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (!arguments.allowedKeys.empty() && !arguments.keyFile) {
        return usage_error("--allow-client-key needs --key-file");
    }
    return -1;
}

void install_signal_handlers()
{
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &stop, nullptr);
    }
    // A log reader that goes away (corvane-dev-server 2>&1 | head) is no
    // reason to stop serving: the write fails, and is dropped.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int set_options(void* socket, bool ipv6)
{
    const int linger = 0;
    const int ipv6Flag = ipv6 ? 1 : 0;
    const struct {
        int name;
        const void* value;
        std::size_t size;
    } options[] = {
        {ZMQ_LINGER, &linger, sizeof linger},
        {ZMQ_MAXMSGSIZE, &kMaxMessageSize, sizeof kMaxMessageSize},
        {ZMQ_HANDSHAKE_IVL, &kHandshakeMs, sizeof kHandshakeMs},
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

// The socket that reads libzmq's accept failures, connected before the
// first connection can come.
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

// The server's keys from path, or a new pair when nothing is at path, which
// is written there only once the server has bound its endpoint (made is
// then set); the reason on stderr when neither works.
std::optional<key_file::KeyPair> server_keys(const std::string& path, bool& made)
{
    struct stat info {};
    made = lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    if (made) {
        std::optional<key_file::KeyPair> pair = key_file::fresh_pair();
        if (!pair) {
            std::fprintf(stderr, "corvane-dev-server: no key could be made: %s\n",
                         zmq_strerror(errno));
        }
        return pair;
    }
    key_file::Result result = key_file::read(path);
    if (!result.keys) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", result.error.c_str());
        return std::nullopt;
    }
    return result.keys;
}

// Writes the key made for this run to path, now that the server has bound.
bool save_made_key(const std::string& path, key_file::KeyPair& made)
{
    const key_file::Result result = key_file::save(path, made);
    key_file::wipe(made.secretKey);
    if (!result.keys) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", result.error.c_str());
        return false;
    }
    // The mode as it is: a umask may have taken more away than 0600 keeps.
    struct stat info {};
    char mode[8] = "?";
    if (stat(path.c_str(), &info) == 0) {
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777U));
    }
    log_line(
        ("made a new secret key in " + printable(path, PATH_MAX) + " (mode " + mode + ")").c_str());
    return true;
}

// Binds the ZAP handler, which must be there before the CURVE socket binds.
bool open_zap_handler(void* context, const std::vector<std::string>& allowed, ZapHandler& zap)
{
    for (const std::string& text : allowed) {
        std::string raw(kCurveKeyBytes, '\0');
        zmq_z85_decode(reinterpret_cast<std::uint8_t*>(raw.data()), text.c_str());
        zap.allowed.push_back(raw);
    }
    zap.socket = zmq_socket(context, ZMQ_REP);
    const int linger = 0;
    return zap.socket != nullptr &&
           zmq_setsockopt(zap.socket, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
           zmq_bind(zap.socket, kZapEndpoint) == 0;
}

// With a key the socket takes CURVE clients only, as the server of each
// connection, and with allowed keys only those clients; the secret key is
// forgotten here, once libzmq has it.
bool secure(void* context, void* socket, key_file::KeyPair& keys,
            const std::vector<std::string>& allowed, ZapHandler& zap)
{
    const int server = 1;
    const bool keyed = zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof server) == 0 &&
                       zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.secretKey.data(),
                                      keys.secretKey.size()) == 0;
    key_file::wipe(keys.secretKey);  // libzmq has it now
    if (!keyed) {
        std::fprintf(stderr, "corvane-dev-server: cannot set the CURVE key: %s\n",
                     zmq_strerror(errno));
        return false;
    }
    if (!allowed.empty() && !open_zap_handler(context, allowed, zap)) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind the ZAP handler on %s: %s\n",
                     kZapEndpoint, zmq_strerror(errno));
        return false;
    }
    return true;
}

// The start-up lines on standard output: the bound endpoint first, as
// scripts read it, then the public key that clients need.
void announce(const std::string& bound, const std::optional<key_file::KeyPair>& keys,
              std::size_t allowedKeys)
{
    std::printf("corvane-dev-server: listening on %s\n", bound.c_str());
    if (keys) {
        std::printf("corvane-dev-server: public key: %s\n", keys->publicKey.c_str());
        log_line(("CURVE only, public key: " + keys->publicKey + "; " +
                  (allowedKeys == 0 ? std::string("any client key gets in")
                                    : "client keys allowed: " + std::to_string(allowedKeys)))
                     .c_str());
    }
    std::fflush(stdout);
}

int run(int argc, char** argv)
{
    Arguments arguments;
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }
    const endpoint::Endpoint& bindPoint = *arguments.bindPoint;
    std::optional<key_file::KeyPair> keys;
    bool keyMade = false;
    if (arguments.keyFile && !(keys = server_keys(*arguments.keyFile, keyMade))) {
        return 1;
    }
    // A key made for this run is written only once the server has bound: a
    // server that cannot start leaves nothing behind.
    std::optional<key_file::KeyPair> keyToSave;
    if (keyMade) {
        keyToSave = keys;
    }

    // Message buffers of more than 256 KiB get pages of their own, which go
    // back to the system as soon as they are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!dev_server::init()) {
        std::fputs("corvane-dev-server: the password hashing library cannot start\n", stderr);
        return 1;
    }
    raise_open_file_limit();
    install_signal_handlers();

    void* context = zmq_ctx_new();
    void* socket = context != nullptr ? zmq_socket(context, ZMQ_REP) : nullptr;
    if (socket == nullptr) {
        std::fprintf(stderr, "corvane-dev-server: cannot open a ZeroMQ socket: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    ZapHandler zap;
    if (set_options(socket, bindPoint.ipv6) != 0 ||
        (keys && !secure(context, socket, *keys, arguments.allowedKeys, zap))) {
        return 1;
    }
    void* monitor = open_monitor(context, socket);
    if (monitor == nullptr) {
        std::fprintf(stderr, "corvane-dev-server: cannot watch the socket: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    Listener listener;
    listener.socket = socket;
    listener.ipcPath = bindPoint.ipcPath;
    int lock = -1;
    if (!listener.ipcPath.empty()) {
        lock = lock_ipc_path(listener.ipcPath);
        if (lock < 0) {
            return 1;  // the lock file is another server's
        }
    }
    Serving serving(arguments.settings.maxMemory);
    serving.store.maxAccounts = arguments.settings.maxAccounts;
    int status = 1;
    // The path is looked at right before the bind, which never removes
    // what was not there then.
    PathCheck path{true, std::nullopt};
    std::optional<std::string> why;
    if (!dev_server::prepare(serving.store)) {
        std::fputs("corvane-dev-server: the password hashing library failed\n", stderr);
    } else if (!serving.memory.works()) {
        std::fprintf(stderr, "corvane-dev-server: cannot read /proc/self/statm: %s\n",
                     std::strerror(errno));
    } else if (!listener.ipcPath.empty() && !(path = check_ipc_path(listener.ipcPath)).usable) {
        // check_ipc_path said why.
    } else if ((why = bind_listener(listener, bindPoint.text, path.leftover))) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s: %s\n", bindPoint.text.c_str(),
                     why->c_str());
    } else if (!keyToSave || save_made_key(*arguments.keyFile, *keyToSave)) {
        announce(listener.endpoint, keys, arguments.allowedKeys.size());
        status = serve(listener, monitor, zap, serving);
    }
    if (keyToSave) {
        key_file::wipe(keyToSave->secretKey);
    }
    if (zap.socket != nullptr) {
        zmq_close(zap.socket);
    }
    zmq_close(monitor);
    zmq_close(socket);
    zmq_ctx_term(context);
    listener.remove_file();
    if (lock >= 0) {
        // Removed while still held, so that no other server locks a file
        // that is about to go.
        unlink((listener.ipcPath + ".lock").c_str());
        close(lock);
    }
    return status;
}

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A standard descriptor closed at start would be taken by the next one the
// server opens, libzmq's among them, and the endpoint line or the log would
// go into it. Input and the log are put on /dev/null; without standard
// output, where the bound endpoint is told, the server does not start.
bool check_standard_descriptors()
{
    const bool inputClosed = is_closed(STDIN_FILENO);
    const bool outputClosed = is_closed(STDOUT_FILENO);
    const bool errorClosed = is_closed(STDERR_FILENO);
    // Opened lowest first, each lands on the lowest closed number.
    for (const bool closed : {inputClosed, outputClosed, errorClosed}) {
        if (closed) {
            (void)open("/dev/null", O_RDWR);
        }
    }
    if (outputClosed) {
        std::fputs("corvane-dev-server: standard output is closed; not starting\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!check_standard_descriptors()) {
        return 1;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", e.what());
        return 1;
    }
}
