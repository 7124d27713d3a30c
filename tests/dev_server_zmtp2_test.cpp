// The built corvane-dev-server with clients that speak ZMTP 2.0, as libzmq
// 3.x and JeroMQ 0.3 do: a raw one written here and JeroMQ's own, asking
// past the greeting limit and the quiet limit; and peers whose greetings
// are whole or not, of either protocol.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "dev_server_fixture.h"
#include "test_support.h"

using namespace dev_server_test;

namespace {

constexpr auto kGreetingLimit = 5s;  // the server's

// Longer than the server's quiet limit (20 s), which it must not take a
// ZMTP 2.0 client's requests for silence by, and than its greeting limit.
constexpr auto kAskingFor = 23s;

// A signature as ZMTP 2.0 has it (0xff, eight bytes of padding, 0x7f),
// revision 1, and the socket type.
const std::string kZmtp2Greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x01\x03", 12);  // REQ
const std::string kEmptyIdentity("\0\0", 2);

// What the server logs for one of the requests below: deleting user name,
// who does not exist.
std::string delete_request(const std::string& name)
{
    return R"({"command":"deleteUser","username":")" + name + R"(","role":"admin"})";
}
std::string delete_logged(const std::string& name)
{
    return "deleteUser \"" + name + "\" error";
}

// How many times each user was named in the deletes that the server logged.
std::map<std::string, int> deletes_logged(const std::string& log)
{
    std::map<std::string, int> counted;
    std::istringstream lines(log);
    std::string line;
    const std::string mark = " deleteUser \"";
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(mark);
        if (at != std::string::npos) {
            const std::size_t from = at + mark.size();
            ++counted[line.substr(from, line.find('"', from) - from)];
        }
    }
    return counted;
}

// A REQ client without libzmq, speaking ZMTP 2.0: its 12-byte greeting and
// an empty identity, then each request as the REQ envelope's empty
// delimiter and one frame (a flags byte, a 1-byte size).
class Zmtp2Requester {
public:
    ~Zmtp2Requester()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Connects and greets; the server's greeting, 12 bytes with its socket
    // type last, and its identity frame must come back.
    ::testing::AssertionResult connect(int port)
    {
        fd_ = connect_loopback(port);
        std::string theirs;
        if (fd_ < 0 || !test_support::write_all(fd_, kZmtp2Greeting + kEmptyIdentity) ||
            !test_support::read_exactly(fd_, theirs, 14, 5s)) {
            return ::testing::AssertionFailure() << "no ZMTP 2.0 greeting from the server";
        }
        if (theirs[0] != '\xff' || theirs[9] != '\x7f' || theirs[11] != '\x04' ||
            theirs.substr(12) != kEmptyIdentity) {
            return ::testing::AssertionFailure() << "not a REP socket's ZMTP 2.0 greeting";
        }
        return ::testing::AssertionSuccess();
    }

    // The reply's body, or none when the connection ends first.
    std::optional<std::string> ask(const std::string& request)
    {
        return send(request) ? reply() : std::nullopt;
    }

    bool send(const std::string& request)
    {
        std::string frames = std::string("\x01\x00", 2) + '\0';
        frames += static_cast<char>(request.size());  // the requests here are short
        return test_support::write_all(fd_, frames + request);
    }

    std::optional<std::string> reply()
    {
        std::string delimiter;
        std::string body;
        if (!read_frame(delimiter) || !delimiter.empty() || !read_frame(body)) {
            return std::nullopt;
        }
        return body;
    }

private:
    bool read_frame(std::string& body)
    {
        std::string head;
        if (!test_support::read_exactly(fd_, head, 2, 5s)) {
            return false;
        }
        std::size_t size = static_cast<unsigned char>(head[1]);
        if ((static_cast<unsigned char>(head[0]) & 0x02U) != 0) {  // long: 8 bytes of size
            if (!test_support::read_exactly(fd_, head, 9, 5s)) {
                return false;
            }
            size = 0;
            for (std::size_t i = 1; i < 9; ++i) {
                size = (size << 8U) | static_cast<unsigned char>(head[i]);
            }
        }
        body.clear();
        return size < (1U << 16U) && test_support::read_exactly(fd_, body, size, 5s);
    }

