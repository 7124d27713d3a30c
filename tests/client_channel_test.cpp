// The client's channel as an operator meets it: CURVE with the server's key
// pinned, the client's own keys, every failed handshake named at once, the
// check command, verbose lines, and the note for a connection that does not
// come. Peers live in the test process, the client in its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <sys/wait.h>

#include "test_support.h"
#include "zap_handler.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

// Both keys are held as Z85 text without the terminator. A CURVE key is 32 bytes and Z85 writes 4
// bytes as 5 characters, so each string is 40 characters long.
struct Keys {
    std::string publicKey;
    std::string secretKey;
};

Keys new_keys()
{
    // 41 is the 40 characters of a Z85 key plus the terminating zero that libzmq writes. The
    // terminator is what lets the return statement build each string from data() alone.
    std::array<char, 41> publicKey{};
    std::array<char, 41> secretKey{};
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and this function
    // has one to return. If the call fails, the failure is recorded and the caller goes on with
    // what the zero-filled buffers hold.
    EXPECT_EQ(zmq_curve_keypair(publicKey.data(), secretKey.data()), 0);
    return {publicKey.data(), secretKey.data()};
}

std::string public_of(const std::string& secret)
{
    // Derives the public key through libzmq itself, so that a test can compare what the client
    // prints with a result that the client had no part in.
    std::array<char, 41> text{};
    EXPECT_EQ(zmq_curve_public(text.data(), secret.c_str()), 0);
    return text.data();
}

// A peer's setup that makes it a CURVE server with secret.
Peer::SetupFn curve_server(const std::string& secret)
{
    // The secret is captured by copy, since the function returned outlives this call and the
    // reference it was given. The context goes unused here; a setup that also needs a ZAP handler
    // binds that first and then calls this one.
    return [secret](void*, void* socket) {
        const int on = 1;
        // libzmq applies security options to later binds and connects, so a setup has to run
        // before the peer's socket is bound. The server role needs the secret key alone: the
        // client is the side that must know the public one.
        zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &on, sizeof on);
        // For a key given as Z85 text libzmq expects 41 bytes with the terminator counted, hence
        // size() + 1. A length of 40 would not be taken as a text key.
        zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secret.c_str(), secret.size() + 1);
    };
}

// A ZAP handler in a peer's context, the development server's own on a
// thread of its own: records each client key it is asked about, and lets it
// in or refuses it with status 400.
class ZapHandler {
public:
    // The verdict is fixed before the thread exists and does not change afterwards, so serve()
    // reads it without a race.
    explicit ZapHandler(bool allow) : allow_(allow) {}
    // Destroying a std::thread that is still joinable ends the process, so the destructor stops it
    // for a test that leaves early through an ASSERT. After an explicit stop() the second call
    // finds no thread to join.
    ~ZapHandler() { stop(); }

    // For a peer's setup: bound before the CURVE socket binds.
    void bind(void* context)
    {
        // libzmq reaches a ZAP handler over an inproc endpoint, hence the peer's own context. On
        // failure ASSERT returns from bind() alone: no thread is started, stop() has nothing to
        // join, and the test body goes on with the failure recorded.
        ASSERT_TRUE(handler_.bind(context)) << zmq_strerror(errno);
        // Started after the bind, so the socket passes to the new thread once this one has
        // finished with it. A ZeroMQ socket may change threads only across a full memory barrier,
        // which starting a thread provides.
        thread_ = std::thread([this] { serve(); });
    }
    void stop()
    {
        // The order matters: set the flag, wait for serve() to see it, then close. Closing first
        // would touch the socket from two threads at once, which ZeroMQ sockets do not allow.
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        handler_.close();
    }
    // Returns a copy taken under the lock, since serve() may be adding a key meanwhile. The keys
    // stand in the order in which the handler was asked about them, which lets a test match them
    // to its runs by index.
    std::vector<std::string> keys()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            zmq_pollitem_t item{handler_.socket(), 0, ZMQ_POLLIN, 0};
            // The 20 ms limit bounds how long stop() waits in join() on an idle handler. A timeout
            // (0) and an error (-1) are treated alike: both go back to look at stopping_.
            if (zmq_poll(&item, 1, 20) <= 0) {
                continue;
            }
            // The callback notes the key before it gives the verdict, so a refused client's key is
            // recorded too. The lock is held just for the callback, not while the thread waits in
            // zmq_poll().
            const zap::Answer answer = handler_.answer_one([this](const zap::Request& request) {
                const std::lock_guard<std::mutex> lock(mutex_);
                keys_.push_back(request.clientKey);
                return allow_;
            });
            // Ends the thread but leaves the socket open; stop() still joins the thread and closes
            // the handler as usual.
            if (answer == zap::Answer::kFailed) {
                return;
            }
        }
    }

    bool allow_;
    zap::Handler handler_;
    std::thread thread_;
    // Written by the test's thread and read by serve() without the mutex, hence atomic.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> keys_;
};

// Relays one connection at a time to target, keeping every byte each way.
class Relay {
public:
    ::testing::AssertionResult start(const std::string& target)
    {
        const int port = std::stoi(target.substr(target.rfind(':') + 1));
        // The handler makes one connection to the target for each client it is given. When that
        // connect fails, pump() is skipped and the handler returns without sending a byte, which
        // is how the tests get a relay whose server is down.
        return listener_.start([this, port](int client) {
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                pump(client, server);
            }
            close(server);
        });
    }
    std::string endpoint() const { return listener_.endpoint(); }
    std::string toServer()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return toServer_;
    }
    std::string toClient()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return toClient_;
    }
    void stop() { listener_.stop(); }
    // Alters a byte of what the server sends once the connection is that old.
    void alter_replies_after(std::chrono::milliseconds age) { alterAfter_ = age; }

