// The built corvane-dev-server through a REQ socket of the test, on an
// endpoint of its own choosing, and the client and server binaries together
// on the fixed port.
#include <gtest/gtest.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "child_process.h"
#include "dev_server.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;
using test_support::exit_code;

namespace {

// The longest wait for a child process to end. It is only reached when something hangs, so it can
// be generous without making a good run slower.
constexpr auto kTimeout = 15s;
// An int, and in milliseconds, because its address is handed to ZMQ_RCVTIMEO, which reads exactly
// that type.
constexpr int kReplyTimeoutMs = 10000;
// Has to be longer than the slowest test here, which keeps its client going for six rounds of 5 s
// and lets its peers run for up to 30 s.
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
    // The loop also ends when the server does, so a server that refuses to start gives an empty
    // result soon and not after 10 s. The tests that start several servers on one path rely on
    // this.
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        const std::string out = server.out();
        const std::size_t end = out.find('\n');
        // The line feed is required so that a line only half written is not taken for a shorter
        // endpoint. rfind with position 0 tests whether the output begins with the prefix.
        if (end != std::string::npos && out.rfind(prefix, 0) == 0) {
            return out.substr(prefix.size(), end - prefix.size());
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// The probe used throughout to see whether a server still answers. It changes nothing, and as long
// as no account exists its reply is known to the last byte.
const std::string kList = R"({"command": "listAllUsers"})";
const std::string kEmptyList = R"({"status":"ok","message":"0 users","users":[]})";

// Holds one server process and one REQ socket connected to it. A test calls start_server first and
// then exchange, which keeps to the strict turn of REQ: one request, one reply. Tests that need a
// socket unaffected by an earlier failure use list_on_a_new_socket. The watchdog runs from SetUp
// to TearDown and so covers the whole test.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::arm_watchdog(kWatchdogSeconds); }

    // The socket has to be closed before the context, because zmq_ctx_term waits until the context
    // has no open sockets. Both pointers are still null in a test that starts no server through
    // start_server.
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
        // An empty environment means that the caller set none, and it gets the test's own. A test
        // that needs something special, such as changed sanitizer options, fills it in and keeps
        // it.
        if (options.environment.empty()) {
            options.environment = test_support::environment_without({});
        }
        options.args = args;
        // A failed ASSERT leaves only this function; context_ and requester_ are then still null,
        // which is what TearDown checks for.
        ASSERT_TRUE(server_.start(CORVANE_DEV_SERVER_PATH, options));
        const std::optional<std::string> bound = bound_endpoint(server_);
        ASSERT_TRUE(bound) << "the server did not start: " << server_.err();
        // Keeps the endpoint as bound, not as asked for, since a "*" for the port is of no use to
        // a client.
        endpoint_ = *bound;
        context_ = zmq_ctx_new();
        requester_ = zmq_socket(context_, ZMQ_REQ);
        // With a linger of 0, requests that could not be delivered are thrown away on close.
        // Otherwise zmq_ctx_term could wait for a server that is already gone.
        const int linger = 0;
        // libzmq leaves IPv6 off by default, and without it the socket could not connect to an
        // endpoint on [::1].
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
    std::string list_on_a_new_socket(int waitMs)
    {
        // A REQ socket that has sent a request and got no reply refuses to send another, so each
        // try needs a socket of its own. It shares the context of the fixture, so start_server
        // must have run.
        void* fresh = zmq_socket(context_, ZMQ_REQ);
        const int linger = 0;
        zmq_setsockopt(fresh, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(fresh, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
        std::string answer = "<none>";
        std::array<char, 256> reply{};
        if (zmq_connect(fresh, endpoint_.c_str()) == 0 &&
            zmq_send(fresh, kList.data(), kList.size(), 0) >= 0) {
            // zmq_recv returns the size of the whole message even when it did not fit. For a reply
            // of 300 bytes it would return 300 with 256 in the buffer, so the length is capped
            // before the text is copied.
            const int n = zmq_recv(fresh, reply.data(), reply.size(), 0);
            if (n >= 0) {
                answer.assign(reply.data(),
                              std::min<std::size_t>(static_cast<std::size_t>(n), reply.size()));
            }
        }
        zmq_close(fresh);
        return answer;
    }

    // Sends the parts of one request and returns the one reply ("<none>" on time-out).
    std::string exchange(const std::vector<std::string>& parts)
    {
        // Marks each part but the last with ZMQ_SNDMORE, so that the server gets them as one
        // message. With a single part no flag is set.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
            // Sending also fails when the exchange before this one got no reply, because REQ then
            // still waits for it. The separate text tells that case from a time-out.
            if (zmq_send(requester_, parts[i].data(), parts[i].size(), flags) < 0) {
                return "<send failed>";
            }
        }
        // A message object takes a reply of whatever size, unlike the fixed buffers used
        // elsewhere, so a reply longer than expected is seen in full.
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        std::string text = "<none>";
        if (zmq_msg_recv(&reply, requester_, 0) >= 0) {
            text.assign(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
            EXPECT_FALSE(zmq_msg_more(&reply)) << "a reply must be one part";
        }
        // Needed on both paths: the object was initialised before the receive and has to be
        // released even when nothing came.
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

// A request and its complete reply. Equality is on the text, so a reply with the same JSON values
// in another member order would fail.
struct Step {
    std::string request;
    std::string reply;  // exact
};

TEST_F(DevServerTest, AnswersEveryCommandThroughASession)
{
    start_server();
    // A single session whose rows rely on the state left by those before. The refused additions (a
    // name in use, an unknown role, an empty name, an empty password) must not count, as the list
    // then shows two users. A wrong password and an unknown user get the same message, so the
    // reply does not tell which names exist. Deleting with the wrong role must change nothing, or
    // the next row would not find user2.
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
    // The request is printed with a failure because the rows carry no names of their own.
    for (const Step& step : steps) {
        EXPECT_EQ(exchange(step.request), step.reply) << step.request;
    }
}

TEST_F(DevServerTest, AnswersEveryMalformedInputAndTheNextRequest)
{
    start_server();
    // Rows that must be refused without a trace. Values lie close to the rule they break: 24:00 is
    // one minute past the last valid time, "17052" has five digits instead of six, and
    // kMaxRequestSize + 1 is one byte over the limit. The brackets, 60000 of them, are below that
    // limit and test the parser's handling of depth. The rows with \xff are not valid UTF-8 and so
    // are not JSON.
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
        // Asking for the list after each row shows that the server still answers on the same
        // connection and that no account came out of the refused request.
        EXPECT_EQ(exchange(kList), kEmptyList) << "after " << step.request.substr(0, 80);
    }
    // Two parts that are each a good request on their own, so that only their number can be the
    // reason for the refusal.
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
    // Chosen so that its tail, "Pw-77", is found nowhere else in the output. The failed login
    // sends "not-Unique-Pw-77", which has the same tail, so the search below covers it too.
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
    // SIGINT here and SIGTERM in other tests: both have to end the server with status 0.
    server_.signal(SIGINT);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);

    // Read after the exit, when the log is complete. Standard output is searched as well, since a
    // password must not turn up there either.
    const std::string log = server_.err();
    EXPECT_EQ(log.find("Pw-77"), std::string::npos) << log;
    EXPECT_EQ(server_.out().find("Pw-77"), std::string::npos);
    std::vector<std::string> lines;
    // Collects the lines that end in a line feed. The end of the log must be such a line too, or
    // the count below comes out short.
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    // Guards the loop that follows, which indexes the three expected texts by the number of lines
    // found.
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
    // Uses the port that the first server got, so the bind of the second is bound to fail.
    ASSERT_TRUE(second.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint_})));
    ASSERT_TRUE(second.wait(kTimeout));
    EXPECT_EQ(exit_code(second), 1);
    EXPECT_EQ(second.err(),
              "corvane-dev-server: cannot bind " + endpoint_ + ": Address already in use\n");
    // The failed bind of the second server must not have disturbed the first, whose connection is
    // still the one made at the start.
    EXPECT_EQ(exchange(kList), kEmptyList) << "the first server must go on serving";
}

