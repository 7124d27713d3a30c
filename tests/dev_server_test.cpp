// The built corvane-dev-server through a REQ socket of the test, on an
// endpoint of its own choosing, and the client and server binaries together
// on the fixed port.
#include <gtest/gtest.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include "child_process.h"
#include "dev_server.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;
using test_support::exit_code;

namespace {

constexpr auto kTimeout = 15s;
constexpr int kReplyTimeoutMs = 10000;
constexpr unsigned kWatchdogSeconds = 50;

// The server with the test's environment and the arguments given.
ChildOptions server_options(std::vector<std::string> args)
{
    ChildOptions options;
    options.environment = test_support::environment_without({});
    options.args = std::move(args);
    return options;
}

// Waits until the server has printed the endpoint it bound, and returns it.
std::optional<std::string> bound_endpoint(Child& server)
{
    const std::string prefix = "corvane-dev-server: listening on ";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        const std::string out = server.out();
        const std::size_t end = out.find('\n');
        if (end != std::string::npos && out.rfind(prefix, 0) == 0) {
            return out.substr(prefix.size(), end - prefix.size());
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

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
        options.environment = test_support::environment_without({});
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

const std::string kList = R"({"command": "listAllUsers"})";
const std::string kEmptyList = R"({"status":"ok","message":"0 users","users":[]})";

struct Step {
    std::string request;
    std::string reply;  // exact
};

TEST_F(DevServerTest, AnswersEveryCommandThroughASession)
{
    start_server();
    const Step steps[] = {
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "logoutUser"})", R"({"status":"error","message":"nobody is logged in"})"},
        {R"({"command": "addUser", "username": "user2", "role": "operator", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})"},
        {R"({"command": "addUser", "username": "user1", "role": "admin", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" added","username":"user1","role":"admin"})"},
        {R"({"command": "addUser", "username": "user2", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"user \"user2\" already exists"})"},
        {R"({"command": "addUser", "username": "user3", "role": "root", "password": "x"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "addUser", "username": "", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"a user name must have 1 to 64 bytes"})"},
        {R"({"command": "addUser", "username": "user3", "role": "admin", "password": ""})",
         R"({"status":"error","message":"the password must not be empty"})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"2 users","users":[{"username":"user1","role":"admin"},{"username":"user2","role":"operator"}]})"},
        {R"({"command": "loginUser", "username": "user2", "password": "wrong"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "nobody", "password": "pw2"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "user2", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})"},
        {R"({"command": "getCurrentUser"})",
         R"({"status":"ok","message":"current user","username":"user2","role":"operator"})"},
        {"{\"command\": \"createValidationReport\", \"validationTime\": \"170525 "
         "02:58\",\t\t\t\t\t\t\t\t\t\t"
         "\"validationDirName\": \"20170222\"}",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":2,"currentUser":"user2"})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "admin"})",
         R"({"status":"error","message":"no user \"user2\" with role \"admin\""})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "operator"})",
         R"({"status":"ok","message":"user \"user2\" deleted"})"},
        // Deleting the logged-in user logged it out.
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "loginUser", "username": "user1", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" logged in","username":"user1","role":"admin"})"},
        {R"({"command": "logoutUser"})",
         R"({"status":"ok","message":"user \"user1\" logged out"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "20170222"})",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":1,"currentUser":null})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"1 user","users":[{"username":"user1","role":"admin"}]})"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(exchange(step.request), step.reply) << step.request;
    }
}

