// The client against servers it meets in the field that this project did
// not write: an older server speaking ZMTP 2.0 (written here after the
// protocol's RFC 15), servers that close the connection under a
// request, a server that takes its time, and replies too large to take in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <array>
#include <cstring>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

// A REP server written without libzmq. By default it speaks ZMTP 2.0, as
// libzmq 3.x and older pure-Java servers do: a 12-byte greeting (signature,
// revision 1, socket type), an identity frame, then frames of a flags byte
// and a 1- or 8-byte size. It answers request N with "reply-N".
class RawRepPeer {
public:
    static constexpr unsigned char kRep = 4;
    static constexpr unsigned char kPush = 8;

    // How a server may behave beyond answering.
    struct Manner {
        std::chrono::milliseconds replyAfter{0};  // each reply waits this long
        bool closeAfterReply = false;             // one request a connection
        bool oneAtATime = false;                  // one connection at a time
        // ZMTP 3.0 with the NULL mechanism instead, as a newer server
        // written without libzmq speaks it: the same frames after a longer
        // greeting and a READY each way.
        bool zmtp3 = false;
    };

    explicit RawRepPeer(unsigned char socketType = kRep) : socketType_(socketType) {}
    explicit RawRepPeer(Manner manner) : socketType_(kRep), manner_(manner) {}

    ::testing::AssertionResult start()
    {
        if (manner_.oneAtATime) {
            listener_.one_at_a_time();
        }
        return listener_.start([this](int fd) { serve(fd); });
    }
    void stop() { listener_.stop(); }
    std::string endpoint() const { return listener_.endpoint(); }
    std::vector<std::string> requests()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // One frame: its body, and whether more follow.
    bool read_frame(int fd, std::string& body, bool& more)
    {
        std::string head;
        if (!read_exactly(fd, head, 2, 10s)) {
            return false;
        }
        const auto flags = static_cast<unsigned char>(head[0]);
        std::size_t size = static_cast<unsigned char>(head[1]);
        if ((flags & 0x02U) != 0) {
            if (!read_exactly(fd, head, 9, 10s)) {
                return false;
            }
            size = 0;
            for (std::size_t i = 1; i < 9; ++i) {
                size = (size << 8U) | static_cast<unsigned char>(head[i]);
            }
        }
        more = (flags & 0x01U) != 0;
        body.clear();
        return size <= (1U << 20U) && read_exactly(fd, body, size, 10s);
    }

    static std::string frame(const std::string& body, bool more)
    {
        std::string bytes(1, static_cast<char>(more ? 0x01 : 0x00));
        bytes += static_cast<char>(body.size());  // the replies here are short
        return bytes + body;
    }

    // A ZMTP 3.0 greeting (NULL, as a server) and READY, then the
    // client's READY, as a command frame.
    bool greet_as_zmtp3(int fd)
    {
        std::string greeting(64, '\0');
        greeting[0] = '\xff';
        greeting[9] = '\x7f';
        greeting[10] = '\x03';
        greeting.replace(12, 4, "NULL");
        const std::string ready = std::string("\x05READY\x0bSocket-Type\0\0\0\x03REP", 25);
        std::string command = "\x04";
        command += static_cast<char>(ready.size());
        std::string theirs;
        if (!write_all(fd, greeting + command + ready) || !read_exactly(fd, theirs, 64, 10s)) {
            return false;
        }
        std::string body;
        bool more = false;
        return read_frame(fd, body, more);  // the client's READY
    }

    void serve(int fd)
    {
        std::string body;
        bool more = false;
        if (manner_.zmtp3) {
            if (!greet_as_zmtp3(fd)) {
                return;
            }
        } else {
            std::string greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x01", 11);
            greeting += static_cast<char>(socketType_);
            std::string theirs;
            // The whole greeting at once, and the (empty) identity after it,
            // as older servers send them; the client's greeting is 12 bytes too.
            if (!write_all(fd, greeting + std::string(2, '\0')) ||
                !read_exactly(fd, theirs, 12, 10s) || !read_frame(fd, body, more)) {
                return;  // the last: the client's identity
            }
        }
        while (!listener_.stopping()) {
            std::vector<std::string> parts;
            do {
                if (!read_frame(fd, body, more)) {
                    return;
                }
                parts.push_back(body);
            } while (more);
            // The envelope up to the empty delimiter goes back as it came.
            std::size_t index = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(parts.back());
                index = requests_.size() - 1;
            }
            std::string reply;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                reply += frame(parts[i], true);
            }
            reply += frame("reply-" + std::to_string(index), false);
            const auto replyAt = std::chrono::steady_clock::now() + manner_.replyAfter;
            while (std::chrono::steady_clock::now() < replyAt && !listener_.stopping()) {
                std::this_thread::sleep_for(10ms);
            }
            if (manner_.closeAfterReply) {
                // The reply and the close in one segment, as a server that
                // ends its connection as it answers sends them: the close
                // is there by the time the reply is read.
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
                write_all(fd, reply);
                shutdown(fd, SHUT_WR);
                return;
            }
            if (!write_all(fd, reply)) {
                return;
            }
        }
    }

    unsigned char socketType_;
    Manner manner_;
    TcpListener listener_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A row of what a raw server must serve: the client's commands, or the