TEST_F(DevServerTest, CommandLine)
{
    // The common end of each refusal, including the full stop that the rows below leave out.
    const std::string tryHelp = ". Try 'corvane-dev-server --help' for more information.\n";
    // Starts with the quote that closes the endpoint. Here one text serves for a foreign host, a
    // port out of range and an ipc endpoint without a usable path.
    const std::string notLoopback =
        "' is not a loopback endpoint (tcp://127.x.x.x:PORT, tcp://localhost:PORT, "
        "tcp://[::1]:PORT or ipc://PATH)";
    // Rows with a null stdoutHas leave standard output unchecked; an empty stderrLine demands an
    // empty standard error. Hosts that only begin like a loopback name, such as 127.evil.example
    // and localhost.evil.example, must be refused, so a test of the prefix is not enough for the
    // server. The key ending in "!" is one character too long, while the one ending in a quote has
    // the right length and a character outside Z85.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* stdoutHas;
        std::string stderrLine;  // all of standard error, without the suffix
    } cases[] = {
        {{"--help"}, 0, "not a replacement", ""},
        {{"-h"}, 0, "not a replacement", ""},
        {{"--version"}, 0, "corvane-dev-server ", ""},
        {{"--endpoint", "tcp://0.0.0.0:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://0.0.0.0:5559" + notLoopback},
        {{"--endpoint", "tcp://192.168.1.1:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://192.168.1.1:5559" + notLoopback},
        {{"-e", "tcp://127.0.0.1:99999"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.0.0.1:99999" + notLoopback},
        {{"--endpoint=tcp://127.0.0.1:0"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.0.0.1:0" + notLoopback},
        {{"--endpoint", "tcp://127.evil.example:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.evil.example:5559" + notLoopback},
        {{"--endpoint", "tcp://localhost.evil.example:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://localhost.evil.example:5559" + notLoopback},
        {{"--endpoint", "tcp://[::2]:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://[::2]:5559" + notLoopback},
        {{"--endpoint", "tcp://[::ffff:127.0.0.1]:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://[::ffff:127.0.0.1]:5559" + notLoopback},
        {{"--endpoint", "ipc://"}, 2, nullptr, "--endpoint: 'ipc://" + notLoopback},
        // libzmq would make up a path of its own, and no file named * may be touched.
        {{"--endpoint", "ipc://*"}, 2, nullptr, "--endpoint: 'ipc://*" + notLoopback},
        {{"--endpoint", "tcp://127.0.0.1:*", "--endpoint", "tcp://127.0.0.2:*"},
         2,
         nullptr,
         "--endpoint given twice ('tcp://127.0.0.2:*')"},
        {{"--max-accounts", "many"},
         2,
         nullptr,
         "--max-accounts: 'many' is not a number from 0 to 100000000"},
        {{"--max-accounts", "-1"},
         2,
         nullptr,
         "--max-accounts: '-1' is not a number from 0 to 100000000"},
        {{"--max-accounts", "100000001"},
         2,
         nullptr,
         "--max-accounts: '100000001' is not a number from 0 to 100000000"},
        {{"--max-memory", "31"},
         2,
         nullptr,
         "--max-memory: '31' is not a number of MiB from 32 to 1048576"},
        {{"--max-memory", "256M"},
         2,
         nullptr,
         "--max-memory: '256M' is not a number of MiB from 32 to 1048576"},
        {{"--max-memory", "1048577"},
         2,
         nullptr,
         "--max-memory: '1048577' is not a number of MiB from 32 to 1048576"},
        {{"--max-accounts"}, 2, nullptr, "option '--max-accounts' needs a value"},
        {{"--endpoint"}, 2, nullptr, "option '--endpoint' needs a value"},
        {{"--bogus"}, 2, nullptr, "unknown option '--bogus'"},
        {{"-x"}, 2, nullptr, "unknown option '-x'"},
        {{"serve"}, 2, nullptr, "unexpected argument 'serve'"},
        {{"--key-file", "k", "--allow-client-key", "0123456789012345678901234567890123456789!"},
         2,
         nullptr,
         "--allow-client-key: '0123456789012345678901234567890123456789!' is not a public key "
         "(40 characters of Z85)"},
        {{"--key-file", "k", "--allow-client-key", "012345678901234567890123456789012345678\""},
         2,
         nullptr,
         "--allow-client-key: '012345678901234567890123456789012345678\"' is not a public key "
         "(40 characters of Z85)"},
        {{"--allow-client-key", "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID"},
         2,
         nullptr,
         "--allow-client-key needs --key-file"},
        {{"--key-file", "a", "--key-file", "b"}, 2, nullptr, "--key-file given twice ('b')"},
        {{"--key-file"}, 2, nullptr, "option '--key-file' needs a value"},
    };
    // Each row runs a process of its own, so no option carries over to the next. The fixture is
    // used here for its watchdog alone; start_server is not called.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_DEV_SERVER_PATH, server_options(c.args)));
        ASSERT_TRUE(child.wait(kTimeout));
        EXPECT_EQ(exit_code(child), c.status);
        if (c.stdoutHas != nullptr) {
            EXPECT_NE(child.out().find(c.stdoutHas), std::string::npos) << child.out();
        }
        // Compares the complete output, so a message printed twice or a warning beside it fails
        // too.
        EXPECT_EQ(child.err(),
                  c.stderrLine.empty() ? "" : "corvane-dev-server: " + c.stderrLine + tryHelp);
    }
}

// Reads exactly count bytes, or fails after a second.
bool read_exactly(int fd, std::size_t count)
{
    // The bytes are only counted; what the server says in them is not looked at.
    std::string sink(count, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (got < count && std::chrono::steady_clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        // Waits at most 50 ms at a time, so the deadline is looked at again soon even when the
        // server sends nothing. A result of 0 from recv means that the server has closed the
        // connection, and no more waiting would help.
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

// One call is enough on a blocking socket, which returns early only on an error or when the send
// limit passes. A part sent counts as failure, since the frame would then be broken. MSG_NOSIGNAL
// turns a closed connection into an error; otherwise SIGPIPE would end the whole test program.
bool send_exactly(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A TCP connection that speaks just enough ZMTP 3.0, as a REQ peer, to send
// frames of its own making: sizes that it declares and does not send. libzmq
// answers the greeting step by step, so the test keeps to the same steps.
// Greets the server on fd as a REQ peer; false (and fd closed) when it fails.
bool zmtp_greet(int fd)
{
    // The limit of 5 s stays on the socket after the greeting. The floods rely on it: a server
    // that stops reading but keeps the connection cannot hold send_exactly or send_filler for
    // ever.
    const timeval sendLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    // The ZMTP greeting has 64 bytes: a signature of ten that starts with 0xFF and ends with 0x7F,
    // the version, the mechanism's name padded with zeros, and filler. Starting from zeros leaves
    // only the other bytes to set.
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;  // version 3.0
    greeting.replace(12, 4, "NULL");
    // A command frame: flag 4, then the size 0x19, which is 25. The body is 1 + 5 for READY, 1 +
    // 11 for Socket-Type, 4 for the length of the value and 3 for REQ, together 25, and 27 with
    // the two bytes in front. The length is given because the string contains zero bytes. A READY
    // that names REP is just as long, hence the 27 read below.
    const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
    // The signature and major version, then the rest once the server has
    // greeted, then READY once the server has said READY.
    if (!send_exactly(fd, greeting.substr(0, 11)) || !read_exactly(fd, 64) ||
        !send_exactly(fd, greeting.substr(11) + ready) || !read_exactly(fd, 27)) {
        // Whichever step failed, the descriptor ends here. The callers pass on -1 and must not
        // close it again.
        close(fd);
        return false;
    }
    return true;
}

int zmtp_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a connection from the listen queue before the server accepts it. A
    // successful connect therefore says only that something listens; the greeting is what shows
    // that the server has taken the connection.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return zmtp_greet(fd) ? fd : -1;
}

// The same over a Unix domain socket.
int zmtp_connect_unix(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left out of the copy, so the path always ends in a
    // zero byte. A path too long for the field would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return zmtp_greet(fd) ? fd : -1;
}

// The REQ envelope's empty delimiter, then the header of a long frame of size bytes.
std::string frame_header(std::uint64_t size)
{
    // Flag 1 with size 0 is the empty part that a REQ puts before its request, marked as having
    // more to come. The third byte, 2, says that an eight-byte size follows. Callers that want the
    // delimiter alone take the first two bytes and change the flag at index 2.
    std::string header = std::string("\x01\x00\x02", 3);
    // Writes the size with its highest byte first, as ZMTP wants it. 256 MiB is 0x10000000 and
    // becomes 00 00 00 00 10 00 00 00, so the whole header has 11 bytes.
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
        // A mebibyte at a time, and only the rest in the last round, so that never more than count
        // bytes go out.
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - sent));
        const ssize_t n = send(fd, chunk.data(), size, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        // Counts what the kernel took, which includes bytes still in the socket buffers that the
        // server never reads. The result is thus an upper bound for what the server received, and
        // callers have to leave room for it.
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
        // Looks for input in steps of 50 ms so that the deadline holds. The descriptor stays open
        // whatever the result; closing it is the caller's part.
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 50) != 1) {
            continue;
        }
        // Whatever the server still sends, such as a greeting or a PING, is read and dropped,
        // because the end of the stream comes only after it. A result of 0 is an orderly close; an
        // error such as a reset counts as closed too.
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
        // The colon keeps a field from matching a longer name that begins the same way. In a line
        // such as "VmHWM:    5120 kB", stol skips the blanks and stops at the unit, which gives
        // 5120. Without the field, or when the process has gone, the result is -1.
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
    // Both figures are peaks that do not fall again, so memory taken for a moment and given back
    // still shows at the end. They are read after a first request, so that what the server needs
    // for ordinary work is already in them.
    const long addressSpaceBefore = status_kib(server_.pid(), "VmPeak");

    // 256 MiB, sent for real: the server must drop the connection at the
    // frame header, not receive it all.
    const std::uint64_t big = std::uint64_t{256} << 20;
    // This connection does not go through libzmq, which would send only frames that it has the
    // data for.
    const int first = zmtp_connect(port());
    ASSERT_GE(first, 0);
    const std::string header = frame_header(big);
    ASSERT_EQ(send(first, header.data(), header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(header.size()));
    const std::uint64_t sent = send_filler(first, big);
    // A quarter is 64 MiB. The limit is that loose because the count includes what the kernel
    // buffers on both sides had taken before the drop became visible.
    EXPECT_LT(sent, big / 4) << "the server took most of a 256 MiB request";
    EXPECT_TRUE(closed_by_server(first, 5s));
    close(first);

    // 16 GiB declared, 1 KiB sent: the connection must not stay open.
    const int second = zmtp_connect(port());
    ASSERT_GE(second, 0);
    // The size is declared and hardly any of it sent. The server has to act on the header alone,
    // for the rest of the frame would never come.
    const std::string huge = frame_header(std::uint64_t{16} << 30);
    ASSERT_EQ(send(second, huge.data(), huge.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(huge.size()));
    send_filler(second, 1024);
    EXPECT_TRUE(closed_by_server(second, 5s)) << "a 16 GiB frame holds its connection open";
    close(second);

    EXPECT_EQ(exchange(kList), kEmptyList) << "a normal request after the oversized ones";
    const long resident = status_kib(server_.pid(), "VmHWM");
    const long addressSpace = status_kib(server_.pid(), "VmPeak");
    // Less than 32 MiB of growth means that the 256 MiB were not kept in memory, not even for a
    // short time.
    EXPECT_LT(resident - residentBefore, 32 * 1024)
        << "peak resident grew to " << resident << " KiB";
    // Resident size would miss a buffer that is reserved but not filled. The address space shows
    // it: a buffer for the declared 16 GiB would go far past the 4 GiB allowed here.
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
    // Room for the 1,100 connections and for what the test program has open besides.
    constexpr rlim_t kNeeded = 1300;
    if (own.rlim_cur < kNeeded) {
        own.rlim_cur = kNeeded;
        // A hard limit that is high enough stays as it is. Raising it needs privileges, and where
        // they are missing the test is skipped, as the failure would not be the server's.
        own.rlim_max = std::max(own.rlim_max, kNeeded);
        if (setrlimit(RLIMIT_NOFILE, &own) != 0) {
            GTEST_SKIP() << "cannot raise this test's open-file limit to " << kNeeded;
        }
    }
    ChildOptions limited;
    limited.openFileLimit = 1024;
    // The server's hard limit cannot be above the test's own, and 65536 caps it where the test has
    // none.
    limited.openFileHardLimit = static_cast<long>(std::min<rlim_t>(own.rlim_max, 65536));
    start_server("tcp://127.0.0.1:*", {}, limited);
    EXPECT_GE(status_kib(server_.pid(), "VmHWM"), 0);
    std::vector<int> idle;
    // More connections than the soft limit of 1024, so a server that kept that limit would run out
    // of descriptors before the client comes.
    for (int i = 0; i < 1100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        idle.push_back(fd);
        // Pauses after connections 50, 100 and so on, 22 times in all.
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
    // Connecting and sending tell nothing about the server, since libzmq does the first in the
    // background and queues the second. Only the reply within the second given shows that the
    // client got in.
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
    // The server reports a limit that it could not raise. With the room given above it must have
    // managed without such a message.
    EXPECT_EQ(server_.err().find("cannot raise"), std::string::npos) << server_.err();
}

// Parts marked "more" and never a last one: libzmq's queue limits count only
// whole messages, so the server has to bound what they hold itself.
TEST_F(DevServerTest, UnfinishedMultipartMessagesStayUnderTheMemoryLimit)
{
    // The flood below is eight times this size, so a server that just kept the parts would go far
    // beyond it.
    constexpr long kLimitMib = 128;
    ChildOptions options;
    options.environment = test_support::environment_without({"ASAN_OPTIONS"});
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
        // A sanitizer build keeps 256 MiB of freed memory in quarantine, out
        // of the server's hands; the server is measured without it.
        options.environment.push_back(std::string("ASAN_OPTIONS=") + sanitizer +
                                      ":quarantine_size_mb=0");
    }
    start_server("tcp://127.0.0.1:*", {"--max-memory", std::to_string(kLimitMib)}, options);
    ASSERT_EQ(exchange(kList), kEmptyList);
    // The REQ envelope's delimiter, then 512 KiB parts, each marked "more",
    // on one connection after another as the server drops them.
    constexpr std::uint64_t kPart = std::uint64_t{512} << 10;
    // frame_header gives the delimiter and a long header together. The first two bytes are sent
    // once per connection; the other nine, with the flag changed to 3 for "more" and "long", go
    // before each part.
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    // One part is 9 bytes of header and 524288 of filler, built once and sent again and again.
    const std::string part = header.substr(2) + std::string(kPart, 'x');
    std::uint64_t sent = 0;
    int connections = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Stops after 1 GiB or 10 s, whichever comes first, so a slow machine does not run into the
    // watchdog.
    while (sent < (std::uint64_t{1} << 30) && std::chrono::steady_clock::now() < deadline) {
        const int peer = zmtp_connect(port());
        // Also a check of the server: after each drop it has to be listening again by the time the
        // next connection is tried.
        ASSERT_GE(peer, 0);
        ++connections;
        if (send_exactly(peer, header.substr(0, 2))) {
            // Sends until the server drops the connection, which makes send_exactly fail. Only
            // parts that went out whole are counted.
            while (sent < (std::uint64_t{1} << 30) && send_exactly(peer, part)) {
                sent += part.size();
            }
        }
        close(peer);
    }
    const long peakMib = status_kib(server_.pid(), "VmHWM") / 1024;
    std::printf(
        "peak resident size of the server: %ld MiB (limit %ld MiB) after %llu MiB sent "
        "on %d connections\n",
        peakMib, kLimitMib, static_cast<unsigned long long>(sent >> 20), connections);
    // At least 512 MiB must have gone out, four times the limit; with less, a low peak would say
    // nothing.
    EXPECT_GT(sent, std::uint64_t{4 * kLimitMib} << 20) << "the flood stopped early";
    EXPECT_GT(connections, 1) << "the server never dropped the connection";
    // The server reads its size every 25 ms; a flood over loopback (about
    // 1 GiB/s) gets some 25 to 40 MiB past the limit before the drop.
    EXPECT_LT(peakMib, kLimitMib + 64) << server_.err();
    // The server may still be reading what the flood left in its socket
    // buffers, and a drop then takes a request in flight with it: a client
    // tries again on a new socket, as a person would, for up to 10 s.
    std::string answer = "<none>";
    for (int attempt = 0; attempt < 10 && answer == "<none>"; ++attempt) {
        // Each try waits up to a second on a socket of its own, ten at most.
        answer = list_on_a_new_socket(1000);
    }
    EXPECT_EQ(answer, kEmptyList) << "a client after the drop";
    EXPECT_NE(server_.err().find("over the limit of 128 MiB: dropping every connection"),
              std::string::npos)
        << server_.err();
}

// Parts too small for their memory to go back to the system when they are
// freed: what stays after a drop must not raise the next drop's mark.
TEST_F(DevServerTest, SmallUnfinishedPartsStayUnderTwiceTheMemoryLimit)
{
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        // Its allocator, which the server cannot count, spends several times
        // a small part's size on it and keeps what is freed its own way.
        GTEST_SKIP() << "measured without a sanitizer";
    }
    constexpr long kLimitMib = 64;
    start_server("tcp://127.0.0.1:*", {"--max-memory", std::to_string(kLimitMib)});
    ASSERT_EQ(exchange(kList), kEmptyList);
    // The REQ envelope's delimiter, then 64-byte parts, each marked "more",
    // from 4 connections that come back after each drop.
    std::string parts;
    // Short frames: flag 1 for "more", then 0x40, the size 64 in one byte. With 66 bytes for each
    // of the 4096 parts, one send carries 270336 bytes, so a system call is not spent on each
    // little part.
    for (int i = 0; i < 4096; ++i) {
        parts += std::string("\x01\x40", 2) + std::string(64, 'x');
    }
    // The threads share only these two values, and both are atomic. They also read the endpoint
    // through port(), which does not change once the server has started.
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::vector<std::thread> flooders;
    // Several peers at once, each coming back on its own, so that after a drop the memory fills
    // again soon.
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&] {
            while (!stop) {
                const int peer = zmtp_connect(port());
                if (peer < 0) {
                    // While the server is dropping its connections and binding again, a connection
                    // can be refused. The short pause keeps the thread from spinning until it is
                    // back.
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                ++connections;
                if (send_exactly(peer, std::string("\x01\x00", 2))) {
                    while (!stop && send_exactly(peer, parts)) {
                    }
                }
                close(peer);
            }
        });
    }
    std::this_thread::sleep_for(8s);
    // Must be set before the joins, since each thread runs until it sees it. A send in progress
    // ends at the latest with the send limit from zmtp_greet.
    stop = true;
    for (std::thread& flooder : flooders) {
        flooder.join();
    }
    const long peakMib = status_kib(server_.pid(), "VmHWM") / 1024;
    std::printf("peak resident size of the server: %ld MiB (limit %ld MiB) on %d connections\n",
                peakMib, kLimitMib, connections.load());
    // Each of the four threads needs one connection to begin with, so a fifth can only exist
    // because an earlier one ended.
    EXPECT_GT(connections.load(), 4) << "the server never dropped a connection";
    // Twice the limit, 128 MiB. Freed memory that the allocator keeps is allowed to count once,
    // but must not add up from drop to drop.
    EXPECT_LT(peakMib, 2 * kLimitMib) << server_.err();
    std::string answer = "<none>";
    for (int attempt = 0; attempt < 10 && answer == "<none>"; ++attempt) {
        answer = list_on_a_new_socket(1000);
    }
    EXPECT_EQ(answer, kEmptyList) << "a client after the flood";
}

// A peer that finished the greeting and answers no ping is dropped.
TEST_F(DevServerTest, AGreetedPeerThatAnswersNoPingIsDropped)
{
    start_server();
    const int peer = zmtp_connect(port());
    ASSERT_GE(peer, 0);
    // The peer has greeted correctly, so no limit on the handshake applies to it. It reads the
    // server's PINGs here without answering, and that silence has to be the reason for the drop
    // within 8 s.
    EXPECT_TRUE(closed_by_server(peer, 8s)) << "an idle greeted connection was kept";
    close(peer);
}

// A greeted peer that never answers a PING but sends things of its own (its
// own PINGs, or a part marked "more" now and then) is dropped all the same;
// a client that sends requests keeps its connection.
TEST_F(DevServerTest, APeerThatSendsNoRequestIsDroppedWhateverElseItSends)
{
    start_server();
    const struct {
        const char* name;
        // What the peer sends in each round. The PING is a command of 7 bytes: the name's length,
        // the four letters and a two-byte TTL of zero. The other is a part of one byte marked
        // "more", which starts or goes on with a message that never ends.
        std::string every2s;
    } dodgers[] = {
        {"its own PINGs", std::string("\x04\x07\x04PING\x00\x00", 9)},
        {"one byte marked more", std::string("\x01\x01x", 3)},
    };
    std::vector<std::thread> peers;
    // Each thread writes only its own element, and the vector has its full size before the first
    // one starts, so no lock is needed. An element left empty means that its peer was not dropped.
    std::vector<std::optional<std::chrono::milliseconds>> droppedAfter(std::size(dodgers));
    for (std::size_t i = 0; i < std::size(dodgers); ++i) {
        // The index is captured by value, because the loop has moved on by the time the thread
        // uses it.
        peers.emplace_back([&, i] {
            const int fd = zmtp_connect(port());
            if (fd < 0) {
                return;
            }
            const auto started = std::chrono::steady_clock::now();
            // The envelope's delimiter first, for the parts marked "more".
            bool open = i == 0 || send_exactly(fd, std::string("\x01\x00", 2));
            while (open && std::chrono::steady_clock::now() - started < 30s) {
                // closed_by_server does two jobs here: it notices the drop, and when there is none
                // it is the pause of 2 s until the next sending.
                open = send_exactly(fd, dodgers[i].every2s) && !closed_by_server(fd, 2s);
            }
            if (!open) {
                // Measured from the end of the greeting, so the time taken to connect is not in
                // it.
                droppedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
            }
            close(fd);
        });
    }
    // A client that asks every 5 s, watched for a dropped connection.
    ASSERT_EQ(zmq_socket_monitor(requester_, "inproc://test-requester", ZMQ_EVENT_DISCONNECTED), 0);
    // libzmq reports the events of a monitored socket over an inproc PAIR, which this socket
    // reads. REQ connects again by itself, so the replies alone would not show that a connection
    // had been lost.
    void* events = zmq_socket(context_, ZMQ_PAIR);
    ASSERT_EQ(zmq_connect(events, "inproc://test-requester"), 0);
    // Six rounds of 5 s, the same half minute that the other peers are given, so the client is
    // watched while they are being dropped.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(exchange(kList), kEmptyList);
        std::this_thread::sleep_for(5s);
    }
    char event[64];
    // Does not wait: a failure here means that no event is queued, and so that the client's
    // connection was never lost.
    EXPECT_LT(zmq_recv(events, event, sizeof event, ZMQ_DONTWAIT), 0)
        << "a client that sends requests was dropped";
    zmq_close(events);
    zmq_socket_monitor(requester_, nullptr, 0);
    // The results may be read only after the joins, which also make the threads' writes visible
    // here.
    for (std::thread& peer : peers) {
        peer.join();
    }
    for (std::size_t i = 0; i < std::size(dodgers); ++i) {
        SCOPED_TRACE(dodgers[i].name);
        // Has to end the test when it fails, as the next line reads the value.
        ASSERT_TRUE(droppedAfter[i]) << "still connected after 30 s";
        EXPECT_LT(*droppedAfter[i], 25s);
    }
}

// At a low open-file limit, greeted idle peers take every descriptor; a new
// client is still served within seconds.
TEST_F(DevServerTest, AtTheDescriptorLimitANewClientIsServedWithinSeconds)
{
    ChildOptions limited;
    // Far fewer descriptors than the 100 peers tried below, and some of them go to the server's
    // own files and sockets.
    limited.openFileLimit = 64;
    start_server("tcp://127.0.0.1:*", {}, limited);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        const int fd = zmtp_connect(port());
        // The kernel may still complete a connection that the server has no descriptor for. Then
        // the 64 bytes of its greeting do not come within the second that read_exactly waits, and
        // that marks the limit.
        if (fd < 0) {
            break;  // the server could not take it
        }
        idle.push_back(fd);
    }
    // Between 11 and 99: enough peers got in to fill the server, and at least one did not.
    EXPECT_GT(idle.size(), 10U);
    EXPECT_LT(idle.size(), 100U) << "the limit was never reached";
    void* late = zmq_socket(context_, ZMQ_REQ);
    // The client is given 5 s because a place comes free only once the server has dropped others.
    const int wait = 5000;
    const int linger = 0;
    zmq_setsockopt(late, ZMQ_RCVTIMEO, &wait, sizeof wait);
    zmq_setsockopt(late, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(late, endpoint_.c_str()), 0);
    ASSERT_EQ(zmq_send(late, kList.data(), kList.size(), 0), static_cast<int>(kList.size()));
    std::array<char, 256> reply{};
    const int size = zmq_recv(late, reply.data(), reply.size(), 0);
    EXPECT_EQ(size >= 0 ? std::string(reply.data(), static_cast<std::size_t>(size)) : "<none>",
              kEmptyList)
        << "a new client got no answer within 5 seconds: " << server_.err();
    zmq_close(late);
    for (int fd : idle) {
        close(fd);
    }
}

// Greeted peers that keep their connections alive with PINGs of their own
// hold every descriptor the server has, again and again; the drops that
// follow must never end the server.
TEST_F(DevServerTest, DropsAtTheDescriptorLimitNeverEndTheServer)
{
    ChildOptions limited;
    // Below both the 400 greeted peers and the 300 silent connections that the two threads try to
    // hold, so either could use the descriptors up.
    limited.openFileLimit = 256;
    start_server("tcp://127.0.0.1:*", {}, limited);
    // Ends both threads. It is the only thing they share that changes; their lists of descriptors
    // are their own.
    std::atomic<bool> stop{false};
    std::thread pressure([&] {
        // A ZMTP PING of the peer's own, with a TTL of zero. It keeps traffic on the connection
        // without being a request.
        const std::string ping("\x04\x07\x04PING\x00\x00", 9);
        std::vector<int> peers;
        auto nextPing = std::chrono::steady_clock::now();
        while (!stop) {
            // At most 50 new peers in a round, so that the PINGs to the older ones are not put off
            // for long.
            for (int i = 0; i < 50 && peers.size() < 400 && !stop; ++i) {
                const int fd = zmtp_connect(port());
                if (fd < 0) {
                    break;
                }
                peers.push_back(fd);
            }
            if (std::chrono::steady_clock::now() >= nextPing) {
                // Moves on by a fixed step from the last due time, so a late round does not shift
                // the ones after it.
                nextPing += 1s;
                for (auto it = peers.begin(); it != peers.end();) {
                    if (send_exactly(*it, ping)) {
                        ++it;
                    } else {
                        // A failed send means that the server has dropped this peer. Its place in
                        // the list becomes free and the next round fills it, which keeps up the
                        // pressure after each drop.
                        close(*it);
                        it = peers.erase(it);
                    }
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        for (const int fd : peers) {
            close(fd);
        }
    });
    // And connections that never greet, made as fast as they come free, so
    // that a new listener finds some waiting the moment it is bound.
    std::thread crowd([&] {
        std::vector<int> waiting;
        while (!stop) {
            while (waiting.size() < 300) {
                // Non-blocking, so a connect never holds the thread when the server's queue is
                // full or the port is being bound again. How it ended is seen from poll.
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(port()));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                waiting.push_back(fd);
            }
            std::vector<pollfd> items;
            for (const int fd : waiting) {
                items.push_back({fd, POLLIN, 0});
            }
            // Waits up to 10 ms for the first change and then goes through them all.
            poll(items.data(), items.size(), 10);
            // The list is built again from the connections still open, and the loop above fills it
            // up to 300. Input that arrives counts as finished as well, so the connection is given
            // up and replaced.
            waiting.clear();
            for (const pollfd& item : items) {
                if ((item.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    close(item.fd);  // refused, or closed by the server
                } else {
                    waiting.push_back(item.fd);
                }
            }
        }
        for (const int fd : waiting) {
            close(fd);
        }
    });
    // A client asks all the while, on a new socket each time.
    int answered = 0;
    // Long enough for the limit to be reached more than once, and well within the watchdog's time.
    const auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until && server_.running()) {
        // Counts answers and does not demand one each time, because a drop can take a request in
        // flight with it.
        if (list_on_a_new_socket(2000) != "<none>") {
            ++answered;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Both threads loop until they see this, so the joins would not return without it.
    stop = true;
    pressure.join();
    crowd.join();
    EXPECT_TRUE(server_.running())
        << "the server ended (status " << server_.status() << "): " << server_.err();
    EXPECT_GT(answered, 0) << server_.err();
    const std::string log = server_.err();
    std::size_t drops = 0;
    // Counts the server's own messages about a drop. The search goes on one character after the
    // last find, which is enough for texts that cannot overlap.
    for (std::size_t at = log.find("dropping every connection"); at != std::string::npos;
         at = log.find("dropping every connection", at + 1)) {
        ++drops;
    }
    std::printf("%zu drops, %d answers\n", drops, answered);
    // Without a single drop the test would have shown nothing about drops, however well the server
    // ran.
    EXPECT_GT(drops, 0U) << "the limit was never reached";
}

// A burst of new connections all get in at once, none waiting for the
// kernel to retry a dropped connection request.
TEST_F(DevServerTest, ABurstOfNewConnectionsIsAcceptedAtOnce)
{
    constexpr int kBurst = 2000;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    // 200 more than the burst itself, for the other descriptors of the test program. If the hard
    // limit is below that, the test is skipped and nothing is said about the server.
    if (own.rlim_cur < kBurst + 200) {
        own.rlim_cur = std::min<rlim_t>(kBurst + 200, own.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < kBurst + 200) {
            GTEST_SKIP() << "cannot raise this test's open-file limit";
        }
    }
    start_server();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> pending;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking sockets let one thread start 2000 connections without waiting for each, and
        // this is what makes them a burst.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pending.push_back({fd, POLLOUT, 0});
    }
    // A connection request dropped for a full backlog is sent again after a
    // second; within half a second every one must be through.
    std::this_thread::sleep_for(500ms);
    // A time-out of 0 only asks for the state at this moment: a connection made later must not
    // count.
    poll(pending.data(), pending.size(), 0);
    // A socket becomes writable when its connection is made, so POLLOUT marks those that got
    // through.
    const auto connected = std::count_if(
        pending.begin(), pending.end(), [](const pollfd& p) { return (p.revents & POLLOUT) != 0; });
    EXPECT_EQ(connected, kBurst);
    for (const pollfd& p : pending) {
        close(p.fd);
    }
    EXPECT_EQ(exchange(kList), kEmptyList);
}

TEST_F(DevServerTest, AccountsStopAtTheLimitGiven)
{
    // The limit of 1 lets the first account in and refuses the second, and the refusal has to name
    // the number given on the command line.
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
    // In the raw string \n is a JSON escape, which the server turns into a line feed. Logged as
    // such it would let a user name make up log lines of its own.
    exchange(R"({"command": "deleteUser", "username": "line\nbreak", "role": "admin"})");
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    const std::string log = server_.err();
    // The names come back as the JSON escapes they were sent in, and the é too, since only ASCII
    // may appear.
    EXPECT_NE(log.find(R"(deleteUser "a\u202eb\u009bc\u00e9" error)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(deleteUser "line\nbreak" error)"), std::string::npos) << log;
    for (char c : log) {
        // Converted first, because a signed char would make bytes from 0x80 up negative and the
        // message below would print a wrong number.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int{byte};
    }
}

// Starts a server of its own on endpoint, asks it for the list once, stops
// it with sig and returns the reply ("<none>" without one) and its status.
std::pair<std::string, int> list_once(const std::string& endpoint, int sig = SIGTERM)
{
    // A server, context and socket that live only inside this function, for tests that go through
    // several endpoints or signals in a loop.
    Child server;
    if (!server.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint}))) {
        // The texts in angle brackets and the status -1 can equal no good result, so the
        // comparison in the caller fails and shows how far the run got.
        return {"<not started>", -1};
    }
    const std::optional<std::string> bound = bound_endpoint(server);
    if (!bound) {
        return {"<not bound> " + server.err(), -1};
    }
    void* context = zmq_ctx_new();
    void* requester = zmq_socket(context, ZMQ_REQ);
    const int linger = 0;
    const int ipv6 = 1;
    zmq_setsockopt(requester, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(requester, ZMQ_IPV6, &ipv6, sizeof ipv6);
    zmq_setsockopt(requester, ZMQ_RCVTIMEO, &kReplyTimeoutMs, sizeof kReplyTimeoutMs);
    std::string reply = "<none>";
    std::array<char, 256> buffer{};
    if (zmq_connect(requester, bound->c_str()) == 0 &&
        zmq_send(requester, kList.data(), kList.size(), 0) >= 0) {
        const int size = zmq_recv(requester, buffer.data(), buffer.size(), 0);
        if (size >= 0) {
            reply.assign(buffer.data(), std::min<std::size_t>(size, buffer.size()));
        }
    }
    // The client is closed down completely before the server gets its signal, so the stop is
    // tested without a connection that is still wanted.
    zmq_close(requester);
    zmq_ctx_term(context);
    server.signal(sig);
    if (!server.wait(kTimeout)) {
        return {reply, -1};
    }
    return {reply, exit_code(server)};
}

// libzmq binds a host as an interface name or an address; the server must
// make every loopback name that it offers work, however ::1 is spelt.
TEST(DevServerBinds, EveryLoopbackSpelling)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    for (const char* endpoint : {"tcp://localhost:*", "tcp://127.0.0.2:*", "tcp://[::1]:*",
                                 "tcp://[0:0:0:0:0:0:0:1]:*", "tcp://[::0:1]:*"}) {
        EXPECT_EQ(list_once(endpoint), std::make_pair(kEmptyList, 0)) << endpoint;
    }
    test_support::arm_watchdog(0);
}

// A path for an ipc:// socket, unique to this test process.
std::string socket_path(const char* name)
{
    // The process number keeps two runs at the same time apart; the name keeps the tests of one
    // run apart.
    return testing::TempDir() + "corvane-dev-" + std::to_string(getpid()) + "-" + name;
}

bool nothing_at(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link to nowhere still counts as something.
    // Only ENOENT gives true; another error, such as a directory that may not be searched, does
    // not pass for an empty place.
    struct stat info {};
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// A Unix socket of the test's own, bound at path; -1 when it cannot be made.
int bind_unix(const std::string& path, int type)
{
    // Binding creates the socket file, and closing the descriptor does not remove it. The caller
    // has to do both: close the one and unlink the other.
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

TEST_F(DevServerTest, AnIpcPathIsNeitherSharedNorLeftBehind)
{
    // Shared by the two servers below, each of which gets the very same ipc endpoint.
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
    // Goes through the connection made before the second server came, and shows that it still
    // works.
    EXPECT_EQ(exchange(kList), kEmptyList);

    // A clean stop removes the socket file.
    server_.signal(SIGTERM);
    // The exit is awaited first, since the files are removed on the way out and an earlier look
    // could still find them.
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    EXPECT_TRUE(nothing_at(path)) << "the socket file stayed behind";
    EXPECT_TRUE(nothing_at(path + ".lock")) << "the lock file stayed behind";
}

TEST_F(DevServerTest, AStaleIpcSocketIsTakenOverAndOtherFilesAreLeftAlone)
{
    // What a killed server leaves: a socket file that nobody answers on.
    const std::string stale = socket_path("stale");
    // A socket that is bound and closed without ever listening leaves its file behind. A
    // connection to it is refused, just as with the file of a server that was killed.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    start_server("ipc://" + stale);
    EXPECT_EQ(exchange(kList), kEmptyList);
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    // The server took the stale file's place, so the one at the path is now its own to remove.
    EXPECT_TRUE(nothing_at(stale)) << "the socket file stayed behind";
    EXPECT_TRUE(nothing_at(stale + ".lock")) << "the lock file stayed behind";

    // A file that is not a socket is never removed to make room.
    const std::string plain = socket_path("plain");
    // A regular file holds something that could be lost, so the refusal is checked together with
    // the content afterwards.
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

std::string content_of(const std::string& path)
{
    // Only the first line, without its line feed. A file that is missing or cannot be opened gives
    // an empty string, which differs from the text the tests expect.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Removes what a test put at an ipc path, and the lock beside it, however
// the test ends.
struct RemovedAtEnd {
    std::string path;
    // Runs also when an ASSERT leaves the test early. Where nothing is at the path, unlink just
    // fails, so it does no harm after a test that has cleaned up itself.
    ~RemovedAtEnd()
    {
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
};

TEST_F(DevServerTest, AFileMadeAtTheIpcPathWhileTheServerStartsIsLeftAlone)
{
    const std::string path = socket_path("racing");
    // Made before the server object, and so destroyed after it.
    const RemovedAtEnd cleanup{path};
    Child server;
    ASSERT_TRUE(
        server.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "ipc://" + path})));
    // The lock comes first, then the password hash's trial run, then the bind.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The lock file is the sign that the server has looked at the path and is about to bind. The
    // steps of 200 microseconds are that short because the file has to be made in the time between
    // the two.
    while (nothing_at(path + ".lock") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
    }
    // From here the path is taken by a file that was not there when the server began, so its check
    // at the start cannot have seen it.
    std::ofstream(path) << "theirs\n";
    ASSERT_TRUE(server.wait(kTimeout));
    EXPECT_EQ(exit_code(server), 1) << server.err();
    EXPECT_EQ(content_of(path), "theirs") << "the file made at the path was removed";
    unlink(path.c_str());
}

TEST_F(DevServerTest, ADropLeavesAFileThatWasPutAtTheIpcPathAlone)
{
    const std::string path = socket_path("dropped");
    const RemovedAtEnd cleanup{path};
    // The smallest limit that the server accepts, so that a short flood is enough.
    start_server("ipc://" + path, {"--max-memory", "32"});
    ASSERT_EQ(exchange(kList), kEmptyList);
    // Connected before the file is exchanged: afterwards the path no longer leads to the server,
    // while a connection already made goes on.
    const int flood = zmtp_connect_unix(path);
    ASSERT_GE(flood, 0);
    // Another program puts its file at the path; then a flood makes the
    // server drop every connection and bind again.
    const std::string theirs = path + ".theirs";
    std::ofstream(theirs) << "theirs\n";
    // rename puts the new file in place in one step, so there is no moment at which the path is
    // empty and the server could bind to it again.
    ASSERT_EQ(rename(theirs.c_str(), path.c_str()), 0);
    constexpr std::uint64_t kPart = std::uint64_t{512} << 10;
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const std::string part = header.substr(2) + std::string(kPart, 'x');
    if (send_exactly(flood, header.substr(0, 2))) {
        // At most 400 parts of 512 KiB, 200 MiB in all, more than six times the limit. The sending
        // stops early, when the server drops the connection.
        for (int i = 0; i < 400 && send_exactly(flood, part); ++i) {
        }
    }
    close(flood);
    // No signal is sent: without its path the server cannot be reached by new clients, and it has
    // to end by itself.
    ASSERT_TRUE(server_.wait(kTimeout)) << "the server kept going without its path";
    EXPECT_EQ(exit_code(server_), 1);
    EXPECT_NE(server_.err().find("cannot bind ipc://" + path +
                                 " again: another file was put there meanwhile; it is left alone"),
              std::string::npos)
        << server_.err();
    // Checked last, after the server's exit, so that its removal of files at the end is covered as
    // well as the drop.
    EXPECT_EQ(content_of(path), "theirs") << "the drop removed the file at the path";
    unlink(path.c_str());
}

// Only a socket that refuses a stream connection is left over; every other
// socket at the path belongs to someone, is refused and stays.
TEST(DevServerIpc, ASocketInUseOrOfAnotherKindIsNeitherTakenNorRemoved)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const std::string path = socket_path("other");
    // type is the kind of socket that owns the path, fillBacklog makes its queue full, and says is
    // a part of the message expected. The first two kinds cannot answer a stream connection; the
    // third could, but has no room for one more.
    const struct {
        const char* what;
        int type;
        bool fillBacklog;
        const char* says;
    } cases[] = {
        {"datagram", SOCK_DGRAM, false, "is a socket that is not known to be left over"},
        {"seqpacket listener", SOCK_SEQPACKET, false,
         "is a socket that is not known to be left over"},
        {"stream listener, backlog full", SOCK_STREAM, true, "another server already listens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int owner = bind_unix(path, c.type);
        ASSERT_GE(owner, 0) << std::strerror(errno);
        std::vector<int> waiting;
        // A datagram socket has no connections to wait for, and listen would fail on it.
        if (c.type != SOCK_DGRAM) {
            ASSERT_EQ(listen(owner, 0), 0);
        }
        if (c.fillBacklog) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            // With a backlog of 0 the queue is full after very few connections, and a non-blocking
            // connect then fails at once. The attempts are never accepted, so the server under
            // test meets a full queue.
            for (int i = 0; i < 16; ++i) {
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                // Kept before the result is known, so that the descriptor of the failed attempt is
                // closed with the others.
                waiting.push_back(fd);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    break;  // full
                }
            }
        }
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        Child server;
        ASSERT_TRUE(
            server.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "ipc://" + path})));
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 1);
        EXPECT_NE(server.err().find(c.says), std::string::npos) << server.err();
        struct stat after {};
        EXPECT_EQ(lstat(path.c_str(), &after), 0) << "the socket was removed";
        // The same inode number shows that this is still the owner's file and not another one made
        // at the same path.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was replaced";
        // The refused server had no claim to the path and must take its lock file away again.
        EXPECT_TRUE(nothing_at(path + ".lock"));
        for (int fd : waiting) {
            close(fd);
        }
        close(owner);
        // The rows share one path, and the next bind would fail if this file were still there.
        unlink(path.c_str());
    }
    test_support::arm_watchdog(0);
}

// Servers started together on one path: one takes it, the others are
// refused, and stopping the winner leaves nothing.
TEST(DevServerIpc, ServersStartedTogetherOnOnePathLeaveItToOne)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const std::string path = socket_path("race");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::array<Child, 3> servers;
        // Started one right after the other, before the output of any is read, so that they reach
        // the lock and the bind at nearly the same time.
        for (Child& server : servers) {
            ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH,
                                     server_options({"--endpoint", "ipc://" + path})));
        }
        Child* winner = nullptr;
        int refused = 0;
        for (Child& server : servers) {
            // For a server that was refused this returns as soon as it has ended. The order in
            // which the three are asked does not matter, because the winner keeps running.
            if (bound_endpoint(server)) {
                EXPECT_EQ(winner, nullptr) << "two servers run on one path";
                winner = &server;
            } else {
                ASSERT_TRUE(server.wait(kTimeout));
                EXPECT_EQ(exit_code(server), 1) << server.err();
                ++refused;
            }
        }
        ASSERT_NE(winner, nullptr);
        // With one winner the other two must both have ended with status 1. None may hang, and
        // none may serve beside the winner.
        EXPECT_EQ(refused, 2);
        winner->signal(SIGTERM);
        ASSERT_TRUE(winner->wait(kTimeout));
        EXPECT_EQ(exit_code(*winner), 0);
        // The next round uses the same path, so a file left over would be in its way.
        EXPECT_TRUE(nothing_at(path));
        EXPECT_TRUE(nothing_at(path + ".lock"));
    }
    test_support::arm_watchdog(0);
}