TEST_F(DevServerTest, AnswersEveryMalformedInputAndTheNextRequest)
{
    start_server();
    const Step steps[] = {
        {"", R"({"status":"error","message":"request is not valid JSON"})"},
        {"not json", R"({"status":"error","message":"request is not valid JSON"})"},
        {std::string("\x00\xff\xfe{\x01", 5),
         R"({"status":"error","message":"request is not valid JSON"})"},
        {"{\"command\": \"listAllUsers\", \"x\": \"\xff\"}",
         R"({"status":"error","message":"request is not valid JSON"})"},
        {R"(["command"])", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"("listAllUsers")", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"({})", R"({"status":"error","message":"member \"command\" is missing"})"},
        {R"({"command": 7})",
         R"({"status":"error","message":"member \"command\" is not a string"})"},
        {R"({"command": "dropTables"})", R"({"status":"error","message":"unknown command"})"},
        {R"({"command": "addUser", "username": "u", "role": "admin"})",
         R"({"status":"error","message":"member \"password\" is missing"})"},
        {R"({"command": "addUser", "username": ["u"], "role": "admin", "password": "p"})",
         R"({"status":"error","message":"member \"username\" is not a string"})"},
        {R"({"command": "loginUser", "username": "u", "password": null})",
         R"({"status":"error","message":"member \"password\" is not a string"})"},
        {R"({"command": "deleteUser", "username": "u", "role": "guest"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 24:00", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "17052 02:58", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "../etc"})",
         R"({"status":"error","message":"validationDirName must be eight digits"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58"})",
         R"({"status":"error","message":"member \"validationDirName\" is missing"})"},
        {std::string(dev_server::kMaxRequestSize + 1, ' '),
         R"({"status":"error","message":"request too large: more than 65536 bytes"})"},
        {std::string(60000, '['), R"({"status":"error","message":"request is not valid JSON"})"},
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
        {std::string(1 << 20, '{'),
         R"({"status":"error","message":"request too large: more than 65536 bytes"})"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(exchange(step.request), step.reply) << step.request.substr(0, 80);
        EXPECT_EQ(exchange(kList), kEmptyList) << "after " << step.request.substr(0, 80);
    }
    EXPECT_EQ(exchange(std::vector<std::string>{kList, kList}),
              R"({"status":"error","message":"a request must be one single-part message"})");
    EXPECT_EQ(exchange(kList), kEmptyList);
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
}

TEST_F(DevServerTest, LogsEachRequestWithoutItsPassword)
{
    start_server();
    const std::string password = "Unique-Pw-77";
    const std::vector<std::pair<std::string, std::string>> steps = {
        {R"({"command": "addUser", "username": "user2", "role": "operator", "password": ")" +
             password + "\"}",
         R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})"},
        {R"({"command": "loginUser", "username": "user2", "password": "not-)" + password + "\"}",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "user2", "password": ")" + password + "\"}",
         R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})"},
    };
    for (const auto& [request, reply] : steps) {
        EXPECT_EQ(exchange(request), reply);
    }
    server_.signal(SIGINT);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);

    const std::string log = server_.err();
    EXPECT_EQ(log.find("Pw-77"), std::string::npos) << log;
    EXPECT_EQ(server_.out().find("Pw-77"), std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3U) << log;
    const char* const expected[] = {R"( addUser "user2" ok)", R"( loginUser "user2" error)",
                                    R"( loginUser "user2" ok)"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // 2026-12-18T13:38:02Z, then the command, the user and the status.
        EXPECT_EQ(lines[i].size(), 20 + std::strlen(expected[i])) << lines[i];
        EXPECT_EQ(lines[i].substr(20), expected[i]);
        EXPECT_EQ(lines[i][19], 'Z') << lines[i];
    }
}

TEST_F(DevServerTest, APortThatIsTakenEndsWithStatus1AndNamesTheEndpoint)
{
    start_server();
    Child second;
    ASSERT_TRUE(second.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint_})));
    ASSERT_TRUE(second.wait(kTimeout));
    EXPECT_EQ(exit_code(second), 1);
    EXPECT_EQ(second.err(),
              "corvane-dev-server: cannot bind " + endpoint_ + ": Address already in use\n");
    EXPECT_EQ(exchange(kList), kEmptyList) << "the first server must go on serving";
}