private:
    // Carries bytes both ways on one thread until either side closes or fails, or the listener is
    // stopping. It closes neither descriptor: the handler that called it closes server.
    void pump(int client, int server)
    {
        const auto started = std::chrono::steady_clock::now();
        while (!listener_.stopping()) {
            pollfd items[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // The 20 ms limit is there so that stopping() is looked at even when neither side
            // sends.
            if (poll(items, 2, 20) <= 0) {
                continue;
            }
            for (int side = 0; side < 2; ++side) {
                // Tests for any event and not just POLLIN: a hang-up or an error arrives as
                // POLLHUP or POLLERR, and the read below then returns 0 or -1 and ends the relay.
                if (items[side].revents == 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = read(items[side].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    return;
                }
                {
                    // The bytes are kept before the alteration further down, so the record shows
                    // what the sender sent and not what the receiver got. The inner block releases
                    // the lock before the write, which may block.
                    const std::lock_guard<std::mutex> lock(mutex_);
                    (side == 0 ? toServer_ : toClient_).append(chunk, static_cast<std::size_t>(n));
                }
                // Side 1 is the server, so requests pass unchanged. The age is counted from the
                // start of pump(), after the connect, and without a set age nothing is altered.
                if (side == 1 && alterAfter_ &&
                    std::chrono::steady_clock::now() - started > *alterAfter_) {
                    // Flips the lowest bit of the last byte, so 0x41 becomes 0x40. The length
                    // stays the same and the framing at the front is left alone; at the end of an
                    // encrypted message the change makes its authentication fail.
                    chunk[n - 1] = static_cast<char>(chunk[n - 1] ^ 0x01);
                }
                // The index 1 - side picks the other descriptor: what came from items[0] goes to
                // items[1] and the reverse. A short write ends the relay, as the rest of the chunk
                // would be lost and the stream broken.
                if (write(items[1 - side].fd, chunk, static_cast<std::size_t>(n)) != n) {
                    return;
                }
            }
        }
    }

    TcpListener listener_;
    // Empty means that replies pass unchanged. The relaying thread reads it without the lock, so
    // alter_replies_after() belongs before start().
    std::optional<std::chrono::milliseconds> alterAfter_;
    std::mutex mutex_;
    std::string toServer_;
    std::string toClient_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using ChannelTest = ClientTest;

// Gives the key by option to a one-shot run and by environment variable to a console run, both
// against the same peer. The peer's numbering therefore runs on: the one-shot gets reply-0 and
// reply-1, the console reply-2.
TEST_F(ChannelTest, EncryptedExchangesInBothModesOverTcpAndIpc)
{
    const Keys server = new_keys();
    // The process id in the name keeps test processes that run side by side from binding the same
    // path.
    const std::string socketPath =
        ::testing::TempDir() + "corvane-curve-" + std::to_string(getpid());
    for (const std::string& endpoint : {std::string(kAnyPort), "ipc://" + socketPath}) {
        SCOPED_TRACE(endpoint);
        Peer peer;
        peer.set_setup(curve_server(server.secretKey));
        ASSERT_TRUE(peer.start(Peer::numbered_reply, endpoint));
        Child oneShot;
        std::vector<std::string> args =
            at(peer, {"--server-key", server.publicKey, "list", "current"});
        run(oneShot, client(args));
        EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
        EXPECT_EQ(oneShot.out(), "reply-0\nreply-1\n");
        EXPECT_EQ(oneShot.err(), "");

        Child console;
        run(console, client(at(peer), {"CORVANE_SERVER_KEY=" + server.publicKey}), "6\n7\n");
        EXPECT_EQ(exit_code(console), 0) << console.err();
        EXPECT_EQ(console.out(), console_output({list().shows("reply-2")}));
        // Compares the whole sequence, so a request sent twice or in another order fails here even
        // where the replies looked right.
        EXPECT_EQ(peer.requests(),
                  (std::vector<std::string>{kListRequest, kCurrentRequest, kListRequest}));
    }
    unlink(socketPath.c_str());
}

TEST_F(ChannelTest, WithAKeyNeitherTheRequestNorThePasswordCrossInTheClear)
{
    const Keys server = new_keys();
    // The run without a key is the control. It shows that the relay does capture the password, the
    // request's name and the reply when they cross in the clear, so their absence in the other run
    // means something.
    for (const bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "with a key" : "without a key");
        Peer peer;
        if (encrypted) {
            peer.set_setup(curve_server(server.secretKey));
        }
        ASSERT_TRUE(peer.start([](std::size_t, const std::string&) {
            return std::string("a reply that says welcome");
        }));
        Relay relay;
        ASSERT_TRUE(relay.start(peer.endpoint()));
        std::vector<std::string> args = {"--server", relay.endpoint(), "login", "2"};
        if (encrypted) {
            args.insert(args.begin(), {"-k", server.publicKey});
        }
        Child child;
        run(child, client(args));
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), "a reply that says welcome\n");
        // Stopped before the records are read, so that both are taken once the relay's work is
        // over.
        relay.stop();
        const std::string sent = relay.toServer();
        const std::string received = relay.toClient();
        // An empty capture holds no password either, and the encrypted round would pass without
        // having looked at anything.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(contains(sent, kPassword), !encrypted);
        EXPECT_EQ(contains(sent, "loginUser"), !encrypted);
        EXPECT_EQ(contains(received, "welcome"), !encrypted);
    }
}