// A socket file that someone else put at the path while the server ran is
// not the server's to remove.
TEST_F(DevServerTest, AtStopOnlyTheSocketFileThatTheServerBoundIsRemoved)
{
    const std::string path = socket_path("replaced");
    start_server("ipc://" + path);
    ASSERT_EQ(exchange(kList), kEmptyList);
    // Removing the name does not stop the server: its socket stays open, only without a file.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Of the same kind as the server's own socket, so the kind cannot tell the two apart; the
    // server has to know which file it made.
    const int other = bind_unix(path, SOCK_STREAM);
    ASSERT_GE(other, 0);
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    EXPECT_FALSE(nothing_at(path)) << "the server removed a socket that was not its own";
    // The lock file, in contrast, is still the server's own and has to go.
    EXPECT_TRUE(nothing_at(path + ".lock"));
    close(other);
    unlink(path.c_str());
}

TEST(DevServerSignals, EachStopSignalEndsWithStatus0AndRemovesTheSocketFile)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const std::string path = socket_path("signal");
    // The same path for each signal, so a file that one stop leaves behind would also be in the
    // way of the next server.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // One comparison covers the reply and the status: the server must have served before the
        // signal and ended in order after it.
        EXPECT_EQ(list_once("ipc://" + path, sig), std::make_pair(kEmptyList, 0));
        EXPECT_TRUE(nothing_at(path));
        EXPECT_TRUE(nothing_at(path + ".lock"));
    }
    test_support::arm_watchdog(0);
}