// console's input, and what the client prints and the server gets.
struct Served {
    const char* name;
    std::vector<std::string> commands;
    std::string input;
    std::string out;
    std::vector<std::string> requests;
};

class PeersTest : public ClientTest {
protected:
    // Runs c against peer, started, within timeout seconds: the client ends
    // with status 0, says nothing on stderr and prints out, and the server
    // gets c's requests.
    static void expect_served(RawRepPeer& peer, const Served& c, const char* timeout,
                              const std::string& out)
    {
        std::vector<std::string> args = {"--server", peer.endpoint(), "--timeout", timeout};
        args.insert(args.end(), c.commands.begin(), c.commands.end());
        Child child;
        run(child, client(args), c.input);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_EQ(child.out(), out);
        EXPECT_EQ(peer.requests(), c.requests);
    }
};

TEST_F(PeersTest, AnOlderServerIsServedAsANewOne)
{
    const Served cases[] = {
        {"one-shot",
         {"list", "delete", "user2"},
         "",
         "reply-0\nreply-1\n",
         {kListRequest, delete_request(2)}},
        {"console",
         {},
         "6\n5\n7\n",
         console_output({list(), current()}),
         {kListRequest, kCurrentRequest}},
        {"check", {"check"}, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawRepPeer peer;
        ASSERT_TRUE(peer.start());
        expect_served(peer, c, "5",
                      c.commands == std::vector<std::string>{"check"}
                          ? "connected to " + peer.endpoint() + " (not encrypted)\n"
                          : c.out);
    }
}

// libzmq's handshake timer once dropped every ZMTP 2.0 connection at 30 s;
// each close of one counted as a failed handshake, and a look at the peer
// from a second connection found nothing at a server that takes one at a
// time.
TEST_F(PeersTest, AnOlderServerKeepsItsConnectionsAndItsClosesAreNoFailures)
{
    using Manner = RawRepPeer::Manner;
    const struct {
        const char* name;
        Manner manner;
        std::vector<std::string> args;  // after --server
        std::string input;
        std::string out;
        std::vector<std::string> requests;
    } cases[] = {
        {"a reply after 31 s",
         Manner{31s, false, false},
         {"list"},
         "",
         "reply-0\n",
         {kListRequest}},
        {"four lists, a connection each",
         Manner{0ms, true, false},
         {"--timeout", "10"},
         "6\n6\n6\n6\n7\n",
         console_output({list().shows("reply-0"), list().shows("reply-1"), list().shows("reply-2"),
                         list().shows("reply-3")}),
         std::vector<std::string>(4, kListRequest)},
        {"one connection at a time",
         Manner{0ms, false, true},
         {"--timeout", "10", "list", "delete", "user2"},
         "",
         "reply-0\nreply-1\n",
         {kListRequest, delete_request(2)}},
        // The socket's own connection heard the server's greeting, and the
        // look nothing: it is closed for a look well before the 2 s after
        // which a connection with no answer is.
        {"one connection at a time, 1.8 s limit",
         Manner{0ms, false, true},
         {"--timeout", "1.8", "list"},
         "",
         "reply-0\n",
         {kListRequest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawRepPeer peer(c.manner);
        ASSERT_TRUE(peer.start());
        std::vector<std::string> args = {"--server", peer.endpoint()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child;
        run(child, client(args), c.input, kChildTimeout + c.manner.replyAfter);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(peer.requests(), c.requests);
        peer.stop();
    }
}

// A server that closes the connection after each reply, as one that serves
// a request a process does: libzmq connects again and carries the next
// request, which a plain REQ socket sends back to back. The client once
// handed each second request to the closing connection and lost it.
TEST_F(PeersTest, AServerThatClosesAfterEachReplyServesEveryRequestOnce)
{
    const Served cases[] = {
        {"three reports",
         {"report", "report", "report"},
         "",
         "reply-0\nreply-1\nreply-2\n",
         std::vector<std::string>(3, kReportRequest)},
        {"an add, a login and a report",
         {"add", "user2", "login", "2", "report"},
         "",
         "reply-0\nreply-1\nreply-2\n",
         {add_request(2), login_request(2), kReportRequest}},
        {"four reports at the console",
         {},
         "0\n0\n0\n0\n7\n",
         console_output({report().shows("reply-0"), report().shows("reply-1"),
                         report().shows("reply-2"), report().shows("reply-3")}),
         std::vector<std::string>(4, kReportRequest)},
    };
    for (const bool zmtp3 : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (zmtp3 ? ", ZMTP 3.0" : ", ZMTP 2.0"));
            RawRepPeer::Manner manner;
            manner.closeAfterReply = true;
            manner.zmtp3 = zmtp3;
            RawRepPeer peer(manner);
            ASSERT_TRUE(peer.start());
            expect_served(peer, c, "10", c.out);
            peer.stop();
        }
    }
}

TEST_F(PeersTest, AnOlderServerIsNamedWhenItCannotDoWhatIsAsked)
{
    std::array<char, 41> publicKey{};
    std::array<char, 41> secretKey{};
    ASSERT_EQ(zmq_curve_keypair(publicKey.data(), secretKey.data()), 0);
    const struct {
        const char* name;
        unsigned char socketType;
        std::vector<std::string> keyArgs;
        std::string words;
    } cases[] = {
        {"a key for a server without encryption",
         RawRepPeer::kRep,
         {"--server-key", publicKey.data()},
         "the server speaks an older protocol (ZMTP 2.0), which has no encryption; it cannot "
         "prove the key given"},
        {"another socket type",
         RawRepPeer::kPush,
         {},
         "the peer is not a compatible server: its socket type is PUSH, and a REQ client needs "
         "REP or ROUTER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawRepPeer peer(c.socketType);
        ASSERT_TRUE(peer.start());
        std::vector<std::string> args = {"--server", peer.endpoint(), "--timeout", "10"};
        args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
        args.emplace_back("list");
        const auto started = std::chrono::steady_clock::now();
        Child child;
        run(child, client(args));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(exit_code(child), 4) << child.err();
        EXPECT_EQ(child.err(), "corvane-client: the handshake with " + peer.endpoint() +
                                   " failed: " + c.words + "; the request was not sent\n");
        EXPECT_TRUE(peer.requests().empty());
    }
}

}  // namespace

namespace {

// A peer that takes the first request and never answers it.
std::optional<std::string> never_answer(std::size_t, const std::string&)
{
    return std::nullopt;
}

TEST_F(PeersTest, ARequestUnderALostConnectionIsSentAgainOnlyWhenItOnlyReads)
{
    const struct {
        const char* name;
        std::vector<std::string> args;  // after --server
        std::string input;
        int status;
        std::string out;
        bool lostLine;  // stderr says the connection was lost under the request
        std::vector<std::string> first;
        std::vector<std::string> second;
    } cases[] = {
        {"list, which only reads",
         {"--verbose", "list"},
         "",
         0,
         "reply-0\n",
         false,
         {kListRequest},
         {kListRequest}},
        {"delete, with a long time limit",
         {"--timeout", "20", "delete", "user2"},
         "",
         3,
         "",
         true,
         {delete_request(2)},
         {}},
        {"the console goes on",
         {},
         "2\n2\n6\n7\n",
         0,
         console_output({remove(2).lost(), list().shows("reply-0")}),
         true,
         {delete_request(2)},
         {kListRequest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer first;
        ASSERT_TRUE(first.start(never_answer));
        const std::string endpoint = first.endpoint();
        std::vector<std::string> args = {"--server", endpoint};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(args)));
        child.write_stdin(c.input);
        child.close_stdin();
        ASSERT_TRUE(first.wait_for_requests(1, 5s));
        // The server stops under the request, well after it took it (a
        // connection that ends within moments of a hand-over may have ended
        // before the request left, and a request that changes something is
        // then awaited on the next connection), and another takes its place.
        std::this_thread::sleep_for(200ms);
        first.stop();
        const auto stopped = std::chrono::steady_clock::now();
        Peer second;
        ASSERT_TRUE(second.start(Peer::numbered_reply, endpoint));
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << "not at once";
        EXPECT_EQ(exit_code(child), c.status) << child.err();
        EXPECT_EQ(child.out(), c.out);
        const std::string lost = "corvane-client: the connection to " + endpoint +
                                 " was lost after the request was sent; it may or may not have "
                                 "been carried out\n";
        if (c.lostLine) {
            EXPECT_EQ(child.err(), lost);
        } else {
            EXPECT_NE(
                child.err().find(
                    "list was sent; it only reads, so it is sent again on the next connection"),
                std::string::npos)
                << child.err();
        }
        EXPECT_EQ(first.requests(), c.first);
        EXPECT_EQ(second.requests(), c.second);
    }
}

}  // namespace

namespace {

// A NULL ZMTP 3.0 greeting and READY of a REP server, or the greeting of a
// CURVE server.
std::string zmtp3_greeting(const std::string& mechanism, bool asServer)
{
    std::string bytes(64, '\0');
    bytes[0] = '\xff';
    bytes[9] = '\x7f';
    bytes[10] = '\x03';
    bytes.replace(12, mechanism.size(), mechanism);
    bytes[32] = asServer ? '\x01' : '\x00';
    return bytes;
}

std::string ready_of(const std::string& socketType)
{
    std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0", 21);
    body += static_cast<char>(socketType.size());
    body += socketType;
    return std::string(1, '\x04') + static_cast<char>(body.size()) + body;
}

// The header of a long frame (command or message) that claims size bytes.
std::string long_frame_header(bool command, std::uint64_t size)
{
    std::string head(1, static_cast<char>(command ? 0x06 : 0x02));
    for (int shift = 56; shift >= 0; shift -= 8) {
        head += static_cast<char>((size >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    return head;
}

// Zeros to fd for at most during, or until the reader is gone.
void stream_zeros(int fd, std::chrono::milliseconds during)
{
    const std::string chunk(1 << 16, '\0');
    const auto until = std::chrono::steady_clock::now() + during;
    while (std::chrono::steady_clock::now() < until && write_all(fd, chunk)) {
    }
}

long peak_child_kib()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

TEST_F(PeersTest, AReplyOverTheSizeLimitIsRefusedWithNothingPrinted)
{
    const std::string big(2 << 20, 'x');
    const std::string limit(1 << 20, 'y');
    Peer peer;
    ASSERT_TRUE(peer.start([&](std::size_t i, const std::string&) -> std::optional<std::string> {
        return i % 2 == 0 ? limit : big;  // as large as allowed, then over it
    }));
    const struct {
        const char* name;
        std::vector<std::string> commands;
        std::string input;
        std::string out;
    } cases[] = {
        {"one-shot", {"list", "list"}, "", limit + "\n"},
        {"console",
         {},
         "6\n6\n7\n",
         console_output({list().shows(limit.substr(0, 500)), list().unanswered()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--server", peer.endpoint(), "--max-reply-size", "1M"};
        args.insert(args.end(), c.commands.begin(), c.commands.end());
        Child child;
        run(child, client(args), c.input);
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.out(), c.out);
        const std::string says = "corvane-client: the reply from " + peer.endpoint() +
                                 " was refused: it is over the limit of 1 MiB (--max-reply-size "
                                 "raises it), or no valid ZeroMQ message; nothing of it was "
                                 "printed\n";
        // The console also notes that its shown reply was cut.
        EXPECT_EQ(
            child.err().substr(child.err().size() - std::min(child.err().size(), says.size())),
            says);
    }
}

TEST_F(PeersTest, APeerThatClaimsAHugeFrameDoesNotSizeTheClientsMemory)
{
    constexpr std::uint64_t kClaimed = std::uint64_t{8} << 30U;  // 8 GiB
    std::array<char, 41> publicKey{};
    std::array<char, 41> secretKey{};
    ASSERT_EQ(zmq_curve_keypair(publicKey.data(), secretKey.data()), 0);
    const struct {
        const char* name;
        bool curve;  // the claim comes in the CURVE handshake, before any key is checked
        int status;
    } cases[] = {
        {"a handshake command", true, 4},
        {"a reply", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpListener peer;
        ASSERT_TRUE(peer.start([&](int fd) {
            std::string theirs;
            if (c.curve) {
                if (write_all(fd, zmtp3_greeting("CURVE", true)) && read_exactly(fd, theirs, 64)) {
                    write_all(fd, long_frame_header(true, kClaimed));
                    stream_zeros(fd, 1500ms);
                }
                return;
            }
            // A plain REP server up to the reply: greeting, READY, the request.
            if (!write_all(fd, zmtp3_greeting("NULL", false) + ready_of("REP")) ||
                !read_exactly(fd, theirs, 64)) {
                return;
            }
            std::string head;
            if (!read_exactly(fd, head, 2)) {
                return;
            }
            std::string ready;
            read_exactly(fd, ready, static_cast<unsigned char>(head[1]));
            std::string request;
            read_exactly(fd, request, 2 + 2 + kListRequest.size());
            write_all(fd, std::string("\x01\x00", 2) + long_frame_header(false, kClaimed));
            stream_zeros(fd, 1500ms);
        }));
        // The default limit holds.
        std::vector<std::string> args = {"--server", peer.endpoint(), "--timeout", "10"};
        if (c.curve) {
            args.insert(args.end(), {"--server-key", publicKey.data()});
        }
        args.emplace_back("list");
        Child child;
        run(child, client(args));
        EXPECT_EQ(exit_code(child), c.status) << child.err();
        EXPECT_EQ(child.out(), "");
        EXPECT_LT(peak_child_kib(), 200 * 1024) << "the peer sized the client's memory";
        peer.stop();
    }
}

}  // namespace
