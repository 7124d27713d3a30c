// The built corvane-dev-server under load and abuse: oversized and
// unfinished messages, idle and silent peers, the descriptor limit, bursts.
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
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "dev_server_fixture.h"
#include "test_support.h"

using namespace dev_server_test;

namespace {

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

// Floods the server at port from flooders connections for during: each
// greets, sends the REQ envelope's delimiter and then parts without end,
// and comes back after each drop. Returns how many connections were made.
int flood(int port, const std::string& parts, int flooders, std::chrono::seconds during)
{
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < flooders; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                const int peer = zmtp_connect(port);
                if (peer < 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                ++connections;
                if (test_support::write_all(peer, std::string("\x01\x00", 2))) {
                    while (!stop && test_support::write_all(peer, parts)) {
                    }
                }
                close(peer);
            }
        });
    }
    std::this_thread::sleep_for(during);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return connections.load();
}

// Holds up to most greeted connections to the server at port, each kept
// alive with a PING of its own every second, and makes new ones as fast as
// the server drops them, until stop.
void hold_greeted_peers(int port, std::size_t most, const std::atomic<bool>& stop)
{
    const std::string ping("\x04\x07\x04PING\x00\x00", 9);
    std::vector<int> peers;
    auto nextPing = std::chrono::steady_clock::now();
    while (!stop) {
        for (int i = 0; i < 50 && peers.size() < most && !stop; ++i) {
            const int fd = zmtp_connect(port);
            if (fd < 0) {
                break;
            }
            peers.push_back(fd);
        }
        if (std::chrono::steady_clock::now() >= nextPing) {
            nextPing += 1s;
            for (auto it = peers.begin(); it != peers.end();) {
                if (test_support::write_all(*it, ping)) {
                    ++it;
                } else {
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
        const int fd = connect_loopback(port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        if (i % 50 == 49) {
            std::this_thread::sleep_for(20ms);  // within the server's listen backlog
        }
    }
    std::this_thread::sleep_for(500ms);  // time to accept all it can
    // A client that comes after them all.
    EXPECT_EQ(list_on_a_new_socket(1000), kEmptyList)
        << "a new client got no answer within a second";
    // A connection that never greets is dropped once the handshake limit passes.
    EXPECT_TRUE(closed_by_server(idle.front(), 8s)) << "an idle connection was kept";
    for (int fd : idle) {
        close(fd);
    }
    EXPECT_EQ(server_.err().find("cannot raise"), std::string::npos) << server_.err();
}

// Parts marked "more" and never a last one: libzmq's queue limits count only
// whole messages, so the server has to bound what they hold itself.
TEST_F(DevServerTest, UnfinishedMultipartMessagesStayUnderTheMemoryLimit)
{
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
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const std::string part = header.substr(2) + std::string(kPart, 'x');
    std::uint64_t sent = 0;
    int connections = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sent < (std::uint64_t{1} << 30) && std::chrono::steady_clock::now() < deadline) {
        // Right after a drop the server may not listen again yet: a peer
        // tries again, as libzmq clients do.
        int peer = zmtp_connect(port());
        for (int attempt = 0; peer < 0 && attempt < 100; ++attempt) {
            std::this_thread::sleep_for(10ms);
            peer = zmtp_connect(port());
        }
        ASSERT_GE(peer, 0);
        ++connections;
        if (test_support::write_all(peer, header.substr(0, 2))) {
            while (sent < (std::uint64_t{1} << 30) && test_support::write_all(peer, part)) {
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
    for (int i = 0; i < 4096; ++i) {
        parts += std::string("\x01\x40", 2) + std::string(64, 'x');
    }
    const int connections = flood(port(), parts, 4, 8s);
    const long peakMib = status_kib(server_.pid(), "VmHWM") / 1024;
    std::printf("peak resident size of the server: %ld MiB (limit %ld MiB) on %d connections\n",
                peakMib, kLimitMib, connections);
    EXPECT_GT(connections, 4) << "the server never dropped a connection";
    EXPECT_LT(peakMib, 2 * kLimitMib) << server_.err();
    std::string answer = "<none>";
    for (int attempt = 0; attempt < 10 && answer == "<none>"; ++attempt) {
        answer = list_on_a_new_socket(1000);
    }
    EXPECT_EQ(answer, kEmptyList) << "a client after the flood";
}

// Many connections at once, each sending 64 KiB parts marked "more" as fast
// as loopback takes them, and coming back after each drop.
TEST_F(DevServerTest, ManyFloodingConnectionsStayUnderTwiceTheMemoryLimit)
{
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        GTEST_SKIP() << "measured without a sanitizer";
    }
    constexpr long kLimitMib = 32;
    constexpr int kFlooders = 64;
    start_server("tcp://127.0.0.1:*", {"--max-memory", std::to_string(kLimitMib)});
    ASSERT_EQ(exchange(kList), kEmptyList);
    // The peak is the flood's: the 64 MiB password hash made at the start
    // is forgotten (clear_refs 5 resets the peak resident size).
    std::ofstream("/proc/" + std::to_string(server_.pid()) + "/clear_refs") << "5\n";
    ASSERT_LT(status_kib(server_.pid(), "VmHWM") / 1024, kLimitMib);
    constexpr std::uint64_t kPart = std::uint64_t{64} << 10;
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const int connections =
        flood(port(), header.substr(2) + std::string(kPart, 'x'), kFlooders, 6s);
    const long peakMib = status_kib(server_.pid(), "VmHWM") / 1024;
    std::printf("peak resident size of the server: %ld MiB (limit %ld MiB) on %d connections\n",
                peakMib, kLimitMib, connections);
    EXPECT_GT(connections, kFlooders) << "the server never dropped a connection";
    EXPECT_LT(peakMib, 2 * kLimitMib) << server_.err();
    std::string answer = "<none>";
    for (int attempt = 0; attempt < 10 && answer == "<none>"; ++attempt) {
        answer = list_on_a_new_socket(1000);
    }
    EXPECT_EQ(answer, kEmptyList) << "a client after the flood";
}

// Four clients that log in without pause beside 64 connections that flood
// 512 KiB parts marked "more": each login's password hash (64 MiB, some
// 100 ms) runs while the flood goes on, and the guard must go on checking
// meanwhile. The aim for the peak, the flood's and the hashes', is 1.5
// times the limit and 16 MiB, which bench/memory_flood measures run after
// run (86-93 MiB). One run on a machine that may be busy is held to twice
// the limit and 32 MiB: a hash's own 64 MiB is the whole limit here, and
// beside a busy loop on every core and the rest of the suite one run came
// to 130 MiB. With the hash on the serving thread: 172-236 MiB.
TEST_F(DevServerTest, FloodingConnectionsBesideLoginsStayWithinTheirBound)
{
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        GTEST_SKIP() << "measured without a sanitizer";
    }
    constexpr long kLimitMib = 64;
    constexpr long kBoundMib = kLimitMib * 2 + 32;
    start_server("tcp://127.0.0.1:*", {"--max-memory", std::to_string(kLimitMib)});
    ASSERT_EQ(exchange(kList), kEmptyList);
    std::ofstream("/proc/" + std::to_string(server_.pid()) + "/clear_refs") << "5\n";
    ASSERT_LT(status_kib(server_.pid(), "VmHWM") / 1024, kLimitMib);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            const std::string login =
                R"({"command":"loginUser","username":"nobody","password":"wrong"})";
            while (!stop) {
                // A request lost at a drop: a new socket, as a person would.
                void* socket = zmq_socket(context_, ZMQ_REQ);
                const int linger = 0;
                const int wait = 2000;
                zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
                zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
                zmq_connect(socket, endpoint_.c_str());
                std::array<char, 256> reply{};
                while (!stop && zmq_send(socket, login.data(), login.size(), 0) >= 0 &&
                       zmq_recv(socket, reply.data(), reply.size(), 0) >= 0) {
                    ++answered;
                }
                zmq_close(socket);
            }
        });
    }
    constexpr std::uint64_t kPart = std::uint64_t{512} << 10;
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const int connections = flood(port(), header.substr(2) + std::string(kPart, 'x'), 64, 4s);
    stop = true;
    for (std::thread& client : clients) {
        client.join();
    }
    const long peakMib = status_kib(server_.pid(), "VmHWM") / 1024;
    std::printf(
        "peak resident size of the server: %ld MiB (limit %ld MiB) on %d connections, "
        "%d logins answered\n",
        peakMib, kLimitMib, connections, answered.load());
    EXPECT_GT(connections, 64) << "the server never dropped a connection";
    EXPECT_LT(peakMib, kBoundMib) << server_.err();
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
        std::string every2s;
    } dodgers[] = {
        {"its own PINGs", std::string("\x04\x07\x04PING\x00\x00", 9)},
        {"one byte marked more", std::string("\x01\x01x", 3)},
    };
    std::vector<std::thread> peers;
    std::vector<std::optional<std::chrono::milliseconds>> droppedAfter(std::size(dodgers));
    for (std::size_t i = 0; i < std::size(dodgers); ++i) {
        peers.emplace_back([&, i] {
            const int fd = zmtp_connect(port());
            if (fd < 0) {
                return;
            }
            const auto started = std::chrono::steady_clock::now();
            // The envelope's delimiter first, for the parts marked "more".
            bool open = i == 0 || test_support::write_all(fd, std::string("\x01\x00", 2));
            while (open && std::chrono::steady_clock::now() - started < 30s) {
                open = test_support::write_all(fd, dodgers[i].every2s) && !closed_by_server(fd, 2s);
            }
            if (!open) {
                droppedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
            }
            close(fd);
        });
    }
    // A client that asks every 5 s, watched for a dropped connection.
    ASSERT_EQ(zmq_socket_monitor(requester_, "inproc://test-requester", ZMQ_EVENT_DISCONNECTED), 0);
    void* events = zmq_socket(context_, ZMQ_PAIR);
    ASSERT_EQ(zmq_connect(events, "inproc://test-requester"), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(exchange(kList), kEmptyList);
        std::this_thread::sleep_for(5s);
    }
    char event[64];
    EXPECT_LT(zmq_recv(events, event, sizeof event, ZMQ_DONTWAIT), 0)
        << "a client that sends requests was dropped";
    zmq_close(events);
    zmq_socket_monitor(requester_, nullptr, 0);
    for (std::thread& peer : peers) {
        peer.join();
    }
    for (std::size_t i = 0; i < std::size(dodgers); ++i) {
        SCOPED_TRACE(dodgers[i].name);
        ASSERT_TRUE(droppedAfter[i]) << "still connected after 30 s";
        EXPECT_LT(*droppedAfter[i], 25s);
    }
}