// corvane-dev-server 2>&1 | head -n 2: the reader of the log goes away, and
// the server goes on answering.
TEST_F(DevServerTest, ClosedStandardDescriptorsAreNeverTheSocketsOrTheLogs)
{
    // Without standard output there is nowhere to say the endpoint.
    ChildOptions noOutput = server_options({"--endpoint", "tcp://127.0.0.1:*"});
    // The server must find this out before it opens a socket, which would otherwise get the free
    // descriptor 1 and receive the text meant for standard output.
    noOutput.closeStdout = true;
    Child refused;
    ASSERT_TRUE(refused.start(CORVANE_DEV_SERVER_PATH, noOutput));
    ASSERT_TRUE(refused.wait(kTimeout));
    EXPECT_EQ(exit_code(refused), 1);
    EXPECT_EQ(refused.err(), "corvane-dev-server: standard output is closed; not starting\n");
    // Without standard error (and input) the log goes to /dev/null, not into
    // a descriptor of libzmq's, and the server serves.
    ChildOptions noLog;
    noLog.closeStderr = true;
    noLog.closeStdin = true;
    // Standard output stays open here, so start_server can read the endpoint as usual.
    start_server("tcp://127.0.0.1:*", {}, noLog);
    EXPECT_EQ(exchange(kList), kEmptyList);
    for (const int fd : {0, 2}) {
        std::array<char, 64> target{};
        const std::string link =
            "/proc/" + std::to_string(server_.pid()) + "/fd/" + std::to_string(fd);
        // readlink does not end its result with a zero byte. The array is all zeros and its last
        // byte is not offered, so the text is ended in any case.
        ASSERT_GT(readlink(link.c_str(), target.data(), target.size() - 1), 0);
        EXPECT_STREQ(target.data(), "/dev/null") << "descriptor " << fd;
    }
}