TEST_F(DevServerTest, CommandLine)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* stdoutHas;
        const char* stderrHas;
    } cases[] = {
        {{"--help"}, 0, "not a replacement", nullptr},
        {{"--version"}, 0, "corvane-dev-server ", nullptr},
        {{"--endpoint", "tcp://0.0.0.0:5559"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "tcp://192.168.1.1:5559"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "tcp://127.0.0.1:99999"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "tcp://127.0.0.1:0"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "tcp://127.evil.example:5559"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "tcp://localhost.evil.example:5559"}, 2, nullptr, "Usage:"},
        {{"--endpoint", "ipc://"}, 2, nullptr, "Usage:"},
        {{"--max-accounts", "many"}, 2, nullptr, "Usage:"},
        {{"--max-accounts"}, 2, nullptr, "Usage:"},
        {{"--endpoint"}, 2, nullptr, "Usage:"},
        {{"--bogus"}, 2, nullptr, "Usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_DEV_SERVER_PATH, server_options(c.args)));
        ASSERT_TRUE(child.wait(kTimeout));
        EXPECT_EQ(exit_code(child), c.status);
        if (c.stdoutHas != nullptr) {
            EXPECT_NE(child.out().find(c.stdoutHas), std::string::npos) << child.out();
        }
        if (c.stderrHas != nullptr) {
            EXPECT_NE(child.err().find(c.stderrHas), std::string::npos) << child.err();
        }
    }
}

