// corvane-dev-server: a development stand-in for the Corvane server. Binds a
// ZeroMQ REP socket on the loopback interface and answers every request with
// one JSON reply, keeping accounts in memory for the life of the process.
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ctime>
#include <nlohmann/json.hpp>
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

constexpr const char* kUsage =
    "Usage: corvane-dev-server [--endpoint ENDPOINT] [--help | --version]\n"
    "\n"
    "A development stand-in for the Corvane server, not a replacement for it.\n"
    "Answers the requests of corvane-client on a ZeroMQ REP socket, keeping\n"
    "accounts in memory until it stops; passwords are kept only as salted hashes.\n"
    "\n"
    "  --endpoint ENDPOINT  bind this loopback endpoint instead of\n"
    "                       tcp://127.0.0.1:5559 (tcp://127.0.0.1:* picks a free\n"
    "                       port); tcp hosts 127.x.x.x, localhost and [::1], or ipc://\n"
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

// The server holds accounts and password hashes: it listens on this machine only.
bool is_loopback_endpoint(std::string_view endpoint)
{
    constexpr std::array<std::string_view, 4> kPrefixes = {
        "tcp://127.", "tcp://localhost:", "tcp://[::1]:", "ipc://"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view prefix) {
        return endpoint.substr(0, prefix.size()) == prefix;
    });
}

void log_request(const dev_server::LogEntry& entry)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The name comes from the request: shown quoted and escaped, and cut short.
    const std::string name =
        entry.username.empty()
            ? "-"
            : nlohmann::json(entry.username.substr(0, kLoggedNameMax))
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

int serve(void* socket)
{
    dev_server::Store store{dev_server::interactive_hash_cost(), {}, {}};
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

int run(int argc, char** argv)
{
    const char* endpoint = kDefaultEndpoint;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" && argc == 2) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version" && argc == 2) {
            std::puts("corvane-dev-server " CORVANE_VERSION);
            return 0;
        }
        if (arg == "--endpoint" && i + 1 < argc && is_loopback_endpoint(argv[i + 1])) {
            endpoint = argv[++i];
            continue;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }

    if (!dev_server::init()) {
        std::fputs("corvane-dev-server: the password hashing library cannot start\n", stderr);
        return 1;
    }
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
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket, endpoint) != 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s: %s\n", endpoint,
                     zmq_strerror(errno));
        return 1;
    }
    char bound[256] = {};
    std::size_t boundSize = sizeof bound;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &boundSize);
    std::printf("corvane-dev-server: listening on %s\n", bound);
    std::fflush(stdout);

    const int status = serve(socket);
    zmq_close(socket);
    zmq_ctx_term(context);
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
