// What the tests of the built corvane-dev-server share: the server as a
// child process, a REQ socket of the test's connected to it, raw ZMTP peers
// for what no library sends, and scratch directories.
#pragma once

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace dev_server_test {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;
using test_support::exit_code;

inline constexpr auto kTimeout = 15s;
inline constexpr int kReplyTimeoutMs = 10000;
inline constexpr unsigned kWatchdogSeconds = 50;

inline const std::string kList = R"({"command": "listAllUsers"})";
inline const std::string kEmptyList = R"({"status":"ok","message":"0 users","users":[]})";

// The server with the test's environment and the arguments given.
ChildOptions server_options(std::vector<std::string> args);

// Waits until the server has printed the endpoint it bound, and returns it.
std::optional<std::string> bound_endpoint(Child& server);

// Waits until the server has printed the line that starts with label (after
// its endpoint line), and returns the rest of it; "<none printed>" after 5 s.
std::string printed_after(Child& server, const std::string& label);

// The public key that the server printed after its endpoint line.
std::string printed_public_key(Child& server);

// Waits up to within for text to show in the server's log.
bool logged_within(Child& server, const std::string& text, std::chrono::milliseconds within);

bool nothing_at(const std::string& path);
std::string file_text(const std::string& path);

// A TCP connection that speaks just enough ZMTP 3.0, as a REQ peer, to send
// frames of its own making: sizes that it declares and does not send. libzmq
// answers the greeting step by step, so the test keeps to the same steps.
// A TCP connection to the loopback port that sends nothing; flags are
// socket()'s (SOCK_NONBLOCK: a connection still under way counts). -1 when
// it cannot be made.
int connect_loopback(int port, int flags = 0);
// Greets the server on fd as a REQ peer; false (and fd closed) when it fails.
bool zmtp_greet(int fd);
// Connects to the loopback port and greets; -1 when it cannot.
int zmtp_connect(int port);
// The same over a Unix domain socket.
int zmtp_connect_unix(const std::string& path);

// The REQ envelope's empty delimiter, then the header of a long frame of size bytes.
std::string frame_header(std::uint64_t size);

// True when the server closes the connection within the time given.
bool closed_by_server(int fd, std::chrono::milliseconds within);

// A directory of the test's own, removed at the end with what is in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CurvePair {
    std::string publicKey;  // Z85
    std::string secretKey;  // Z85
};

CurvePair fresh_pair();

// A REQ socket of the test's in context, that lingers not and waits waitMs
// for a reply; a CURVE client of serverKey with client's keys when serverKey
// is not empty.
void* new_requester(void* context, int waitMs, const std::string& serverKey = "",
                    const CurvePair& client = {});

// Asks for the list on requester; the reply, or "<none>" after its wait.
std::string ask_list(void* requester);

// Asks for the list once on a socket of its own, as new_requester makes
// one, connected to endpoint: as a client would that comes after a drop.
std::string list_on(void* context, const std::string& endpoint, int waitMs,
                    const std::string& serverKey = "", const CurvePair& client = {});

// A server started by the test, and a REQ socket of the test's connected to it.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::arm_watchdog(kWatchdogSeconds); }

    void TearDown() override
    {
        if (requester_ != nullptr) {
            zmq_close(requester_);
        }
        if (context_ != nullptr) {
            zmq_ctx_term(context_);
        }
        test_support::arm_watchdog(0);
    }

    // Starts the server on endpoint and connects the test's REQ socket to it.
    void start_server(const std::string& endpoint = "tcp://127.0.0.1:*",
                      std::vector<std::string> extra = {}, ChildOptions options = {})
    {
        std::vector<std::string> args = {"--endpoint", endpoint};
        args.insert(args.end(), extra.begin(), extra.end());
        if (options.environment.empty()) {
            options.environment = test_support::environment_without({});
        }
        options.args = args;
        ASSERT_TRUE(server_.start(CORVANE_DEV_SERVER_PATH, options));
        const std::optional<std::string> bound = bound_endpoint(server_);
        ASSERT_TRUE(bound) << "the server did not start: " << server_.err();
        endpoint_ = *bound;
        context_ = zmq_ctx_new();
        requester_ = zmq_socket(context_, ZMQ_REQ);
        const int linger = 0;
        const int ipv6 = 1;
        zmq_setsockopt(requester_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(requester_, ZMQ_IPV6, &ipv6, sizeof ipv6);
        zmq_setsockopt(requester_, ZMQ_RCVTIMEO, &kReplyTimeoutMs, sizeof kReplyTimeoutMs);
        ASSERT_EQ(zmq_connect(requester_, endpoint_.c_str()), 0);
    }

    // The server's port, from the endpoint it bound.
    int port() const { return std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)); }

    // Asks for the list once on a new socket, as a client would that comes
    // after a drop; the reply, or "<none>" after waitMs.
    std::string list_on_a_new_socket(int waitMs) { return list_on(context_, endpoint_, waitMs); }

    // A client that asks all the while, on a new socket each time, for as
    // long as given or until the server ends: how many were answered.
    int answered_for(std::chrono::seconds during)
    {
        int answered = 0;
        const auto until = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < until && server_.running()) {
            if (list_on_a_new_socket(2000) != "<none>") {
                ++answered;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answered;
    }

    // Sends the parts of one request and returns the one reply ("<none>" on time-out).
    std::string exchange(const std::vector<std::string>& parts)
    {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
            if (zmq_send(requester_, parts[i].data(), parts[i].size(), flags) < 0) {
                return "<send failed>";
            }
        }
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        std::string text = "<none>";
        if (zmq_msg_recv(&reply, requester_, 0) >= 0) {
            text.assign(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
            EXPECT_FALSE(zmq_msg_more(&reply)) << "a reply must be one part";
        }
        zmq_msg_close(&reply);
        return text;
    }
    std::string exchange(const std::string& request)
    {
        return exchange(std::vector<std::string>{request});
    }

    Child server_;
    std::string endpoint_;
    void* context_ = nullptr;
    void* requester_ = nullptr;
};

}  // namespace dev_server_test