// Runs each kind of failing peer against a one-shot command and against the console. Both must
// give the same line, exit with status 4 and leave the request unsent.
TEST_F(ChannelTest, AFailedHandshakeIsNamedAtOnceWithStatus4)
{
    const Keys server = new_keys();
    const Keys other = new_keys();
    const Keys mine = new_keys();
    std::string dir = ::testing::TempDir() + "corvane-refused-XXXXXX";
    // mkdtemp() replaces the six X's in place, so it needs the string's own writable buffer, and
    // dir holds the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string keyFile = dir + "/client.key";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any client reads it.
    std::ofstream(keyFile) << mine.secretKey << "\n";
    // The client refuses a key file with mode 0644 with status 2, as the test of the loose file
    // shows. Without this mode the run could end there and not reach the handshake under test.
    chmod(keyFile.c_str(), 0600);
    enum class Kind {
        kCurve,
        kPlain,
        kCurveRefusing,
        kPull,
        kForeign,
        kPlainMechanism,
        kOddMechanism
    };
    // words is the middle of the expected line: what stands between "the handshake with ENDPOINT
    // failed: " and "; the request was not sent".
    const struct {
        const char* name;
        Kind peer;
        std::vector<std::string> keyArgs;
        std::string words;
    } cases[] = {
        {"a wrong key",
         Kind::kCurve,
         {"-k", other.publicKey},
         "the server did not prove the key given (a wrong key, or another server at that address)"},
        {"a key for a plain server",
         Kind::kPlain,
         {"-k", server.publicKey},
         "the server does not use encryption, though a key was given"},
        {"no key for a CURVE server",
         Kind::kCurve,
         {},
         "the server requires encryption and no key was given (--server-key or "
         "--server-key-file)"},
        {"a client key the server refuses",
         Kind::kCurveRefusing,
         {"-k", server.publicKey, "--client-key", keyFile},
         "the server refused this client (status 400): its key or its address is not allowed; "
         "this client's key is " +
             mine.publicKey + ": ask for it to be allowed"},
        {"a peer of another socket type",
         Kind::kPull,
         {},
         "the peer is not a compatible server: its socket type is PULL, and a REQ client needs "
         "REP or ROUTER"},
        {"another protocol",
         Kind::kForeign,
         {},
         "the peer is not a compatible server: it does not speak ZMTP (another protocol, which "
         "began \"HTTP/1.1 400 Bad Request\")"},
        {"a PLAIN server",
         Kind::kPlainMechanism,
         {},
         "the server uses the PLAIN mechanism (a user name and password, sent in the clear), "
         "which this client does not speak"},
        {"a PLAIN server, with a key",
         Kind::kPlainMechanism,
         {"-k", server.publicKey},
         "the server uses the PLAIN mechanism (a user name and password, sent in the clear), "
         "which this client does not speak"},
        // What the peer sent is never written raw: here an escape that
        // would retitle the window.
        {"a mechanism name that holds control bytes",
         Kind::kOddMechanism,
         {},
         "the server uses the X\\x1b]0;owned\\x07 mechanism, which this client does not speak"},
    };
    for (const auto& c : cases) {
        for (const bool console : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (console ? ", console" : ", one-shot"));
            Peer peer;
            // Declared after peer and so destroyed before it when an ASSERT leaves the round
            // early. Ending a ZeroMQ context waits until the sockets in it are closed, and the
            // handler's socket lives in the peer's context.
            ZapHandler zap(/*allow=*/false);
            TcpListener foreign;
            void* pullContext = nullptr;
            void* pull = nullptr;
            std::string endpoint;
            if (c.peer == Kind::kForeign) {
                ASSERT_TRUE(foreign.start([](int fd) {
                    const std::string answer =
                        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                    (void)!write(fd, answer.data(), answer.size());
                }));
                endpoint = foreign.endpoint();
            } else if (c.peer == Kind::kOddMechanism) {
                ASSERT_TRUE(foreign.start([](int fd) {
                    // A ZMTP 3 greeting is 64 bytes: a signature of 10 (0xff, eight bytes, 0x7f),
                    // a version of 2, a mechanism name of 20, then the server flag and filler. The
                    // lines below fill in the signature's ends, major version 3 and the name.
                    std::string greeting(64, '\0');
                    greeting[0] = '\xff';
                    greeting[9] = '\x7f';
                    greeting[10] = '\x03';
                    // The mechanism field begins at offset 12. The name is 11 bytes and replaces
                    // 11 zeros, so the greeting stays 64 bytes long and the field's other 9 bytes
                    // remain zero, which is the padding the protocol asks for.
                    greeting.replace(12, 11, "X\x1b]0;owned\x07");
                    std::string theirs;
                    if (write_all(fd, greeting)) {
                        read_exactly(fd, theirs, 1000, 2s);  // until the client closes
                    }
                }));
                endpoint = foreign.endpoint();
            } else if (c.peer == Kind::kPull) {
                pullContext = zmq_ctx_new();
                pull = zmq_socket(pullContext, ZMQ_PULL);
                ASSERT_EQ(zmq_bind(pull, kAnyPort), 0);
                char bound[256] = {};
                std::size_t size = sizeof bound;
                // The bind left the choice of port to the system, so the real endpoint is asked
                // back from the socket. size goes in as the room in the buffer and comes out as
                // the length used.
                zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, bound, &size);
                endpoint = bound;
            } else {
                if (c.peer == Kind::kPlainMechanism) {
                    peer.set_setup([](void*, void* socket) {
                        const int on = 1;
                        zmq_setsockopt(socket, ZMQ_PLAIN_SERVER, &on, sizeof on);
                    });
                } else if (c.peer != Kind::kPlain) {
                    const Peer::SetupFn curve = curve_server(server.secretKey);
                    const bool refusing = c.peer == Kind::kCurveRefusing;
                    // curve and refusing are captured by copy because they end with this block,
                    // before peer.start() is reached. zap is captured by reference and lives for
                    // the whole round.
                    peer.set_setup([curve, refusing, &zap](void* context, void* socket) {
                        if (refusing) {
                            // Has to come before the CURVE socket is bound. With no handler in the
                            // context and no ZAP domain set, libzmq lets a client with any key in,
                            // and the refusal would not happen.
                            zap.bind(context);
                        }
                        curve(context, socket);
                    });
                }
                ASSERT_TRUE(peer.start());
                endpoint = peer.endpoint();
            }
            // The limit of 10 s is far above the 2 s allowed further down. A client that merely
            // waited for its time limit would therefore fail the check on the duration as well as
            // the one on the status.
            std::vector<std::string> args = {"--server", endpoint, "--timeout", "10"};
            args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
            if (!console) {
                // Without a command the client runs its console, so leaving this out is what makes
                // the console round.
                args.emplace_back("list");
            }
            const auto started = std::chrono::steady_clock::now();
            Child child;
            run(child, client(args), console ? "6\n7\n" : "");
            const auto took = std::chrono::steady_clock::now() - started;
            // Status 4 stands for a peer that was reached but failed the handshake; the tests for
            // a missing connection or an overdue handshake expect 3.
            EXPECT_EQ(exit_code(child), 4) << child.err();
            // Every failed handshake names the server, a ZAP refusal too.
            const std::string failed = "the handshake with " + endpoint + " failed: ";
            EXPECT_EQ(child.err(),
                      "corvane-client: " + failed + c.words + "; the request was not sent\n");
            EXPECT_LT(took, 2s) << "not named within a second of the failure";
            EXPECT_EQ(child.out(), console ? console_output({list().unanswered()}) : "");
            // This checks the rounds in which peer was started. In the rounds that use foreign or
            // pull it was not, and the list is empty anyway.
            EXPECT_TRUE(peer.requests().empty());
            if (pull != nullptr) {
                // The socket must be closed first: zmq_ctx_term() blocks while a socket of the
                // context is open.
                zmq_close(pull);
                zmq_ctx_term(pullContext);
            }
            zap.stop();
        }
    }
    unlink(keyFile.c_str());
    rmdir(dir.c_str());
}