TEST_F(DevServerTest, ALogThatCannotBeWrittenDoesNotStopTheServer)
{
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    ChildOptions options;
    // The server's standard error becomes the write end of a pipe whose reader the test can take
    // away.
    options.stderrFd = log[1];
    start_server("tcp://127.0.0.1:*", {}, options);
    // Closes the test's own copy of the write end, so that only the server holds the pipe open for
    // writing.
    close(log[1]);
    ASSERT_EQ(exchange(kList), kEmptyList);
    ASSERT_EQ(exchange(kList), kEmptyList);
    std::string lines;
    char byte = 0;
    // Reads one byte at a time and stops at the second line feed. A larger read could wait for a
    // third line that does not come.
    while (std::count(lines.begin(), lines.end(), '\n') < 2 && read(log[0], &byte, 1) == 1) {
        lines += byte;
    }
    // A command without a user is logged with a "-" in the user's place.
    EXPECT_NE(lines.find(" listAllUsers - ok\n"), std::string::npos) << lines;
    // With the last reader gone, a write to the pipe raises SIGPIPE, which ends a process that
    // does nothing about it. Each of the requests that follow makes the server write a log line.
    close(log[0]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(kList), kEmptyList) << "request " << i << " after the log went away";
    }
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
}

// A directory of the test's own, removed at the end with what is in it.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        // mkdtemp replaces the six X in the string itself, so the name is copied only after it has
        // succeeded. On failure path_ stays empty, made() says so, and the destructor leaves the
        // disk alone.
        std::string pattern = testing::TempDir() + "corvane-dev-keys-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDirectory()
    {
        if (path_.empty()) {
            return;
        }
        if (DIR* dir = opendir(path_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    const std::string inside = path_ + "/" + name;
                    // Files go with unlink, and what unlink refuses is tried as a directory. This
                    // reaches one level deep, so a directory inside has to be empty to be removed.
                    if (unlink(inside.c_str()) != 0) {
                        rmdir(inside.c_str());
                    }
                }
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    // A copy would share the path, and the first of the two to be destroyed would remove the
    // directory under the other.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // To be checked before the first use: with an empty path, the operator below would give names
    // directly under the root directory.
    bool made() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Both keys as text of 40 characters, the form in which the command line, the key file and the
// libzmq options take them.
struct CurvePair {
    std::string publicKey;  // Z85
    std::string secretKey;  // Z85
};

// A new pair at each call, so that tests can speak of a client the server has not seen. The arrays
// have 41 places, for 40 characters and the zero byte that libzmq adds.
CurvePair fresh_pair()
{
    std::array<char, 41> publicKey{};
    std::array<char, 41> secretKey{};
    EXPECT_EQ(zmq_curve_keypair(publicKey.data(), secretKey.data()), 0);
    return {publicKey.data(), secretKey.data()};
}

std::string file_text(const std::string& path)
{
    // The whole file with its line feeds, so that comparing it before and after shows each change.
    // It is empty when the file cannot be opened.
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The public key that the server printed after its endpoint line.
std::string printed_public_key(Child& server)
{
    // Begins with a line feed, so the line is found only after another one. That is the endpoint
    // line, which comes first.
    const std::string prefix = "\ncorvane-dev-server: public key: ";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = server.out();
        const std::size_t at = out.find(prefix);
        // Also waits for the line feed after the key, as the output may have been read in the
        // middle of it.
        if (at != std::string::npos && out.find('\n', at + prefix.size()) != std::string::npos) {
            return out.substr(at + prefix.size(),
                              out.find('\n', at + prefix.size()) - at - prefix.size());
        }
        std::this_thread::sleep_for(5ms);
    }
    // No key looks like this, so the comparison in the caller fails with a text that explains
    // itself.
    return "<none printed>";
}

// A refusal shows itself only as silence, so each such check costs the whole wait. It is kept
// short for that reason, while clients that should be let in get kReplyTimeoutMs.
constexpr int kRefusedWaitMs = 1500;  // how long a client that is not let in waits for a reply

// Asks for the list once on a socket of its own, as a CURVE client with the
// keys given when serverKey is not empty, a plain one otherwise; the reply,
// or "<none>" after waitMs.
std::string list_as(void* context, const std::string& endpoint, const std::string& serverKey,
                    const CurvePair& client, int waitMs)
{
    void* requester = zmq_socket(context, ZMQ_REQ);
    const int linger = 0;
    zmq_setsockopt(requester, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(requester, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
    // A CURVE client needs three keys: the server's public one, by which it knows the server, and
    // its own pair. Without them the socket speaks plain ZMTP.
    if (!serverKey.empty()) {
        // 41 is the length of a key as text, with its zero byte; libzmq then takes it as Z85.
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_SERVERKEY, serverKey.c_str(), 41), 0);
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_PUBLICKEY, client.publicKey.c_str(), 41), 0);
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_SECRETKEY, client.secretKey.c_str(), 41), 0);
    }
    std::string reply = "<none>";
    std::array<char, 256> buffer{};
    if (zmq_connect(requester, endpoint.c_str()) == 0 &&
        zmq_send(requester, kList.data(), kList.size(), 0) >= 0) {
        const int size = zmq_recv(requester, buffer.data(), buffer.size(), 0);
        if (size >= 0) {
            reply.assign(buffer.data(), std::min<std::size_t>(size, buffer.size()));
        }
    }
    zmq_close(requester);
    return reply;
}

