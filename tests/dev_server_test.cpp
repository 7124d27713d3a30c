// The built corvane-dev-server through a REQ socket of the test, on an
// endpoint of its own choosing, and the client and server binaries together
// on the fixed port.
#include <gtest/gtest.h>
#include <zmq.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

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
    void start_server(const std::string& endpoint = "tcp://127.0.0.1:*")
    {
        ASSERT_TRUE(
            server_.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint})));
        const std::optional<std::string> bound = bound_endpoint(server_);
        ASSERT_TRUE(bound) << "the server did not start: " << server_.err();
        endpoint_ = *bound;
        context_ = zmq_ctx_new();
        requester_ = zmq_socket(context_, ZMQ_REQ);
        const int linger = 0;
        zmq_setsockopt(requester_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(requester_, ZMQ_RCVTIMEO, &kReplyTimeoutMs, sizeof kReplyTimeoutMs);
        ASSERT_EQ(zmq_connect(requester_, endpoint_.c_str()), 0);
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