    int fd_ = -1;
};

// Back to back on one connection, past both limits: every request gets its
// own reply and is logged once. libzmq raises no handshake event for a
// ZMTP 2.0 peer and names no connection on its requests, and the server
// once lost a request every 5 s to libzmq's handshake limit, then every
// 20 s to its own quiet limit.
TEST_F(DevServerTest, AZmtp2ClientAskingBackToBackGetsEveryReply)
{
    start_server();
    Zmtp2Requester client;
    ASSERT_TRUE(client.connect(port()));
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + kAskingFor;
    while (std::chrono::steady_clock::now() < until) {
        const std::string name = "r" + std::to_string(answered);
        const std::optional<std::string> reply = client.ask(delete_request(name));
        ASSERT_TRUE(reply) << "the connection ended after " << answered << " replies; "
                           << "request " << name << " is lost";
        ASSERT_EQ(*reply, R"({"status":"error","message":"no user \")" + name +
                              R"(\" with role \"admin\""})");
        ++answered;
        std::this_thread::sleep_for(2ms);  // a log this test can read whole
    }
    std::printf("%d requests answered on one connection in %lld s\n", answered,
                static_cast<long long>(kAskingFor.count()));
    const std::string last = "r" + std::to_string(answered - 1);
    ASSERT_TRUE(logged_within(server_, delete_logged(last), 5s)) << last << " was never logged";
    const std::map<std::string, int> logged = deletes_logged(server_.err());
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(answered));
    for (const auto& [name, times] : logged) {
        EXPECT_EQ(times, 1) << name << " was logged " << times << " times";
    }
}

// Over the memory limit the guard spares the connection whose request is
// in hand; libzmq names none for a ZMTP 2.0 peer's request, and the guard
// once reset that client in the middle of its login, its reply lost.
TEST_F(DevServerTest, AZmtp2ClientsRequestInHandIsSparedByTheMemoryGuard)
{
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        // A sanitizer build holds more than 32 MiB of its own from the start.
        GTEST_SKIP() << "measured without a sanitizer";
    }
    start_server("tcp://127.0.0.1:*", {"--max-memory", "32"});
    Zmtp2Requester client;
    ASSERT_TRUE(client.connect(port()));
    const std::optional<std::string> added =
        client.ask(R"({"command":"addUser","username":"u","role":"admin","password":"pw"})");
    ASSERT_TRUE(added && added->find(R"("status":"ok")") != std::string::npos)
        << added.value_or("<none>");
    std::vector<int> flooders;
    for (int i = 0; i < 8; ++i) {
        flooders.push_back(zmtp_connect(port()));
        ASSERT_GE(flooders.back(), 0);
    }
    // 96 MiB of parts marked "more", sent while the password is hashed.
    constexpr std::uint64_t kPart = std::uint64_t{512} << 10;
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const std::string part = header.substr(2) + std::string(kPart, 'x');
    for (const int fd : flooders) {
        (void)test_support::write_all(fd, header.substr(0, 2));
    }
    ASSERT_TRUE(client.send(R"({"command":"loginUser","username":"u","password":"pw"})"));
    for (int round = 0; round < 24; ++round) {
        for (const int fd : flooders) {
            (void)test_support::write_all(fd, part);
        }
    }
    const std::optional<std::string> reply = client.reply();
    for (const int fd : flooders) {
        close(fd);
    }
    ASSERT_TRUE(reply) << "the login's reply was lost: " << server_.err();
    EXPECT_NE(reply->find("logged in"), std::string::npos) << *reply;
    EXPECT_NE(server_.err().find("is over the limit of 32 MiB"), std::string::npos)
        << "the guard never acted: " << server_.err();
}