// A missing key file is made, the server speaks CURVE with it, and a plain
// client gets nothing; the secret key never leaves its file.
TEST_F(DevServerTest, WithAKeyFileOnlyCurveClientsAreServed)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // Nothing is there yet, so the server has to make the file.
    const std::string keyFile = dir / "server.key";
    start_server("tcp://127.0.0.1:*", {"--key-file", keyFile});
    const std::string publicKey = printed_public_key(server_);

    struct stat info {};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask takes in the special bits as well, so the mode must be exactly 0600, whatever the
    // umask of the test is.
    EXPECT_EQ(info.st_mode & 07777U, 0600U);
    const std::string text = file_text(keyFile);
    ASSERT_EQ(text.size(), 41U) << "40 characters of Z85 and a line feed";
    const std::string secret = text.substr(0, 40);
    std::array<char, 41> derived{};
    // Works out the public key from the secret one in the file. If it equals the printed key, the
    // two belong together, and clients are told the right one.
    ASSERT_EQ(zmq_curve_public(derived.data(), secret.c_str()), 0);
    EXPECT_EQ(publicKey, derived.data());

    EXPECT_EQ(list_as(context_, endpoint_, publicKey, fresh_pair(), kReplyTimeoutMs), kEmptyList);
    EXPECT_EQ(list_as(context_, endpoint_, "", {}, kRefusedWaitMs), "<none>")
        << "a plain client was answered";
    // This client speaks CURVE but expects another server. The handshake must fail, since its
    // messages are made for a key that the server does not have.
    EXPECT_EQ(list_as(context_, endpoint_, fresh_pair().publicKey, fresh_pair(), kRefusedWaitMs),
              "<none>")
        << "a client with another server's key was answered";
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    EXPECT_NE(server_.err().find("public key: " + publicKey), std::string::npos) << server_.err();

    // Started again, the server reads the same key.
    Child again;
    ASSERT_TRUE(
        again.start(CORVANE_DEV_SERVER_PATH,
                    server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", keyFile})));
    // The second run has a port of its own, so the client needs this endpoint and not the
    // fixture's.
    const std::optional<std::string> bound = bound_endpoint(again);
    ASSERT_TRUE(bound) << again.err();
    // A client that has stored the server's public key must still be able to connect after a
    // restart.
    EXPECT_EQ(printed_public_key(again), publicKey);
    EXPECT_EQ(list_as(context_, *bound, publicKey, fresh_pair(), kReplyTimeoutMs), kEmptyList);
    again.signal(SIGTERM);
    ASSERT_TRUE(again.wait(kTimeout));
    EXPECT_EQ(exit_code(again), 0);
    // The secret is searched for in both outputs of both runs, the one that made the key and the
    // one that read it.
    for (const Child* run : {&server_, &again}) {
        EXPECT_EQ(run->out().find(secret), std::string::npos) << "the secret key was printed";
        EXPECT_EQ(run->err().find(secret), std::string::npos) << "the secret key was logged";
    }
    EXPECT_EQ(file_text(keyFile), text) << "the key file changed";
}

// With allowed client keys, only those clients get in, also after the
// server has dropped every connection and bound again; each refusal is
// logged with the refused key.
TEST_F(DevServerTest, OnlyAllowedClientKeysGetInBeforeAndAfterADrop)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // Two allowed keys show that the option adds up when given again. The two others are refused
    // at different times, one before the drop and one after it, so each log entry can be told to
    // belong to its own half of the test.
    const CurvePair allowed = fresh_pair();
    const CurvePair alsoAllowed = fresh_pair();
    const CurvePair unlisted = fresh_pair();
    const CurvePair unlistedLater = fresh_pair();
    ChildOptions limited;
    limited.openFileLimit = 64;  // so that idle connections can make it drop them all
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key", "--allow-client-key", allowed.publicKey,
                  "--allow-client-key", alsoAllowed.publicKey},
                 limited);
    const std::string serverKey = printed_public_key(server_);

    EXPECT_EQ(list_as(context_, endpoint_, serverKey, allowed, kReplyTimeoutMs), kEmptyList);
    EXPECT_EQ(list_as(context_, endpoint_, serverKey, alsoAllowed, kReplyTimeoutMs), kEmptyList);
    // This client has a valid pair and the right server key; only its absence from the list can
    // keep it out.
    EXPECT_EQ(list_as(context_, endpoint_, serverKey, unlisted, kRefusedWaitMs), "<none>");

    // Connections that never greet hold descriptors until the server has none.
    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // More connections than the 64 descriptors the server has. Their results do not matter, since
    // what counts is that the server runs out.
    for (int i = 0; i < 100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        idle.push_back(fd);
    }
    const std::string dropped = "no descriptor left to accept a connection";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for the message and not for a fixed time, so that the drop has certainly happened
    // before the clients try again.
    while (server_.err().find(dropped) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Gives the descriptors back, so that the clients below are judged by their keys and do not
    // fail for want of a place.
    for (int fd : idle) {
        close(fd);
    }
    EXPECT_NE(server_.err().find(dropped), std::string::npos) << server_.err();
    // After binding again the server has to set up its keys and the list anew. The three lines
    // cover a key on the list, one that is not, and no key at all.
    EXPECT_EQ(list_as(context_, endpoint_, serverKey, allowed, kReplyTimeoutMs), kEmptyList);
    EXPECT_EQ(list_as(context_, endpoint_, serverKey, unlistedLater, kRefusedWaitMs), "<none>");
    EXPECT_EQ(list_as(context_, endpoint_, "", {}, kRefusedWaitMs), "<none>");

    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    const std::string log = server_.err();
    for (const CurvePair* refused : {&unlisted, &unlistedLater}) {
        // The refused key is logged with the address it came from, so that someone who knows the
        // client could add it to the list.
        EXPECT_NE(log.find("refused client key " + refused->publicKey + " from 127.0.0.1"),
                  std::string::npos)
            << log;
    }
    for (const CurvePair* let : {&allowed, &alsoAllowed}) {
        EXPECT_EQ(log.find("refused client key " + let->publicKey), std::string::npos) << log;
    }
    // The first 40 characters of the file are the secret key, which must not be in the log.
    EXPECT_EQ(log.find(file_text(dir / "server.key").substr(0, 40)), std::string::npos);
}

