// corvane-dev-server: a development stand-in for the Corvane server. Binds a
// ZeroMQ REP socket on the loopback interface and answers every request with
// one JSON reply, keeping accounts in memory for the life of the process.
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

#include "dev_server.h"
#include "endpoint/endpoint.h"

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

constexpr const char* kUsage =
    "Usage: corvane-dev-server [-e ENDPOINT] [--max-accounts N] [--max-memory MIB]\n"
    "       corvane-dev-server -h | --help | -V | --version\n"
    "\n"
    "A development stand-in for the Corvane server, not a replacement for it.\n"
    "Answers the requests of corvane-client on a ZeroMQ REP socket, keeping\n"
    "accounts in memory until it stops; passwords are kept only as salted hashes.\n"
    "\n"
    "  -e, --endpoint ENDPOINT  bind this loopback endpoint instead of\n"
    "                       tcp://127.0.0.1:5559: tcp://127.x.x.x:PORT,\n"
    "                       tcp://localhost:PORT, tcp://[::1]:PORT (PORT 1 to\n"
    "                       65535, or * for a free one), or ipc://PATH (held\n"
    "                       with a lock on PATH.lock while the server runs)\n"
    "  --max-accounts N     hold at most N accounts (default 10000, at most\n"
    "                       100000000)\n"
    "  --max-memory MIB     when the resident size passes MIB mebibytes (32 to\n"
    "                       1048576, default 256), drop every connection\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Prints the bound endpoint on standard output, one log line per request on\n"
    "standard error; a log that cannot be written does not stop it. SIGINT,\n"
    "SIGTERM or SIGHUP stop it.\n"
    "Exit status: 0 when stopped by a signal; 1 when the endpoint cannot be\n"
    "bound or messaging fails; 2 for a bad argument.\n";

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