// The same with JeroMQ's REQ socket, where it is installed.
TEST_F(DevServerTest, AJeromqClientAskingBackToBackGetsEveryReply)
{
#if defined(CORVANE_JAVA_PATH) && defined(CORVANE_JEROMQ_JAR)
    start_server();
    test_support::Child client;
    ChildOptions options;
    options.environment = test_support::environment_without({"JAVA_TOOL_OPTIONS"});
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(kAskingFor);
    // No performance data file (Java keeps one in the system's temporary directory).
    options.args = {"-XX:-UsePerfData",   "-cp",     CORVANE_JEROMQ_JAR,
                    CORVANE_JEROMQ_ASKER, endpoint_, std::to_string(millis.count())};
    ASSERT_TRUE(client.start(CORVANE_JAVA_PATH, options));
    ASSERT_TRUE(client.wait(kAskingFor + 15s)) << client.out() << client.err();
    ASSERT_EQ(exit_code(client), 0) << client.err();
    const std::string out = client.out();
    std::printf("JeroMQ: %s", out.c_str());
    int sent = -1;
    int answered = -2;
    int disconnected = -1;
    ASSERT_NE(out.rfind("sent "), std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.substr(out.rfind("sent ")).c_str(),
                          "sent %d answered %d disconnected %d", &sent, &answered, &disconnected),
              3)
        << out;
    EXPECT_EQ(answered, sent) << out;
    EXPECT_GT(answered, 0);
    // A connection closed between two requests loses none, and JeroMQ
    // connects again unseen: it must not be closed at all.
    EXPECT_EQ(disconnected, 0) << out;
    const std::string last = "j" + std::to_string(sent - 1);
    ASSERT_TRUE(logged_within(server_, delete_logged(last), 5s)) << last << " was never logged";
    const std::map<std::string, int> logged = deletes_logged(server_.err());
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(sent));
    for (const auto& [name, times] : logged) {
        EXPECT_EQ(times, 1) << name << " was logged " << times << " times";
    }
#else
    GTEST_SKIP() << "needs java and JeroMQ's jeromq.jar (package libjeromq-java)";
#endif
}

// True when the server has closed fd, read without waiting.
bool closed_now(int fd)
{
    char sink[4096];
    for (;;) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Peers that send part of a greeting and wait are dropped once the
// greeting limit (5 s) has passed; a whole ZMTP 2.0 greeting keeps its
// connection, as a greeted ZMTP 3 peer's does.
TEST_F(DevServerTest, OnlyPeersWhoseGreetingIsNotWholeAreDroppedAtTheGreetingLimit)
{
    start_server();
    std::string zmtp3(64, '\0');
    zmtp3[0] = '\xff';
    zmtp3[9] = '\x7f';
    zmtp3[10] = 3;
    zmtp3.replace(12, 4, "NULL");
    const struct {
        const char* name;
        std::string sent;
        bool dropped;
    } peers[] = {
        {"nothing", "", true},
        {"a signature", zmtp3.substr(0, 10), true},
        {"a ZMTP 3 signature and version", zmtp3.substr(0, 11), true},
        {"a ZMTP 3 greeting but its last byte", zmtp3.substr(0, 63), true},
        {"a ZMTP 2.0 greeting but its socket type", kZmtp2Greeting.substr(0, 11), true},
        {"a whole ZMTP 2.0 greeting", kZmtp2Greeting, false},
        {"a ZMTP 2.0 greeting and identity", kZmtp2Greeting + kEmptyIdentity, false},
    };
    std::vector<int> fds;
    for (const auto& peer : peers) {
        const int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        // Sent in one write, so that the server sees the greeting as given.
        ASSERT_TRUE(test_support::write_all(fd, peer.sent)) << peer.name;
    }
    // Past the limit and the once-a-second check that enforces it.
    std::this_thread::sleep_for(kGreetingLimit + 3s);
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        EXPECT_EQ(closed_now(fds[i]), peers[i].dropped) << peers[i].name;
        close(fds[i]);
    }
    EXPECT_EQ(exchange(kList), kEmptyList);
}

}  // namespace