// Reads exactly count bytes, or fails after a second.
bool read_exactly(int fd, std::size_t count)
{
    std::string sink(count, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (got < count && std::chrono::steady_clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 50) == 1) {
            const ssize_t n = recv(fd, &sink[got], count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    return got == count;
}

bool send_exactly(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A TCP connection that speaks just enough ZMTP 3.0, as a REQ peer, to send
// frames of its own making: sizes that it declares and does not send. libzmq
// answers the greeting step by step, so the test keeps to the same steps.
int zmtp_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    const timeval sendLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;  // version 3.0
    greeting.replace(12, 4, "NULL");
    const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
    // The signature and major version, then the rest once the server has
    // greeted, then READY once the server has said READY.
    if (!send_exactly(fd, greeting.substr(0, 11)) || !read_exactly(fd, 64) ||
        !send_exactly(fd, greeting.substr(11) + ready) || !read_exactly(fd, 27)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The REQ envelope's empty delimiter, then the header of a long frame of size bytes.
std::string frame_header(std::uint64_t size)
{
    std::string header = std::string("\x01\x00\x02", 3);
    for (int shift = 56; shift >= 0; shift -= 8) {
        header += static_cast<char>((size >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    return header;
}

// Sends up to count bytes of filler; returns how many went before the
// connection failed.
std::uint64_t send_filler(int fd, std::uint64_t count)
{
    const std::string chunk(std::size_t{1} << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < count) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - sent));
        const ssize_t n = send(fd, chunk.data(), size, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::uint64_t>(n);
    }
    return sent;
}

// True when the server closes the connection within the time given.
bool closed_by_server(int fd, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 50) != 1) {
            continue;
        }
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    return false;
}

// A figure in KiB from /proc/PID/status, such as VmHWM (peak resident) or
// VmPeak (peak address space).
long status_kib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

TEST_F(DevServerTest, OversizedFramesAreDroppedBeforeTheyTakeMemory)
{
    start_server();
    ASSERT_EQ(exchange(kList), kEmptyList);
    // Growth from here on: a sanitizer build reserves terabytes of its own.
    const long residentBefore = status_kib(server_.pid(), "VmHWM");
    const long addressSpaceBefore = status_kib(server_.pid(), "VmPeak");

    // 256 MiB, sent for real: the server must drop the connection at the
    // frame header, not receive it all.
    const std::uint64_t big = std::uint64_t{256} << 20;
    const int first = zmtp_connect(port());
    ASSERT_GE(first, 0);
    const std::string header = frame_header(big);
    ASSERT_EQ(send(first, header.data(), header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(header.size()));
    const std::uint64_t sent = send_filler(first, big);
    EXPECT_LT(sent, big / 4) << "the server took most of a 256 MiB request";
    EXPECT_TRUE(closed_by_server(first, 5s));
    close(first);

    // 16 GiB declared, 1 KiB sent: the connection must not stay open.
    const int second = zmtp_connect(port());
    ASSERT_GE(second, 0);
    const std::string huge = frame_header(std::uint64_t{16} << 30);
    ASSERT_EQ(send(second, huge.data(), huge.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(huge.size()));
    send_filler(second, 1024);
    EXPECT_TRUE(closed_by_server(second, 5s)) << "a 16 GiB frame holds its connection open";
    close(second);

    EXPECT_EQ(exchange(kList), kEmptyList) << "a normal request after the oversized ones";
    const long resident = status_kib(server_.pid(), "VmHWM");
    const long addressSpace = status_kib(server_.pid(), "VmPeak");
    EXPECT_LT(resident - residentBefore, 32 * 1024)
        << "peak resident grew to " << resident << " KiB";
    EXPECT_LT(addressSpace - addressSpaceBefore, 4L * 1024 * 1024)
        << "peak address space grew to " << addressSpace << " KiB";
}

TEST_F(DevServerTest, ManyIdleConnectionsDoNotStarveAClient)
{
    // The test holds 1,100 connections of its own, so it needs the descriptors.
    // The server starts at a soft limit of 1024 with room above it, as a
    // login shell gives it, and must raise the limit itself.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    constexpr rlim_t kNeeded = 1300;
    if (own.rlim_cur < kNeeded) {
        own.rlim_cur = kNeeded;
        own.rlim_max = std::max(own.rlim_max, kNeeded);
        if (setrlimit(RLIMIT_NOFILE, &own) != 0) {
            GTEST_SKIP() << "cannot raise this test's open-file limit to " << kNeeded;
        }
    }
    ChildOptions limited;
    limited.openFileLimit = 1024;
    limited.openFileHardLimit = static_cast<long>(std::min<rlim_t>(own.rlim_max, 65536));
    start_server("tcp://127.0.0.1:*", {}, limited);
    EXPECT_GE(status_kib(server_.pid(), "VmHWM"), 0);
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        idle.push_back(fd);
        if (i % 50 == 49) {
            std::this_thread::sleep_for(20ms);  // within the server's listen backlog
        }
    }
    std::this_thread::sleep_for(500ms);  // time to accept all it can
    // A client that comes after them all.
    void* late = zmq_socket(context_, ZMQ_REQ);
    const int quick = 1000;
    const int linger = 0;
    zmq_setsockopt(late, ZMQ_RCVTIMEO, &quick, sizeof quick);
    zmq_setsockopt(late, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(late, endpoint_.c_str()), 0);
    ASSERT_EQ(zmq_send(late, kList.data(), kList.size(), 0), static_cast<int>(kList.size()));
    char reply[256] = {};
    const int size = zmq_recv(late, reply, sizeof reply - 1, 0);
    EXPECT_EQ(size >= 0 ? std::string(reply, static_cast<std::size_t>(size)) : "<none>", kEmptyList)
        << "a new client got no answer within a second";
    zmq_close(late);
    // A connection that never greets is dropped once the handshake limit passes.
    EXPECT_TRUE(closed_by_server(idle.front(), 8s)) << "an idle connection was kept";
    for (int fd : idle) {
        close(fd);
    }
    EXPECT_EQ(server_.err().find("cannot raise"), std::string::npos) << server_.err();
}

TEST_F(DevServerTest, AccountsStopAtTheLimitGiven)
{
    start_server("tcp://127.0.0.1:*", {"--max-accounts", "1"});
    EXPECT_EQ(
        exchange(R"({"command": "addUser", "username": "a", "role": "admin", "password": "p"})"),
        R"({"status":"ok","message":"user \"a\" added","username":"a","role":"admin"})");
    EXPECT_EQ(
        exchange(R"({"command": "addUser", "username": "b", "role": "admin", "password": "p"})"),
        R"({"status":"error","message":"no room for another account: the limit is 1"})");
}

TEST_F(DevServerTest, LogLinesShowUserNamesInPlainAscii)
{
    start_server();
    // U+202E turns the text after it around on a terminal; U+009B starts a
    // control sequence; invalid UTF-8 is refused before it is logged.
    exchange(R"({"command": "deleteUser", "username": "a\u202eb\u009bc\u00e9", "role": "admin"})");
    exchange(R"({"command": "deleteUser", "username": "line\nbreak", "role": "admin"})");
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    const std::string log = server_.err();
    EXPECT_NE(log.find(R"(deleteUser "a\u202eb\u009bc\u00e9" error)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(deleteUser "line\nbreak" error)"), std::string::npos) << log;
    for (char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int{byte};
    }
}

// libzmq binds a host as an interface name or an address; the server must
// make both loopback names that it offers work.
TEST_F(DevServerTest, LocalhostBinds)
{
    start_server("tcp://localhost:*");
    EXPECT_EQ(exchange(kList), kEmptyList);
}

TEST_F(DevServerTest, Ipv6LoopbackBinds)
{
    start_server("tcp://[::1]:*");
    EXPECT_EQ(exchange(kList), kEmptyList);
}

// A path for an ipc:// socket, unique to this test process.
std::string socket_path(const char* name)
{
    return testing::TempDir() + "corvane-dev-" + std::to_string(getpid()) + "-" + name;
}

TEST_F(DevServerTest, AnIpcPathIsNeitherSharedNorLeftBehind)
{
    const std::string path = socket_path("live");
    start_server("ipc://" + path);
    ASSERT_EQ(exchange(kList), kEmptyList);

    // A second server on the same path is refused, and the first keeps it.
    Child second;
    ASSERT_TRUE(
        second.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "ipc://" + path})));
    ASSERT_TRUE(second.wait(kTimeout));
    EXPECT_EQ(exit_code(second), 1);
    EXPECT_EQ(second.err(), "corvane-dev-server: another server already listens on ipc://" + path +
                                "; not binding\n");
    EXPECT_EQ(exchange(kList), kEmptyList);

    // A clean stop removes the socket file.
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    struct stat info {};
    EXPECT_NE(lstat(path.c_str(), &info), 0) << "the socket file stayed behind";
}