TEST_F(ChannelTest, DataAlteredAfterAGoodHandshakeIsNotBlamedOnTheKey)
{
    const Keys server = new_keys();
    Peer peer;
    peer.set_setup(curve_server(server.secretKey));
    // The reply comes well after the handshake, and is altered on the way.
    ASSERT_TRUE(peer.start([](std::size_t, const std::string&) -> std::optional<std::string> {
        // Places the reply in the part of the connection where the relay alters bytes: at least
        // 300 ms after the request, while alteration begins at an age of 150 ms. A handshake over
        // loopback is normally done well before that and passes unchanged.
        std::this_thread::sleep_for(300ms);
        return "reply";
    }));
    Relay relay;
    // Set before start(), since the relaying thread reads the age without a lock.
    relay.alter_replies_after(150ms);
    ASSERT_TRUE(relay.start(peer.endpoint()));
    Child child;
    run(child, client({"--server", relay.endpoint(), "-k", server.publicKey, "-t", "10", "list"}));
    // The same status as a failed handshake but another text: the request had gone out by then, so
    // the client must not claim that it was not sent.
    EXPECT_EQ(exit_code(child), 4);
    EXPECT_EQ(child.err(), "corvane-client: the encrypted connection to " + relay.endpoint() +
                               " broke after a good handshake: data from the server failed its "
                               "check (altered on the way, or a fault at the server); the request "
                               "sent before may or may not have been carried out\n");
    EXPECT_EQ(child.out(), "");
    relay.stop();
}

// A relay whose server is down takes each connection and closes it before
// a byte, as a refused connection would have been: the client tries again,
// as a plain REQ socket does, and is served once the server is up; without
// one by the time limit, it says what it met.
TEST_F(ChannelTest, APeerThatClosesBeforeAByteIsNoServerYet)
{
    for (const bool comesUp : {true, false}) {
        SCOPED_TRACE(comesUp ? "the server comes up after 1.5 s" : "it never does");
        // An optional, so that the port can be given up in the middle of the test with reset().
        // Until then it is held, and the relay's connects to it are refused.
        std::optional<RefusingPort> down(std::in_place);
        ASSERT_TRUE(down->held());
        const std::string target = down->endpoint();
        Relay relay;
        ASSERT_TRUE(relay.start(target));
        Child child;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH,
                                client({"--server", relay.endpoint(), "--timeout", "4", "list"})));
        Peer peer;
        if (comesUp) {
            // Counted from the client's start and not from here, so the server comes up at about
            // 1.5 s however long the start took. That leaves some 2.5 s of the 4 s limit for the
            // client's next attempt.
            std::this_thread::sleep_until(started + 1500ms);
            // The port must be released before the peer binds the same endpoint, or the bind would
            // fail.
            down.reset();
            ASSERT_TRUE(peer.start(Peer::numbered_reply, target));
        }
        ASSERT_TRUE(child.wait(kChildTimeout));
        if (comesUp) {
            EXPECT_EQ(exit_code(child), 0) << child.err();
            EXPECT_EQ(child.out(), "reply-0\n");
            // The attempts made while the server was down must not pile up requests: exactly one
            // arrives.
            EXPECT_EQ(peer.requests().size(), 1U);
        } else {
            EXPECT_EQ(exit_code(child), 3) << child.err();
            EXPECT_EQ(child.err(), "corvane-client: no connection to " + relay.endpoint() +
                                       " within 4 s (the peer closed the connection at once); "
                                       "the request was not sent\n");
        }
        relay.stop();
    }
}

TEST_F(ChannelTest, TheLookAtAFailingPeerStaysInsideTheTimeLimit)
{
    // A peer that closes the client's connections at once and holds the
    // look's (which sends 11 bytes where libzmq sends 10) without a word.
    TcpListener peer;
    ASSERT_TRUE(peer.start([&peer](int fd) {
        std::string first;  // 11 bytes: the look's
        // Tells the two kinds of connection apart by length. A connection that brings 10 bytes and
        // then waits fails to reach 11 within 100 ms, and the handler returns; one that brings 11
        // is held in the loop below until peer.stop().
        if (!read_exactly(fd, first, 11, 100ms)) {
            return;
        }
        while (!peer.stopping()) {
            std::this_thread::sleep_for(10ms);
        }
    }));
    const auto started = std::chrono::steady_clock::now();
    Child child;
    run(child, client({"--server", peer.endpoint(), "-t", "0.3", "list"}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(exit_code(child), 3) << child.err();
    EXPECT_EQ(child.err(), "corvane-client: connected to " + peer.endpoint() +
                               ", but no handshake within 0.3 s; the request was not sent\n");
    // Leaves 200 ms over the limit of 0.3 s for starting and ending the process. A look with a
    // time limit of its own, added to the client's, would show here.
    EXPECT_LT(took, 500ms) << "the look outlasted the time limit";
    peer.stop();
}

TEST_F(ChannelTest, CheckSaysWhetherACompatibleServerAnswers)
{
    const Keys server = new_keys();
    Peer plain;
    ASSERT_TRUE(plain.start());
    Peer curve;
    curve.set_setup(curve_server(server.secretKey));
    ASSERT_TRUE(curve.start());
    // The look that names the failure goes over ipc too, to a path or to an
    // abstract name.
    const std::string socketPath =
        ::testing::TempDir() + "corvane-check-" + std::to_string(getpid());
    Peer curveOnPath;
    curveOnPath.set_setup(curve_server(server.secretKey));
    ASSERT_TRUE(curveOnPath.start(Peer::numbered_reply, "ipc://" + socketPath));
    // The "@" in the endpoint asks for a name in Linux's abstract namespace. It leaves no file
    // behind, so there is none to unlink at the end, unlike the peer on a path.
    Peer curveAbstract;
    curveAbstract.set_setup(curve_server(server.secretKey));
    ASSERT_TRUE(curveAbstract.start(Peer::numbered_reply,
                                    "ipc://@corvane-check-" + std::to_string(getpid())));
    // Nobody listens there, and no peer of another test can start to.
    const RefusingPort gone;
    ASSERT_TRUE(gone.held());
    const std::string goneEndpoint = gone.endpoint();
    // The same port at its IPv4-mapped IPv6 address, whose brackets the look
    // takes off.
    const std::string goneMapped =
        "tcp://[::ffff:127.0.0.1]" + goneEndpoint.substr(goneEndpoint.rfind(':'));
    // Ends with "nothing was sent" where the other commands say "the request was not sent", since
    // check has no request of its own.
    const auto refusedText = [](const std::string& endpoint) {
        return "corvane-client: the handshake with " + endpoint +
               " failed: the server requires encryption and no key was given (--server-key or "
               "--server-key-file); nothing was sent\n";
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"plain",
         {"-s", plain.endpoint(), "check"},
         0,
         "connected to " + plain.endpoint() + " (not encrypted)\n",
         ""},
        {"encrypted",
         {"-s", curve.endpoint(), "-k", server.publicKey, "check"},
         0,
         "connected to " + curve.endpoint() + " (CURVE, the server's key verified)\n",
         ""},
        {"down",
         {"-s", goneEndpoint, "-t", "0.5", "check"},
         3,
         "",
         "corvane-client: no connection to " + goneEndpoint +
             " within 0.5 s (connection refused); nothing was sent\n"},
        {"down, at its IPv4-mapped IPv6 address",
         {"-s", goneMapped, "-t", "0.5", "check"},
         3,
         "",
         "corvane-client: no connection to " + goneMapped +
             " within 0.5 s (connection refused); nothing was sent\n"},
        {"refused", {"-s", curve.endpoint(), "check"}, 4, "", refusedText(curve.endpoint())},
        {"refused over ipc",
         {"-s", curveOnPath.endpoint(), "check"},
         4,
         "",
         refusedText(curveOnPath.endpoint())},
        {"refused at an abstract ipc name",
         {"-s", curveAbstract.endpoint(), "check"},
         4,
         "",
         refusedText(curveAbstract.endpoint())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        run(child, client(c.args, {}));  // no password: check needs none
        EXPECT_EQ(exit_code(child), c.status) << child.err();
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), c.err);
    }
    // Also covers the rounds that succeed: check reports a server on the strength of the finished
    // handshake, without putting a request to it.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(curve.requests().empty());
    EXPECT_TRUE(curveOnPath.requests().empty());
    EXPECT_TRUE(curveAbstract.requests().empty());
    curveOnPath.stop();
    unlink(socketPath.c_str());
}

