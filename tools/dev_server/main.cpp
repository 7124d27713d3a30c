// corvane-dev-server: a development stand-in for the Corvane server. Binds a
// ZeroMQ REP socket on the loopback interface and answers every request with
// one JSON reply, keeping accounts in memory for the life of the process.
#include <arpa/inet.h>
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

#include "dev_server.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:5559";
constexpr int kStopCheckMs = 200;           // how soon a stop signal is noticed when idle
constexpr std::size_t kLoggedNameMax = 64;  // bytes of a user name shown in a log line
// Larger messages make libzmq drop the connection while it decodes the frame
// header, before it allocates anything; requests between kMaxRequestSize and
// this still get the "too large" reply.
constexpr std::int64_t kMaxMessageSize = std::int64_t{1} << 20;  // bytes
constexpr int kHandshakeMs = 5000;  // a connection that has not greeted by then is dropped

constexpr const char* kUsage =
    "Usage: corvane-dev-server [--endpoint ENDPOINT] [--max-accounts N]\n"
    "       corvane-dev-server --help | --version\n"
    "\n"
    "A development stand-in for the Corvane server, not a replacement for it.\n"
    "Answers the requests of corvane-client on a ZeroMQ REP socket, keeping\n"
    "accounts in memory until it stops; passwords are kept only as salted hashes.\n"
    "\n"
    "  --endpoint ENDPOINT  bind this loopback endpoint instead of\n"
    "                       tcp://127.0.0.1:5559: tcp://127.x.x.x:PORT,\n"
    "                       tcp://localhost:PORT, tcp://[::1]:PORT (PORT 1 to\n"
    "                       65535, or * for a free one), or ipc://PATH\n"
    "  --max-accounts N     hold at most N accounts (default 10000)\n"
    "\n"
    "Prints the bound endpoint on standard output, one log line per request on\n"
    "standard error. SIGINT or SIGTERM stop it.\n"
    "Exit status: 0 when stopped by a signal; 1 when the endpoint cannot be\n"
    "bound or messaging fails; 2 for a bad argument.\n";

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void request_stop(int /*sig*/)
{
    stopRequested = 1;
}

// Where the server listens: the text libzmq binds, and what it needs for it.
struct BindPoint {
    std::string endpoint;
    bool ipv6 = false;
    std::string ipcPath;  // set for ipc://
};

// A decimal number from 0 to max, digits only.
std::optional<unsigned long> parse_decimal(std::string_view text, unsigned long max)
{
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value > max) {
        return std::nullopt;
    }
    return value;
}

bool is_port_or_any(std::string_view port)
{
    if (port == "*") {
        return true;
    }
    const auto value = parse_decimal(port, 65535);
    return value && *value >= 1;
}

// The server holds accounts and password hashes: it listens on this machine
// only. libzmq takes the host of a bind as an interface or an address, so
// localhost is bound as 127.0.0.1, and [::1] needs IPv6 turned on.
std::optional<BindPoint> parse_bind_point(std::string_view text)
{
    constexpr std::string_view kIpc = "ipc://";
    constexpr std::string_view kTcp = "tcp://";
    if (text.substr(0, kIpc.size()) == kIpc) {
        const std::string_view path = text.substr(kIpc.size());
        if (path.empty() || path.front() == '@' || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            return std::nullopt;
        }
        return BindPoint{std::string(text), false, std::string(path)};
    }
    if (text.substr(0, kTcp.size()) != kTcp) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kTcp.size());
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !is_port_or_any(rest.substr(colon + 1))) {
        return std::nullopt;
    }
    const std::string host(rest.substr(0, colon));
    const std::string port(rest.substr(colon + 1));
    if (host == "localhost") {
        return BindPoint{"tcp://127.0.0.1:" + port, false, {}};
    }
    if (host == "[::1]") {
        return BindPoint{std::string(text), true, {}};
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24U) == 127U) {
        return BindPoint{std::string(text), false, {}};
    }
    return std::nullopt;
}