TEST_F(DevServerTest, AStaleIpcSocketIsTakenOverAndOtherFilesAreLeftAlone)
{
    // What a killed server leaves: a socket file that nobody answers on.
    const std::string stale = socket_path("stale");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    start_server("ipc://" + stale);
    EXPECT_EQ(exchange(kList), kEmptyList);

    // A file that is not a socket is never removed to make room.
    const std::string plain = socket_path("plain");
    std::ofstream(plain) << "keep me\n";
    Child refused;
    ASSERT_TRUE(
        refused.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "ipc://" + plain})));
    ASSERT_TRUE(refused.wait(kTimeout));
    EXPECT_EQ(exit_code(refused), 1);
    EXPECT_EQ(refused.err(),
              "corvane-dev-server: " + plain + " exists and is not a socket; not binding\n");
    std::ifstream kept(plain);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
    unlink(plain.c_str());
}

// The two real programs together on tcp://127.0.0.1:5559.
TEST(ClientWithDevServer, AScriptedSessionAddsLogsInListsAndDeletes)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    Child server;
    ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, server_options({})));
    ASSERT_TRUE(bound_endpoint(server))
        << "the server could not take TCP port 5559 (is another process using it?): "
        << server.err();

    ChildOptions clientOptions;
    clientOptions.environment = test_support::environment_without({"CORVANE_PASSWORD"});
    clientOptions.environment.emplace_back("CORVANE_PASSWORD=Session-Pw");
    clientOptions.newSession = true;
    Child client;
    ASSERT_TRUE(client.start(CORVANE_CLIENT_PATH, clientOptions));
    client.write_stdin("1\n2\n3 2\n5\n6\n4\n2\n2\n6\n7\n");
    client.close_stdin();
    ASSERT_TRUE(client.wait(kTimeout));
    EXPECT_EQ(exit_code(client), 0) << client.err();

    std::vector<std::string> replies;
    const std::string out = client.out();
    const std::string prefix = "Received ZMQ reply as : ";
    for (std::size_t at = out.find(prefix); at != std::string::npos;
         at = out.find(prefix, at + 1)) {
        replies.push_back(out.substr(at + prefix.size(), out.find(" \n", at) - at - prefix.size()));
    }
    const std::vector<std::string> expected = {
        R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"current user","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"1 user","users":[{"username":"user2","role":"operator"}]})",
        R"({"status":"ok","message":"user \"user2\" logged out"})",
        R"({"status":"ok","message":"user \"user2\" deleted"})",
        R"({"status":"ok","message":"0 users","users":[]})",
    };
    EXPECT_EQ(replies, expected) << out;

    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait(kTimeout));
    EXPECT_EQ(exit_code(server), 0);
    EXPECT_EQ(server.err().find("Session-Pw"), std::string::npos);
    test_support::arm_watchdog(0);
}

}  // namespace