// At every low open-file limit the server either starts or says in one line
// why it cannot: libzmq aborts inside a bind that finds no descriptor free,
// which at a limit of 21 it once did, the spare descriptors taken.
TEST_F(DevServerTest, TooFewDescriptorsAreOneLineAndStatus1AtEveryLimit)
{
    ScratchDirectory scratch;
    for (const std::string& endpoint :
         {std::string("tcp://127.0.0.1:*"), "ipc://" + scratch.path() + "/server"}) {
        for (long limit = 8; limit <= 40; ++limit) {
            SCOPED_TRACE(endpoint + " at ulimit -n " + std::to_string(limit));
            ChildOptions options;
            options.environment = test_support::environment_without({});
            options.args = {"--endpoint", endpoint};
            options.openFileLimit = limit;
            Child server;
            ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, options));
            if (bound_endpoint(server)) {
                server.signal(SIGTERM);
                ASSERT_TRUE(server.wait(10s));
                EXPECT_EQ(exit_code(server), 0) << server.err();
                continue;
            }
            ASSERT_TRUE(server.wait(10s));
            EXPECT_EQ(exit_code(server), 1) << server.err();
            const std::string err = server.err();
            EXPECT_EQ(err.rfind("corvane-dev-server: ", 0), 0U) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// At a low open-file limit, greeted idle peers take every descriptor; a new
// client is still served within seconds.
TEST_F(DevServerTest, AtTheDescriptorLimitANewClientIsServedWithinSeconds)
{
    ChildOptions limited;
    limited.openFileLimit = 64;
    start_server("tcp://127.0.0.1:*", {}, limited);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        const int fd = zmtp_connect(port());
        if (fd < 0) {
            break;  // the server could not take it
        }
        idle.push_back(fd);
    }
    EXPECT_GT(idle.size(), 10U);
    EXPECT_LT(idle.size(), 100U) << "the limit was never reached";
    EXPECT_EQ(list_on_a_new_socket(5000), kEmptyList)
        << "a new client got no answer within 5 seconds: " << server_.err();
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
    limited.openFileLimit = 256;
    start_server("tcp://127.0.0.1:*", {}, limited);
    std::atomic<bool> stop{false};
    std::thread pressure([&] { hold_greeted_peers(port(), 400, stop); });
    // And connections that never greet, made as fast as they come free, so
    // that a new listener finds some waiting the moment it is bound.
    std::thread crowd([&] {
        std::vector<int> waiting;
        while (!stop) {
            while (waiting.size() < 300) {
                if (const int fd = connect_loopback(port(), SOCK_NONBLOCK); fd >= 0) {
                    waiting.push_back(fd);
                }
            }
            std::vector<pollfd> items;
            for (const int fd : waiting) {
                items.push_back({fd, POLLIN, 0});
            }
            poll(items.data(), items.size(), 10);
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
    const int answered = answered_for(12s);
    stop = true;
    pressure.join();
    crowd.join();
    EXPECT_TRUE(server_.running())
        << "the server ended (status " << server_.status() << "): " << server_.err();
    EXPECT_GT(answered, 0) << server_.err();
    const std::string log = server_.err();
    std::size_t drops = 0;
    for (std::size_t at = log.find("dropping every connection"); at != std::string::npos;
         at = log.find("dropping every connection", at + 1)) {
        ++drops;
    }
    std::printf("%zu drops, %d answers\n", drops, answered);
    EXPECT_GT(drops, 0U) << "the limit was never reached";
}

// Right after each bind, the server's thread is held up (as on a busy
// machine) while greeted peers take every descriptor it has, the reserve it
// gave up for the bind among them: at the next drop it holds none. A greeted
// connection's descriptor comes free only once the server's thread lets
// libzmq end it, and a server that only slept meanwhile gave up 3 s later
// and stopped (status 1). Also where its reads of the socket's events
// fail, and only its serving loop lets libzmq end them.
class DescriptorFloodTest : public DevServerTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(DevServerFlood, DescriptorFloodTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EventReadsFail" : "EventReadsWork";
                         });

TEST_P(DescriptorFloodTest, DescriptorsTakenRightAfterEachBindNeverEndTheServer)
{
    ChildOptions limited = server_options({});
    limited.openFileLimit = 256;
    limited.environment.insert(
        limited.environment.end(),
        {"LD_PRELOAD=" ZMQ_FAULT_SHIM_PATH, "ZMQ_PAUSE_AFTER=zmq_bind", "ZMQ_PAUSE_MS=300"});
    if (GetParam()) {
        limited.environment.emplace_back("ZMQ_FAULT_CALL=zmq_getsockopt");
    }
    start_server("tcp://127.0.0.1:*", {}, limited);
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i) {
        holders.emplace_back([&] { hold_greeted_peers(port(), 100, stop); });
    }
    const int answered = answered_for(12s);
    stop = true;
    for (std::thread& holder : holders) {
        holder.join();
    }
    EXPECT_TRUE(server_.running())
        << "the server ended (status " << server_.status() << "): " << server_.err();
    const std::string log = server_.err();
    std::size_t drops = 0;
    for (std::size_t at = log.find("dropping every connection"); at != std::string::npos;
         at = log.find("dropping every connection", at + 1)) {
        ++drops;
    }
    std::printf("%zu drops, %d answers\n", drops, answered);
    EXPECT_GT(drops, 1U) << "the limit was reached only once";
    EXPECT_GT(answered, 0) << log;
    if (GetParam()) {
        // The drops waited for descriptors, and were told of.
        EXPECT_NE(log.find("ms after every connection was dropped"), std::string::npos) << log;
    }
    EXPECT_EQ(list_on_a_new_socket(5000), kEmptyList) << "a client after the attack";
}

// A burst of new connections all get in at once, none waiting for the
// kernel to retry a dropped connection request.
TEST_F(DevServerTest, ABurstOfNewConnectionsIsAcceptedAtOnce)
{
    constexpr int kBurst = 2000;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < kBurst + 200) {
        own.rlim_cur = std::min<rlim_t>(kBurst + 200, own.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < kBurst + 200) {
            GTEST_SKIP() << "cannot raise this test's open-file limit";
        }
    }
    start_server();
    std::vector<pollfd> pending;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = connect_loopback(port(), SOCK_NONBLOCK);
        ASSERT_GE(fd, 0);
        pending.push_back({fd, POLLOUT, 0});
    }
    // A connection request dropped for a full backlog is sent again after a
    // second; within half a second every one must be through.
    std::this_thread::sleep_for(500ms);
    poll(pending.data(), pending.size(), 0);
    const auto connected = std::count_if(
        pending.begin(), pending.end(), [](const pollfd& p) { return (p.revents & POLLOUT) != 0; });
    EXPECT_EQ(connected, kBurst);
    for (const pollfd& p : pending) {
        close(p.fd);
    }
    EXPECT_EQ(exchange(kList), kEmptyList);
}

}  // namespace