// A key file that is not its owner's alone, or that is no key file, stops
// the server before it binds, with one line, and is left as it was.
TEST(DevServerKeyFile, AServerThatCannotStartMakesNoKey)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // The port is taken by a server that is running.
    Child first;
    ASSERT_TRUE(
        first.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "tcp://127.0.0.1:*"})));
    const std::optional<std::string> taken = bound_endpoint(first);
    ASSERT_TRUE(taken) << first.err();
    Child second;
    // The port is in use, so this server fails at the bind. It is told to use a key file that does
    // not exist yet.
    ASSERT_TRUE(second.start(CORVANE_DEV_SERVER_PATH,
                             server_options({"--endpoint", *taken, "--key-file", dir / "new"})));
    ASSERT_TRUE(second.wait(kTimeout));
    EXPECT_EQ(exit_code(second), 1);
    EXPECT_NE(second.err().find("cannot bind " + *taken), std::string::npos) << second.err();
    // The order is what is tested: the key is made after the bind, so a failed start leaves no
    // file behind.
    EXPECT_TRUE(nothing_at(dir / "new")) << "a key file was made for a server that never ran";
    // Where it can start, it makes the key, once bound.
    Child third;
    ASSERT_TRUE(third.start(
        CORVANE_DEV_SERVER_PATH,
        server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", dir / "new"})));
    // By the time the endpoint is printed the key file exists, so it can be looked at without
    // another wait.
    ASSERT_TRUE(bound_endpoint(third)) << third.err();
    struct stat info {};
    ASSERT_EQ(stat((dir / "new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The / of ScratchDirectory binds tighter than +, so the path is put together first and then
    // added to the text.
    EXPECT_NE(third.err().find("made a new secret key in " + dir / "new"), std::string::npos);
    third.signal(SIGTERM);
    first.signal(SIGTERM);
    EXPECT_TRUE(third.wait(kTimeout));
    EXPECT_TRUE(first.wait(kTimeout));
}

TEST(DevServerKeyFile, OneThatCannotBeUsedEndsWithStatus1)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // A valid key in the right form, so that in the rows about the mode nothing but the mode can
    // be at fault.
    const std::string key = fresh_pair().secretKey + "\n";
    // Each row breaks one rule: open to others for reading, open to the group for writing, not a
    // file, not a key. why is the part of the message that has to name the reason.
    const struct {
        const char* name;
        std::string text;  // empty: a directory
        mode_t mode;
        const char* why;
    } cases[] = {
        {"readable", key, 0644, "its group or others may use it (mode 0644)"},
        {"group", key, 0660, "its group or others may use it (mode 0660)"},
        {"directory", "", 0700, "not a regular file"},
        {"garbage", "not a key\n", 0600, "does not hold one secret key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.text.empty()) {
            ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
        } else {
            std::ofstream(path) << c.text;
        }
        // Set after the file is made, because mkdir takes the umask into account and the stream
        // gives no way to choose a mode.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Child server;
        ASSERT_TRUE(
            server.start(CORVANE_DEV_SERVER_PATH,
                         server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", path})));
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 1);
        // No endpoint may have been printed: the server has to refuse the key file before it tells
        // clients where to connect.
        EXPECT_EQ(server.out(), "");
        const std::string err = server.err();
        EXPECT_EQ(err.rfind("corvane-dev-server: key file '" + path + "': ", 0), 0U) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        // One line feed means one line, so the reason is not followed by a second message.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        if (!c.text.empty()) {
            EXPECT_EQ(file_text(path), c.text);
            // A message that quotes the file's content would give away the key, so the valid key
            // must not appear in it.
            EXPECT_EQ(err.find(key.substr(0, 40)), std::string::npos) << "the secret key was shown";
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The server must leave the mode to the owner and not quietly correct it.
        EXPECT_EQ(info.st_mode & 07777U, c.mode) << "the mode was changed";
    }
    test_support::arm_watchdog(0);
}

// The two real programs together on tcp://127.0.0.1:5559.
TEST(ClientWithDevServer, AScriptedSessionAddsLogsInListsAndDeletes)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    Child server;
    // Without options the server uses its fixed port, so this test cannot run beside another
    // program on that port. The message below says so when the start fails.
    ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, server_options({})));
    ASSERT_TRUE(bound_endpoint(server))
        << "the server could not take TCP port 5559 (is another process using it?): "
        << server.err();

    ChildOptions clientOptions;
    clientOptions.environment = test_support::environment_without({"CORVANE_PASSWORD"});
    // The password comes from the environment, as the script on standard input has no line for it.
    // It is a text that can be searched for in the log.
    clientOptions.environment.emplace_back("CORVANE_PASSWORD=Session-Pw");
    clientOptions.newSession = true;
    Child client;
    ASSERT_TRUE(client.start(CORVANE_CLIENT_PATH, clientOptions));
    // The whole script is written at once and the input closed, so the client must work through
    // the lines in order and end without more input.
    client.write_stdin("1\n2\n3 2\n5\n6\n4\n2\n2\n6\n7\n");
    client.close_stdin();
    ASSERT_TRUE(client.wait(kTimeout));
    EXPECT_EQ(exit_code(client), 0) << client.err();

    std::vector<std::string> replies;
    const std::string out = client.out();
    const std::string prefix = "Received ZMQ reply as : ";
    // Each reply follows a fixed text in the client's output and ends with a blank and a line
    // feed. The end is looked for from the same place, so each reply gets its own and not the one
    // of an earlier line.
    for (std::size_t at = out.find(prefix); at != std::string::npos;
         at = out.find(prefix, at + 1)) {
        replies.push_back(out.substr(at + prefix.size(), out.find(" \n", at) - at - prefix.size()));
    }
    // The seven replies in their order; a missing or additional one fails the comparison just like
    // a different text. The account is gone at the end, so the last list is empty.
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

namespace {

// The real client against the real server over CURVE, on TCP and ipc, in
// both modes; with the server allowing only the client's key from its file.
TEST(DevServerWithClient, OverCurveInBothModesOnTcpAndIpcOnlyAllowedClientKeysGetIn)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clientKey = dir / "client.key";
    ChildOptions plain = server_options({});
    // The client makes its own key first, since the server has to be told the public half when it
    // starts.
    plain.args = {"--genkey", clientKey};
    Child genkey;
    ASSERT_TRUE(genkey.start(CORVANE_CLIENT_PATH, plain));
    ASSERT_TRUE(genkey.wait(kTimeout));
    // The client prints the public key first, and its 40 characters go to the server as the only
    // key allowed.
    const std::string clientPublic = genkey.out().substr(0, 40);
    ASSERT_EQ(exit_code(genkey), 0) << genkey.err();

    // The same steps over both transports. Each round starts a new server without accounts, while
    // the key files stay: the second server reads the server.key that the first one made.
    for (const std::string& endpoint : {std::string("tcp://127.0.0.1:*"), "ipc://" + (dir / "s")}) {
        SCOPED_TRACE(endpoint);
        Child server;
        ASSERT_TRUE(
            server.start(CORVANE_DEV_SERVER_PATH,
                         server_options({"--endpoint", endpoint, "--key-file", dir / "server.key",
                                         "--allow-client-key", clientPublic})));
        const std::optional<std::string> bound = bound_endpoint(server);
        ASSERT_TRUE(bound) << server.err();
        const std::string serverKey = printed_public_key(server);

        ChildOptions options;
        options.environment =
            test_support::environment_without({"CORVANE_PASSWORD", "CORVANE_SERVER",
                                               "CORVANE_SERVER_KEY", "CORVANE_CLIENT_KEY_FILE"});
        // The client's key file has to stay last in this list, because a later step takes it out
        // again with pop_back and leaves the rest.
        options.environment.insert(
            options.environment.end(),
            {"CORVANE_PASSWORD=Curve-Pw", "CORVANE_SERVER=" + *bound,
             "CORVANE_SERVER_KEY=" + serverKey, "CORVANE_CLIENT_KEY_FILE=" + clientKey});
        options.newSession = true;
        // Three commands in one run. The last reports user2 as logged in, so they have all reached
        // the same server in their order.
        options.args = {"add", "2", "login", "2", "current"};
        Child oneShot;
        ASSERT_TRUE(oneShot.start(CORVANE_CLIENT_PATH, options));
        ASSERT_TRUE(oneShot.wait(kTimeout));
        EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
        EXPECT_NE(oneShot.out().find(R"("message":"current user","username":"user2")"),
                  std::string::npos)
            << oneShot.out();

        // Without arguments the client reads its commands from standard input. The list it gets
        // shows the user added by the run before, since the server keeps its accounts between
        // connections.
        options.args = {};
        Child console;
        ASSERT_TRUE(console.start(CORVANE_CLIENT_PATH, options));
        console.write_stdin("6\n7\n");
        console.close_stdin();
        ASSERT_TRUE(console.wait(kTimeout));
        EXPECT_EQ(exit_code(console), 0) << console.err();
        EXPECT_NE(
            console.out().find(R"(Received ZMQ reply as : {"status":"ok","message":"1 user")"),
            std::string::npos)
            << console.out();

        // A key made for the run is not among the allowed ones.
        options.environment.pop_back();
        options.args = {"list"};
        Child stranger;
        ASSERT_TRUE(stranger.start(CORVANE_CLIENT_PATH, options));
        ASSERT_TRUE(stranger.wait(kTimeout));
        // A status of its own for a client that is refused, so a script can tell it from other
        // failures.
        EXPECT_EQ(exit_code(stranger), 4) << stranger.err();
        EXPECT_NE(stranger.err().find(" (status 400): its key or its address is not allowed; a key "
                                      "made for one run is never known"),
                  std::string::npos)
            << stranger.err();
        // No reply came, so nothing may appear where a script would look for one.
        EXPECT_EQ(stranger.out(), "");

        // Stopped within the round, so that its end is checked for each transport.
        server.signal(SIGTERM);
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 0) << server.err();
    }
}

}  // namespace