TEST_F(ChannelTest, VerboseLinesTellEachStepAndNeverThePassword)
{
    const Keys server = new_keys();
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "CURVE" : "plain");
        Peer peer;
        if (encrypted) {
            peer.set_setup(curve_server(server.secretKey));
        }
        ASSERT_TRUE(peer.start());
        // Three commands in one run give replies 0 to 2, and each must have its own line among the
        // verbose ones.
        std::vector<std::string> args = at(peer, {"-v", "add", "2", "login", "user2", "list"});
        if (encrypted) {
            args.insert(args.begin(), {"-k", server.publicKey});
        }
        Child child;
        run(child, client(args));
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), "reply-0\nreply-1\nreply-2\n");
        const std::string err = child.err();
        // Each step is looked for by itself, so their order is not checked. The sizes are those of
        // the messages: "reply-0" has 7 characters, and the size of the add request is worked out
        // from the same text the peer would receive.
        for (const std::string& step :
             {"connecting to " + peer.endpoint(), std::string(": connected\n"),
              std::string(encrypted ? "handshake done (CURVE, the server's key verified)"
                                    : "handshake done (not encrypted)"),
              std::string("sent add user2 (") + std::to_string(add_request(2).size()) + " bytes)",
              std::string("sent login user2 ("), std::string("sent list (27 bytes)"),
              std::string("reply (7 bytes) ")}) {
            EXPECT_TRUE(contains(err, step)) << step << " is not in:\n" << err;
        }
        EXPECT_FALSE(contains(err, kPassword)) << err;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            // rfind() with position 0 can match at the very start alone, which makes this a test
            // for the prefix. With the check for " ms: " it holds every line to one form, so a
            // stray line from elsewhere fails too.
            EXPECT_EQ(line.rfind("corvane-client: ", 0), 0U) << line;
            EXPECT_TRUE(contains(line, " ms: ")) << line;
        }
    }
}