// A log that nobody reads (a pipe left unread, a terminal paused with
// Ctrl-S) holds up no reply: what does not fit is dropped, and counted in a
// line once the log is read again.
class UnreadLogTest : public DevServerTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(DevServerLog, UnreadLogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "NonBlocking" : "Blocking";
                         });

// Both with a blocking standard error and with one that whoever shares it
// left non-blocking, whose writes would fail rather than wait.
TEST_P(UnreadLogTest, ALogThatNobodyReadsHoldsUpNoReply)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (GetParam()) {
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    }
    // A small pipe fills after a hundred lines or so.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ChildOptions options = server_options({});
    options.stderrFd = ends[1];
    start_server("tcp://127.0.0.1:*", {}, options);
    close(ends[1]);
    constexpr int kRequests = 6000;  // more lines than the server keeps
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(exchange(kList), kEmptyList) << "request " << i + 1 << " got no reply";
    }
    // Read at last, the log says how many of its lines were dropped.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::string note = " log lines were dropped while the log could not be written\n";
    while (log.find(note) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[65536];
            const ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            log.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(ends[0]);
    const std::size_t at = log.find(note);
    ASSERT_NE(at, std::string::npos) << "no line tells of the dropped lines";
    const std::size_t lineStart = log.rfind('\n', at) + 1;
    const std::string counted = log.substr(lineStart, at - lineStart);
    const std::size_t logged = static_cast<std::size_t>(
        std::count(log.begin(), log.begin() + static_cast<long>(lineStart), '\n'));
    // "2026-...Z N": every request is either in the log or counted.
    const long dropped = std::stol(counted.substr(counted.rfind(' ') + 1));
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(logged + static_cast<std::size_t>(dropped), static_cast<std::size_t>(kRequests))
        << counted;
}