// Before an ipc:// bind: libzmq removes whatever file is at the path, so a
// second server would take a live one's clients and a typo could delete a
// file. A live server there, or a file that is not a socket, is refused; a
// socket nobody answers on is left over from a server that is gone, and is
// taken over.
bool ipc_path_is_free(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return true;
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::fprintf(stderr, "corvane-dev-server: %s exists and is not a socket; not binding\n",
                     path.c_str());
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return true;  // libzmq will say what is wrong
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (live) {
        std::fprintf(stderr,
                     "corvane-dev-server: another server already listens on ipc://%s; not "
                     "binding\n",
                     path.c_str());
        return false;
    }
    return true;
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

void log_request(const dev_server::LogEntry& entry)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The name comes from the request: shown quoted, cut short, and with
    // every byte outside printable ASCII escaped, so that it can neither
    // forge a line nor reorder what a terminal shows.
    const std::string name =
        entry.username.empty()
            ? "-"
            : nlohmann::json(entry.username.substr(0, kLoggedNameMax))
                  .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    std::fprintf(stderr, "%s %s %s %s\n", stamp, entry.command.c_str(), name.c_str(),
                 entry.status.c_str());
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
std::string answer(dev_server::Store& store, const std::string& request, bool multipart,
                   dev_server::LogEntry& entry)
{
    entry = {"-", "", "error"};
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

int serve(void* socket, std::size_t maxAccounts)
{
    dev_server::Store store{
        dev_server::interactive_hash_cost(), {}, {}, dev_server::kDefaultMaxAccounts, {}};
    store.maxAccounts = maxAccounts;
    if (!dev_server::prepare(store)) {
        std::fputs("corvane-dev-server: the password hashing library failed\n", stderr);
        return 1;
    }
    std::string request;
    std::string reply;
    while (stopRequested == 0) {
        zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
        const int ready = zmq_poll(&item, 1, kStopCheckMs);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "corvane-dev-server: zmq_poll failed: %s\n", zmq_strerror(errno));
            return 1;
        }
        if (ready <= 0) {
            continue;
        }
        bool multipart = false;
        if (!receive_request(socket, request, multipart)) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            std::fprintf(stderr, "corvane-dev-server: zmq_msg_recv failed: %s\n",
                         zmq_strerror(errno));
            return 1;
        }
        dev_server::LogEntry entry;
        reply = answer(store, request, multipart, entry);
        log_request(entry);
        while (zmq_send(socket, reply.data(), reply.size(), 0) < 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "corvane-dev-server: zmq_send failed: %s\n",
                             zmq_strerror(errno));
                return 1;
            }
        }
    }
    return 0;
}

struct Arguments {
    std::optional<BindPoint> bindPoint = parse_bind_point(kDefaultEndpoint);
    std::size_t maxAccounts = dev_server::kDefaultMaxAccounts;
};

// Reads the command line into arguments; returns the exit status when the
// server is not to run (help, version, a bad argument), or -1.
int parse_arguments(int argc, char** argv, Arguments& arguments)
{
    constexpr unsigned long kMostAccounts = 100'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" && argc == 2) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version" && argc == 2) {
            std::puts("corvane-dev-server " CORVANE_VERSION);
            return 0;
        }
        if (arg == "--endpoint" && hasValue) {
            arguments.bindPoint = parse_bind_point(argv[++i]);
            if (arguments.bindPoint) {
                continue;
            }
        } else if (arg == "--max-accounts" && hasValue) {
            if (const auto count = parse_decimal(argv[++i], kMostAccounts)) {
                arguments.maxAccounts = *count;
                continue;
            }
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    return -1;
}

int run(int argc, char** argv)
{
    Arguments arguments;
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }
    const BindPoint& bindPoint = *arguments.bindPoint;

    if (!dev_server::init()) {
        std::fputs("corvane-dev-server: the password hashing library cannot start\n", stderr);
        return 1;
    }
    raise_open_file_limit();
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    void* context = zmq_ctx_new();
    void* socket = context != nullptr ? zmq_socket(context, ZMQ_REP) : nullptr;
    if (socket == nullptr) {
        std::fprintf(stderr, "corvane-dev-server: cannot open a ZeroMQ socket: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    const int linger = 0;
    const int ipv6 = bindPoint.ipv6 ? 1 : 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &kMaxMessageSize, sizeof kMaxMessageSize) != 0 ||
        zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &kHandshakeMs, sizeof kHandshakeMs) != 0 ||
        zmq_setsockopt(socket, ZMQ_IPV6, &ipv6, sizeof ipv6) != 0) {
        std::fprintf(stderr, "corvane-dev-server: zmq_setsockopt failed: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    const std::string& ipcPath = bindPoint.ipcPath;
    if (!ipcPath.empty() && !ipc_path_is_free(ipcPath)) {
        return 1;
    }
    if (zmq_bind(socket, bindPoint.endpoint.c_str()) != 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s: %s\n", bindPoint.endpoint.c_str(),
                     zmq_strerror(errno));
        return 1;
    }
    char bound[256] = {};
    std::size_t boundSize = sizeof bound;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &boundSize);
    std::printf("corvane-dev-server: listening on %s\n", bound);
    std::fflush(stdout);

    const int status = serve(socket, arguments.maxAccounts);
    zmq_close(socket);
    zmq_ctx_term(context);
    if (!ipcPath.empty()) {
        unlink(ipcPath.c_str());  // the socket file of this server, gone with it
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