// Gives each test a fresh directory for its key files. The tests write fixed names in it, and the
// directory's unique name keeps them apart from other runs.
class KeyFileTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        std::string pattern = ::testing::TempDir() + "corvane-client-keys-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // A test that creates a file under another name has to add it here, or rmdir() fails on a
        // directory that is not empty and leaves it behind. Names that a test did not create do no
        // harm: the result of unlink() is ignored.
        for (const char* name :
             {"mine", "loose", "new", "new_secret", "link", "secret-link", "fifo"}) {
            unlink((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
        ClientTest::TearDown();
    }
    std::string read_file(const std::string& path)
    {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }
    std::string dir_;
};

// Follows one generated pair through its uses: the two files and their contents, --pubkey on
// either of them, links and pipes, each file given where the other is wanted, and a second
// --genkey on the same name.
TEST_F(KeyFileTest, GenkeyWritesAPairThatPubkeyAndTheClientRead)
{
    const std::string file = dir_ + "/new";
    const std::string secretFile = file + "_secret";
    Child made;
    run(made, client({"--genkey", file}, {}));
    EXPECT_EQ(exit_code(made), 0) << made.err();
    EXPECT_EQ(made.err(), "");
    struct stat info {};
    ASSERT_EQ(stat(secretFile.c_str(), &info), 0);
    // The mask drops the file type that st_mode also carries, leaving the permission bits: read
    // and write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777U, 0600U);
    std::ifstream secretIn(secretFile);
    const std::string secretText((std::istreambuf_iterator<char>(secretIn)), {});
    const std::string secret = test_support::certificate_value(secretText, "secret-key");
    // An ASSERT, because the key goes on to public_of(), which needs a whole key, and because
    // searching the outputs for an empty string would match everywhere.
    ASSERT_EQ(secret.size(), 40U) << secretText;
    // Ties the printed key to the secret in the file through libzmq, so a program that printed the
    // public half of some other pair would fail.
    EXPECT_EQ(made.out(), public_of(secret) + "\n");
    EXPECT_FALSE(contains(made.out() + made.err(), secret));
    std::ifstream publicIn(file);
    const std::string publicText((std::istreambuf_iterator<char>(publicIn)), {});
    EXPECT_EQ(test_support::certificate_value(publicText, "public-key") + "\n", made.out());
    EXPECT_FALSE(contains(publicText, secret)) << "the public certificate holds the secret";

    Child shown;
    run(shown, client({"--pubkey", secretFile}, {}));
    EXPECT_EQ(exit_code(shown), 0) << shown.err();
    EXPECT_EQ(shown.out(), made.out());

    // The public certificate holds the public key too, and is no secret:
    // it is read through a link, where a secret one never is.
    Child shownPublic;
    run(shownPublic, client({"--pubkey", file}, {}));
    EXPECT_EQ(exit_code(shownPublic), 0) << shownPublic.err();
    EXPECT_EQ(shownPublic.out(), made.out());
    ASSERT_EQ(symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink(secretFile.c_str(), (dir_ + "/secret-link").c_str()), 0);
    Child throughLink;
    run(throughLink, client({"--pubkey", dir_ + "/link"}, {}));
    EXPECT_EQ(exit_code(throughLink), 0) << throughLink.err();
    EXPECT_EQ(throughLink.out(), made.out());
    // A shell's <(...) is a link to a pipe.
    ChildOptions substituted = client({}, {});
    // With bash -c, the first argument after the script becomes $0 and the next $1. The client's
    // path and the file therefore reach the script as they are, with no quoting to get right.
    substituted.args = {"-c", std::string("exec \"$0\" --pubkey <(cat \"$1\")"),
                        CORVANE_CLIENT_PATH, file};
    Child throughPipe;
    // bash by name, since <(...) is not part of the POSIX shell language that /bin/sh has to
    // offer.
    ASSERT_TRUE(throughPipe.start("/bin/bash", substituted));
    ASSERT_TRUE(throughPipe.wait(std::chrono::seconds(15)));
    EXPECT_EQ(exit_code(throughPipe), 0) << throughPipe.err();
    EXPECT_EQ(throughPipe.out(), made.out());
    Child secretThroughLink;
    run(secretThroughLink, client({"--pubkey", dir_ + "/secret-link"}, {}));
    EXPECT_EQ(exit_code(secretThroughLink), 2);
    EXPECT_TRUE(
        contains(secretThroughLink.err(), "a secret key is never read through a symbolic link"))
        << secretThroughLink.err();
    EXPECT_EQ(secretThroughLink.out(), "");

    // The public certificate where the secret one is wanted, and the secret
    // one where the server's public key is wanted: one line naming the
    // right one, and nothing sent.
    const std::string key = made.out().substr(0, 40);
    // Both rows name an endpoint at which no test peer was started. Status 2 and a line about the
    // file, rather than one about the connection, show that the key files are judged before the
    // client reports on any network attempt.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } wrongFiles[] = {
        {{"-s", "tcp://127.0.0.1:1", "-k", key, "--client-key", file, "list"},
         "corvane-client: key file '" + file +
             "': is a public certificate, with no secret key; the secret one is '" + secretFile +
             "'\n"},
        {{"-s", "tcp://127.0.0.1:1", "--server-key-file", secretFile, "list"},
         "corvane-client: --server-key-file: key file '" + secretFile +
             "': is a secret certificate, which is its owner's alone; give the public one ('" +
             file + "') instead; try 'corvane-client --help'\n"},
    };
    for (const auto& c : wrongFiles) {
        Child wrongFile;
        run(wrongFile, client(c.args, {}));
        EXPECT_EQ(exit_code(wrongFile), 2);
        EXPECT_EQ(wrongFile.err(), c.err);
        EXPECT_EQ(wrongFile.out(), "");
    }

    Child again;
    run(again, client({"--genkey", file}, {}));
    EXPECT_EQ(exit_code(again), 2);
    EXPECT_TRUE(contains(again.err(), "exists already")) << again.err();
    std::ifstream secretAgain(secretFile);
    // Compares the whole text with the one read before. A message of refusal alone would not prove
    // that the file was left as it was, and an overwritten secret key cannot be had back.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(secretAgain)), {}), secretText)
        << "a key was overwritten";
}

TEST_F(KeyFileTest, TheServerSeesTheClientKeyOfTheFileAndALooseFileIsRefused)
{
    const Keys server = new_keys();
    const Keys mine = new_keys();
    std::ofstream(dir_ + "/mine") << mine.secretKey << "\n";
    chmod((dir_ + "/mine").c_str(), 0600);
    // The same secret as in "mine", so the mode is the one difference between the two files and
    // the reason for the refusal.
    std::ofstream(dir_ + "/loose") << mine.secretKey << "\n";
    chmod((dir_ + "/loose").c_str(), 0644);

    Peer peer;
    ZapHandler zap(/*allow=*/true);
    const Peer::SetupFn curve = curve_server(server.secretKey);
    // Capturing by reference will do here: the objects used belong to the test's own scope, and
    // the handler is stopped before that scope ends.
    peer.set_setup([&](void* context, void* socket) {
        zap.bind(context);
        curve(context, socket);
    });
    ASSERT_TRUE(peer.start());
    const std::vector<std::string> keyed = {"-k", server.publicKey, "list"};
    Child made;
    run(made, client({"--genkey", dir_ + "/new"}, {}));
    ASSERT_EQ(exit_code(made), 0) << made.err();
    Child withCertificate;
    run(withCertificate,
        client(at(peer, {"--client-key", dir_ + "/new_secret", "-k", server.publicKey, "list"})));
    EXPECT_EQ(exit_code(withCertificate), 0) << withCertificate.err();
    Child withFile;
    run(withFile,
        client(at(peer, {"--client-key", dir_ + "/mine", "-k", server.publicKey, "list"})));
    EXPECT_EQ(exit_code(withFile), 0) << withFile.err();
    Child fromVariable;
    run(fromVariable, client(at(peer, keyed), {"CORVANE_CLIENT_KEY_FILE=" + dir_ + "/mine"}));
    EXPECT_EQ(exit_code(fromVariable), 0) << fromVariable.err();
    // Two runs without a client key, so that the keys the client makes for itself can be compared
    // with each other.
    for (int run_ = 0; run_ < 2; ++run_) {
        Child fresh;
        run(fresh, client(at(peer, keyed)));
        EXPECT_EQ(exit_code(fresh), 0) << fresh.err();
    }
    const std::vector<std::string> keys = zap.keys();
    // One key for each run that reached the handshake, in order: 0 the generated certificate, 1
    // the plain file, 2 the variable, 3 and 4 the runs without a key. An ASSERT, since the lines
    // below index up to 4.
    ASSERT_EQ(keys.size(), 5U);
    // The client printed its public key with a newline after it, while the handler records the
    // bare 40 characters.
    EXPECT_EQ(keys[0] + "\n", made.out());
    EXPECT_EQ(keys[1], mine.publicKey);
    EXPECT_EQ(keys[2], mine.publicKey);
    EXPECT_NE(keys[3], mine.publicKey);
    EXPECT_NE(keys[3], keys[4]) << "a key made for one run is made again for the next";

    Child loose;
    run(loose,
        client(at(peer, {"--client-key", dir_ + "/loose", "-k", server.publicKey, "add", "2"}),
               {}));
    EXPECT_EQ(exit_code(loose), 2);
    const std::string refusal = loose.err();
    // Exactly one newline means that the refusal is a single line, with no second complaint about
    // what else the run lacked.
    EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
    EXPECT_TRUE(contains(loose.err(), "'" + dir_ + "/loose'")) << loose.err();
    EXPECT_TRUE(contains(loose.err(), "chmod 600")) << loose.err();
    EXPECT_FALSE(contains(loose.err(), mine.secretKey));
    zap.stop();
    // Five runs sent one request each. The refused one asked for "add", and a sixth entry would
    // show that it had gone out after all.
    EXPECT_EQ(peer.requests().size(), 5U) << "the refused run sent nothing";
}