// Before an ipc:// bind: libzmq removes whatever file is at the path. Only
// a stream connection that is refused proves a socket left over by a server
// that is gone; anything else there (a live or busy listener, a datagram or
// seqpacket socket, a file that is not a socket) is someone's, and refused.
bool ipc_path_is_free(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        std::fprintf(stderr, "corvane-dev-server: cannot look at %s: %s; not binding\n",
                     path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::fprintf(stderr, "corvane-dev-server: %s exists and is not a socket; not binding\n",
                     path.c_str());
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot probe %s: %s; not binding\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(probe);
    if (connected != 0 && error == ECONNREFUSED) {
        return true;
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
    return false;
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

    void take()
    {
        for (int& fd : fds_) {
            if (fd < 0) {
                fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        }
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

// The bound socket, and for ipc:// the file it made: at stop the file is
// removed only while it is still that one.
struct Listener {
    void* socket = nullptr;
    std::string endpoint;  // as bound, with the port a wildcard was given
    std::string ipcPath;
    dev_t device = 0;
    ino_t inode = 0;
    bool haveFile = false;

    void note_file()
    {
        struct stat info {};
        haveFile = !ipcPath.empty() && lstat(ipcPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        device = info.st_dev;
        inode = info.st_ino;
    }

    void remove_file() const
    {
        struct stat info {};
        if (haveFile && lstat(ipcPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_dev == device && info.st_ino == inode) {
            unlink(ipcPath.c_str());
        }
    }
};

// Ends the listener and every connection that it accepted, which frees their
// descriptors and whatever they held of unfinished messages, then binds the
// same address again. The REP socket's request/reply state survives; a
// request in flight on a dropped connection is lost, and libzmq clients
// connect again by themselves.
bool drop_connections(Listener& listener, SpareDescriptors& spare)
{
    if (zmq_unbind(listener.socket, listener.endpoint.c_str()) != 0) {
        std::fprintf(stderr, "corvane-dev-server: zmq_unbind failed: %s\n", zmq_strerror(errno));
        return false;
    }
    spare.release();
    const auto deadline = Clock::now() + kRebindLimit;
    while (zmq_bind(listener.socket, listener.endpoint.c_str()) != 0) {
        if (errno != EADDRINUSE || Clock::now() > deadline) {
            std::fprintf(stderr, "corvane-dev-server: cannot bind %s again: %s\n",
                         listener.endpoint.c_str(), zmq_strerror(errno));
            return false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    spare.take();
    listener.note_file();
    malloc_trim(0);
    return true;
}

// True when libzmq said that an accept failed for want of descriptors;
// reads every event that is waiting.
bool accept_failed_for_descriptors(void* monitor)
{
    bool outOfDescriptors = false;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return outOfDescriptors;
        }
        // An event is two parts: 16 bits of event, 32 of value (here the
        // errno), then the endpoint.
        if (zmq_msg_size(&part) == 6) {
            std::uint16_t event = 0;
            std::uint32_t value = 0;
            std::memcpy(&event, zmq_msg_data(&part), sizeof event);
            std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&part)) + 2, sizeof value);
            if (event == ZMQ_EVENT_ACCEPT_FAILED && (value == EMFILE || value == ENFILE)) {
                outOfDescriptors = true;
            }
        }
        zmq_msg_close(&part);
    }
}

// Receives every part of one request; the parts after the first are dropped
// and make it an error.
bool receive_request(void* socket, std::string& request, bool& multipart)
{
    request.clear();
    multipart = false;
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

// Keeps the resident size under the limit. libzmq counts only whole
// messages against its queue limits, so parts marked "more" that never end
// grow without bound: above the limit every connection is dropped. libzmq
// frees what the connections held in its own thread, soon after a drop;
// memory that stays (accounts) raises the mark by what was left, so that each
// check does not drop again.
class MemoryGuard {
public:
    explicit MemoryGuard(std::size_t limit) : limit_(limit) {}

    // False when the socket cannot be bound again.
    bool check(Listener& listener, SpareDescriptors& spare)
    {
        const std::size_t resident = meter_.bytes();
        if (settling_) {
            floor_ = resident;
            settling_ = false;
        }
        floor_ = std::min(floor_, resident);
        const std::size_t mark = floor_ <= limit_ - limit_ / 4 ? limit_ : floor_ + limit_ / 4;
        if (resident <= mark) {
            return true;
        }
        log_line(("resident memory " + std::to_string(resident / kMib) +
                  " MiB is over the limit of " + std::to_string(limit_ / kMib) +
                  " MiB: dropping every connection")
                     .c_str());
        settling_ = true;
        return drop_connections(listener, spare);
    }

    bool works() const { return meter_.works(); }

private:
    ResidentMeter meter_;
    std::size_t limit_;
    std::size_t floor_ = 0;  // the least resident size since the last drop settled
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
bool serve_one_request(void* socket, dev_server::Store& store, std::string& request,
                       std::string& reply)
{
    bool multipart = false;
    if (!receive_request(socket, request, multipart)) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        std::fprintf(stderr, "corvane-dev-server: zmq_msg_recv failed: %s\n", zmq_strerror(errno));
        return false;
    }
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

int serve(Listener& listener, void* monitor, Serving& serving)
{
    auto nextCheck = Clock::now();
    auto lastDescriptorDrop = Clock::now() - kDescriptorDropSpacing;
    std::string request;
    std::string reply;
    while (stopRequested == 0) {
        std::array<zmq_pollitem_t, 2> items = {
            {{listener.socket, 0, ZMQ_POLLIN, 0}, {monitor, 0, ZMQ_POLLIN, 0}}};
        const int ready =
            zmq_poll(items.data(), static_cast<int>(items.size()), kCheckInterval.count());
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "corvane-dev-server: zmq_poll failed: %s\n", zmq_strerror(errno));
            return 1;
        }
        const auto now = Clock::now();
        if (now >= nextCheck) {
            nextCheck = now + kCheckInterval;
            if (!serving.memory.check(listener, serving.spare)) {
                return 1;
            }
        }
        if (ready <= 0) {
            continue;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0 && accept_failed_for_descriptors(monitor) &&
            now - lastDescriptorDrop >= kDescriptorDropSpacing) {
            // libzmq's accept loop spins on a connection that it cannot
            // take, and no new client gets in until descriptors are free.
            log_line("no descriptor left to accept a connection: dropping every connection");
            lastDescriptorDrop = now;
            if (!drop_connections(listener, serving.spare)) {
                return 1;
            }
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0 &&
            !serve_one_request(listener.socket, serving.store, request, reply)) {
            return 1;
        }
    }
    return 0;
}

struct Arguments {
    std::optional<endpoint::Endpoint> bindPoint =
        endpoint::parse(kDefaultEndpoint, endpoint::kBind);
    Settings settings;
};

int usage_error(const std::string& message)
{
    std::fprintf(stderr,
                 "corvane-dev-server: %s. Try 'corvane-dev-server --help' for more information.\n",
                 message.c_str());
    return 2;
}

enum LongOnly { kMaxAccountsOption = 1000, kMaxMemoryOption };

const std::array<option, 6> kLongOptions = {{
    {"endpoint", required_argument, nullptr, 'e'},
    {"max-accounts", required_argument, nullptr, kMaxAccountsOption},
    {"max-memory", required_argument, nullptr, kMaxMemoryOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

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
            break;
        case kMaxAccountsOption:
            if (const auto count = parse_decimal(value, kMostAccounts)) {
                arguments.settings.maxAccounts = *count;
                break;
            }
            return usage_error("--max-accounts: '" + value + "' is not a number from 0 to " +
                               std::to_string(kMostAccounts));
        case kMaxMemoryOption:
            if (const auto mib = parse_decimal(value, kMostMaxMemoryMib);
                mib && *mib >= kLeastMaxMemoryMib) {
                arguments.settings.maxMemory = *mib * kMib;
                break;
            }
            return usage_error("--max-memory: '" + value + "' is not a number of MiB from " +
                               std::to_string(kLeastMaxMemoryMib) + " to " +
                               std::to_string(kMostMaxMemoryMib));
        case ':': return usage_error("option '" + word + "' needs a value");
        default: return usage_error("unknown option '" + word.substr(0, word.find('=')) + "'");
        }
    }
    if (optind < argc) {
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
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
    if (zmq_socket_monitor(socket, kMonitorEndpoint, ZMQ_EVENT_ACCEPT_FAILED) != 0) {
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

int run(int argc, char** argv)
{
    Arguments arguments;
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }
    const endpoint::Endpoint& bindPoint = *arguments.bindPoint;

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
    if (set_options(socket, bindPoint.ipv6) != 0) {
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
        if (!ipc_path_is_free(listener.ipcPath)) {
            unlink((listener.ipcPath + ".lock").c_str());
            return 1;
        }
    }
    Serving serving(arguments.settings.maxMemory);
    serving.store.maxAccounts = arguments.settings.maxAccounts;
    int status = 1;
    if (!dev_server::prepare(serving.store)) {
        std::fputs("corvane-dev-server: the password hashing library failed\n", stderr);
    } else if (!serving.memory.works()) {
        std::fprintf(stderr, "corvane-dev-server: cannot read /proc/self/statm: %s\n",
                     std::strerror(errno));
    } else if (zmq_bind(socket, bindPoint.text.c_str()) != 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s: %s\n", bindPoint.text.c_str(),
                     zmq_strerror(errno));
    } else {
        listener.note_file();
        std::array<char, 256> bound{};
        std::size_t boundSize = bound.size();
        zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound.data(), &boundSize);
        listener.endpoint = bound.data();
        std::printf("corvane-dev-server: listening on %s\n", bound.data());
        std::fflush(stdout);
        status = serve(listener, monitor, serving);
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

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", e.what());
        return 1;
    }
}