// Z85 uses characters such as $, &, ( and #, which a shell would act on if the key stood unquoted
// on a command line. A file or a pipe avoids that.
TEST_F(KeyFileTest, TheServerKeyComesFromAFileSoNoShellCutsIt)
{
    const Keys server = new_keys();
    Peer peer;
    peer.set_setup(curve_server(server.secretKey));
    ASSERT_TRUE(peer.start());
    const std::string certificate = dir_ + "/new";
    std::ofstream(certificate) << "# a public certificate\nmetadata\ncurve\n    public-key = \""
                               << server.publicKey << "\"\n";
    // The rows share one peer, so their order matters. The two that succeed first get reply-0 and
    // reply-1, the two refused ones send nothing, and the pipe therefore gets reply-2.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        std::string out;
        std::string errPart;
    } cases[] = {
        {"option",
         {"-s", peer.endpoint(), "--server-key-file", certificate, "list"},
         {},
         0,
         "reply-0\n",
         ""},
        {"variable",
         {"-s", peer.endpoint(), "list"},
         {"CORVANE_SERVER_KEY_FILE=" + certificate},
         0,
         "reply-1\n",
         ""},
        {"both options",
         {"-s", peer.endpoint(), "-k", server.publicKey, "--server-key-file", certificate, "list"},
         {},
         2,
         "",
         "give --server-key or --server-key-file, not both"},
        {"no key in it",
         {"-s", peer.endpoint(), "--server-key-file", dir_ + "/missing", "list"},
         {},
         2,
         "",
         "--server-key-file: key file '" + dir_ + "/missing': No such file"},
        // A pipe, as <(...) gives one, keeps the key off the command line.
        {"pipe",
         {"-s", peer.endpoint(), "--server-key-file", dir_ + "/fifo", "list"},
         {},
         0,
         "reply-2\n",
         ""},
    };
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pipe's writer waits for its reader, then writes and closes.
        std::thread writer;
        // Opening a FIFO for writing blocks until someone opens it for reading, so the writer
        // needs its own thread, started before the client. In the other rounds nobody reads the
        // FIFO, and a writer would wait without end.
        if (std::string(c.name) == "pipe") {
            writer = std::thread([&] {
                std::ofstream(fifo) << "curve\n    public-key = \"" << server.publicKey << "\"\n";
            });
        }
        Child child;
        run(child, client(c.args, c.environment));
        if (writer.joinable()) {
            // Has to happen before writer goes out of scope, as destroying a joinable thread ends
            // the process.
            writer.join();
        }
        EXPECT_EQ(exit_code(child), c.status) << child.err();
        EXPECT_EQ(child.out(), c.out);
        // An empty errPart asks for a silent run and not for a match with anything. For the others
        // a part is enough, since text from the system may follow it.
        if (c.errPart.empty()) {
            EXPECT_EQ(child.err(), "");
        } else {
            EXPECT_NE(child.err().find(c.errPart), std::string::npos) << child.err();
        }
    }
}

TEST_F(KeyFileTest, AGeneratedKeyWhosePublicKeyCannotBePrintedIsNamed)
{
    const std::string file = dir_ + "/new";
    ChildOptions options = client({"--genkey", file});
    // Every write to /dev/full fails with ENOSPC. The key files are written normally, and printing
    // the public key is the one step that fails.
    options.stdoutPath = "/dev/full";
    Child child;
    run(child, options);
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_EQ(child.err(),
              "corvane-client: writing standard output failed: No space left on "
              "device; the key files '" +
                  file + "' and '" + file + "_secret' were written, and corvane-client --pubkey " +
                  file + "_secret prints the public key\n");
    Child again;
    run(again, client({"--pubkey", file + "_secret"}));
    EXPECT_EQ(exit_code(again), 0);
    // 41 is the 40 characters of the key and the newline. The command that the error line
    // recommends must really give the key.
    EXPECT_EQ(again.out().size(), 41U) << again.out();
}

// The soft and hard core file limits of a running process, as the kernel shows them.
std::string core_limits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max core file size", 0) == 0) {
            // A line such as "Max core file size   0   unlimited   bytes" loses its title, and the
            // two words that follow are taken, giving "0 unlimited". The stream skips the padding
            // between the columns.
            std::istringstream words(line.substr(std::string("Max core file size").size()));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    // Reached when the file cannot be read, as for a process that has gone, or when the line is
    // missing. It equals no pair of limits, so a check against "0 0" fails rather than passes.
    return "?";
}

TEST_F(ChannelTest, NoCoreFileIsWrittenWhileASecretIsHeld)
{
    const Keys server = new_keys();
    // A server that takes the request and never answers: the client waits,
    // holding what it holds.
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t, const std::string&) { return std::nullopt; }));
    Peer curve;
    curve.set_setup(curve_server(server.secretKey));
    ASSERT_TRUE(curve.start([](std::size_t, const std::string&) { return std::nullopt; }));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        bool secret;
    } cases[] = {
        {"the password", at(peer, {"list"}), {std::string("CORVANE_PASSWORD=") + kPassword}, true},
        {"a client key made for the run",
         {"-s", curve.endpoint(), "-k", server.publicKey, "list"},
         {},
         true},
        {"nothing secret", at(peer, {"list"}), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options = client(c.args, c.environment);
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        child.close_stdin();
        // Gives the client time to start, send its request and settle into the wait. The check
        // after it makes sure that the client is still there, so that the limits read are those of
        // a waiting client.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(child.running()) << child.err();
        const std::string limits = core_limits(child.pid());
        if (c.secret) {
            // Both limits must be 0. With the soft one alone at 0, the process could raise it
            // again up to the hard one.
            EXPECT_EQ(limits, "0 0");
        } else {
            // Limits pass through fork and exec, so a client that leaves them alone shows the same
            // pair as the test process.
            EXPECT_EQ(limits, core_limits(getpid())) << "no secret, nothing to keep out";
        }
        // No --timeout was given and the peers do not answer, so the client has to be ended from
        // here.
        child.signal(SIGTERM);
        ASSERT_TRUE(child.wait(kChildTimeout));
    }
}

TEST_F(ChannelTest, AConnectionThatDoesNotComeIsToldOnceWithoutATerminal)
{
    // Nobody listens there, and no peer of another test can start to.
    const RefusingPort gone;
    ASSERT_TRUE(gone.held());
    const std::string goneEndpoint = gone.endpoint();
    // A peer that takes the connection and says nothing.
    std::atomic<bool> quiet{true};
    // Declared after quiet, which its handler reads, so it is destroyed first and the handler
    // cannot outlive the flag.
    TcpListener silent;
    ASSERT_TRUE(silent.start([&](int) {
        while (quiet) {
            std::this_thread::sleep_for(10ms);
        }
    }));
    const struct {
        std::string endpoint;
        std::string says;
    } cases[] = {
        {goneEndpoint, "no connection to " + goneEndpoint + " for 2 s (connection refused)"},
        {silent.endpoint(), "connected to " + silent.endpoint() + ", but no handshake for 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client({"--server", c.endpoint, "list"})));
        // The note is due after 2 s. At 2.6 s it has had 0.6 s to appear, and comparing all of the
        // error output then shows that it came once.
        std::this_thread::sleep_for(2600ms);
        child.signal(SIGTERM);
        ASSERT_TRUE(child.wait(kChildTimeout));
        // The client ended by the signal and not by itself: it was still trying, as its note said.
        EXPECT_TRUE(WIFSIGNALED(child.status())) << child.status();
        EXPECT_EQ(child.out(), "");
        EXPECT_EQ(child.err(),
                  "corvane-client: " + c.says + "; still trying; --timeout bounds the wait\n");
    }
    // Lets the handler return; until then it would hold its thread, whatever the listener's own
    // state.
    quiet = false;
}

// The one note of an exchange once went to the wait for the reply, and a
// server that went away late in a request left the client waiting in
// silence.
TEST_F(ChannelTest, AConnectionLostLateInARequestIsToldWithoutATerminal)
{
    Peer holder;
    ASSERT_TRUE(holder.start([](std::size_t, const std::string&) { return std::nullopt; }));
    const std::string endpoint = holder.endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    Child child;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client({"--server", endpoint, "list"})));
    ASSERT_TRUE(holder.wait_for_requests(1, 5s));
    // Counted from the client's start, so the loss comes at 3 s, past the 2 s after which a
    // missing connection is told. The note expected below is thus about the loss and not about the
    // first connect.
    std::this_thread::sleep_until(started + 3s);
    holder.stop();
    // Takes the very port that holder has just given up, so stop() must come first. While it is
    // held, the client's attempts to connect again are refused.
    const RefusingPort gone(port);  // no peer of another test takes the port meanwhile
    ASSERT_TRUE(gone.held());
    // The 2 s in the message are counted from the loss, so the wait begins again here, with the
    // same margin of 0.6 s.
    std::this_thread::sleep_for(2600ms);
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_TRUE(WIFSIGNALED(child.status())) << child.status();
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "corvane-client: the connection to " + endpoint +
                               " was lost after the request was sent, and there has been no "
                               "connection for 2 s (connection refused); still trying; "
                               "--timeout bounds the wait\n");
}

// A peer that says nothing for a while and then speaks another protocol
// (an HTTP server that waits for a request line) is never handed a request:
// libzmq would take its bytes for an old protocol's, and the request, a
// password with it, would go.
TEST_F(ChannelTest, NoRequestGoesToAPeerThatNeverShowedItIsAServer)
{
    // The mutex and the buffer are declared before the listener, so they outlive the handler that
    // writes to them.
    std::mutex mutex;
    std::string received;
    TcpListener late;
    ASSERT_TRUE(late.start([&](int fd) {
        // The peer is silent for 2.5 s, speaks once, then listens for 2 s more, until 4.5 s after
        // the connection. The foreign bytes thus arrive while the client, with its limit of 5 s,
        // is still waiting.
        const auto answerAt = std::chrono::steady_clock::now() + 2500ms;
        const auto until = answerAt + 2s;
        bool answered = false;
        while (std::chrono::steady_clock::now() < until && !late.stopping()) {
            if (!answered && std::chrono::steady_clock::now() >= answerAt) {
                write_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
                answered = true;
            }
            pollfd item{fd, POLLIN, 0};
            if (poll(&item, 1, 20) == 1) {
                char chunk[512];
                // Keeps whatever the client sends before and after the answer. The greeting of the
                // client's own protocol may well be among it, so the test looks for the request's
                // name and not for silence.
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    return;
                }
                const std::lock_guard<std::mutex> lock(mutex);
                received.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }));
    Child child;
    run(child, client({"--server", late.endpoint(), "--timeout", "5", "list"}));
    // Stopped before the buffer is examined, so that what the client sent has been collected.
    late.stop();
    // Status 3 and not 4: a peer that speaks HTTP at once is named as foreign, but here the time
    // limit is what ends the run.
    EXPECT_EQ(exit_code(child), 3) << child.err();
    EXPECT_EQ(child.err(), "corvane-client: connected to " + late.endpoint() +
                               ", but no handshake within 5 s; the request was not sent\n");
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received.find("listAllUsers"), std::string::npos) << "the request went";
}

// The time at the menu is the user's: the first request's limit begins
// when it is sent.
TEST_F(ChannelTest, TheTimeAtTheMenuIsNoPartOfTheFirstRequestsLimit)
{
    Peer answers;
    ASSERT_TRUE(answers.start());
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH,
                            client({"--server", answers.endpoint(), "--timeout", "1"})));
    // Waits 0.5 s longer than the limit of 1 s before anything is chosen. If the limit ran from
    // the start of the client, the request would be overdue before it was sent.
    std::this_thread::sleep_for(1500ms);
    child.write_stdin("6\n7\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.err(), "");
    // The list is answered as usual, which together with the empty error output shows that the
    // idle time cost the request nothing.
    EXPECT_EQ(child.out(), console_output({list()}));
}

}  // namespace
