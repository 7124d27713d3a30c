// The built corvane-dev-server's endpoints and process: loopback spellings,
// ipc:// paths and nobody else's files, signals, standard descriptors.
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

#include "dev_server_fixture.h"
#include "test_support.h"

using namespace dev_server_test;

namespace {

// Starts a server of its own on endpoint, asks it for the list once, stops
// it with sig and returns the reply ("<none>" without one) and its status.
std::pair<std::string, int> list_once(const std::string& endpoint, int sig = SIGTERM)
{
    Child server;
    if (!server.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint}))) {
        return {"<not started>", -1};
    }
    const std::optional<std::string> bound = bound_endpoint(server);
    if (!bound) {
        return {"<not bound> " + server.err(), -1};
    }
    void* context = zmq_ctx_new();
    const std::string reply = list_on(context, *bound, kReplyTimeoutMs);
    zmq_ctx_term(context);
    server.signal(sig);
    if (!server.wait(kTimeout)) {
        return {reply, -1};
    }
    // A status other than 0 comes with what the server said.
    return {exit_code(server) == 0 ? reply : reply + " " + server.err(), exit_code(server)};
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
    return testing::TempDir() + "corvane-dev-" + std::to_string(getpid()) + "-" + name;
}

// A Unix socket of the test's own, bound at path; -1 when it cannot be made.
int bind_unix(const std::string& path, int type)
{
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
    EXPECT_TRUE(nothing_at(path)) << "the socket file stayed behind";
    EXPECT_TRUE(nothing_at(path + ".lock")) << "the lock file stayed behind";
}

// Every path that fits a socket address is bound, however long its
// directory's name: the server binds through a descriptor of the directory.
TEST_F(DevServerTest, AnIpcPathInADirectoryWithALongNameIsBound)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // 107 bytes in all, the most that a socket address holds.
    std::string deep = dir.path() + "/";
    deep += std::string(107 - deep.size() - 2, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
    const std::string path = deep + "/s";
    ASSERT_EQ(path.size(), 107U);
    start_server("ipc://" + path);
    EXPECT_EQ(endpoint_, "ipc://" + path);
    EXPECT_EQ(exchange(kList), kEmptyList);
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0) << server_.err();
    EXPECT_TRUE(nothing_at(path)) << "the socket file stayed behind";
    EXPECT_TRUE(nothing_at(path + ".lock")) << "the lock file stayed behind";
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
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_TRUE(nothing_at(stale)) << "the socket file stayed behind";
    EXPECT_TRUE(nothing_at(stale + ".lock")) << "the lock file stayed behind";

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

std::string content_of(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Removes what a test put at an ipc path, and the lock beside it, however
// the test ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
};

TEST_F(DevServerTest, AFileMadeAtTheIpcPathWhileTheServerStartsIsLeftAlone)
{
    const std::string path = socket_path("racing");
    const RemovedAtEnd cleanup{path};
    Child server;
    ASSERT_TRUE(
        server.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "ipc://" + path})));
    // The lock comes first, then the password hash's trial run, then the bind.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (nothing_at(path + ".lock") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
    }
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
    start_server("ipc://" + path, {"--max-memory", "32"});
    ASSERT_EQ(exchange(kList), kEmptyList);
    const int flood = zmtp_connect_unix(path);
    ASSERT_GE(flood, 0);
    // A request answered first: the flood then comes from a client's
    // connection, which the guard's reset spares, so that memory goes on
    // growing until every connection is dropped.
    const std::string request =
        std::string("\x01\x00\x00", 3) + static_cast<char>(kList.size()) + kList;
    std::string reply;
    ASSERT_TRUE(test_support::write_all(flood, request));
    ASSERT_TRUE(test_support::read_exactly(flood, reply, 4 + kEmptyList.size(), 5s));
    EXPECT_EQ(reply.substr(4), kEmptyList);
    // Another program puts its file at the path; then a flood makes the
    // server drop every connection and bind again.
    const std::string theirs = path + ".theirs";
    std::ofstream(theirs) << "theirs\n";
    ASSERT_EQ(rename(theirs.c_str(), path.c_str()), 0);
    constexpr std::uint64_t kPart = std::uint64_t{512} << 10;
    std::string header = frame_header(kPart);
    header[2] = '\x03';  // more, long
    const std::string part = header.substr(2) + std::string(kPart, 'x');
    if (test_support::write_all(flood, header.substr(0, 2))) {
        for (int i = 0; i < 400 && test_support::write_all(flood, part); ++i) {
        }
    }
    close(flood);
    ASSERT_TRUE(server_.wait(kTimeout)) << "the server kept going without its path";
    EXPECT_EQ(exit_code(server_), 1);
    EXPECT_NE(server_.err().find("cannot bind ipc://" + path +
                                 " again: another file was put there meanwhile; it is left alone"),
              std::string::npos)
        << server_.err();
    EXPECT_EQ(content_of(path), "theirs") << "the drop removed the file at the path";
    unlink(path.c_str());
}

// Only a socket that refuses a stream connection is left over; every other
// socket at the path belongs to someone, is refused and stays.
TEST(DevServerIpc, ASocketInUseOrOfAnotherKindIsNeitherTakenNorRemoved)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const std::string path = socket_path("other");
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
        if (c.type != SOCK_DGRAM) {
            ASSERT_EQ(listen(owner, 0), 0);
        }
        if (c.fillBacklog) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            for (int i = 0; i < 16; ++i) {
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
        EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was replaced";
        EXPECT_TRUE(nothing_at(path + ".lock"));
        for (int fd : waiting) {
            close(fd);
        }
        close(owner);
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
        for (Child& server : servers) {
            ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH,
                                     server_options({"--endpoint", "ipc://" + path})));
        }
        Child* winner = nullptr;
        int refused = 0;
        for (Child& server : servers) {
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
        EXPECT_EQ(refused, 2);
        winner->signal(SIGTERM);
        ASSERT_TRUE(winner->wait(kTimeout));
        EXPECT_EQ(exit_code(*winner), 0);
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
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int other = bind_unix(path, SOCK_STREAM);
    ASSERT_GE(other, 0);
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    EXPECT_FALSE(nothing_at(path)) << "the server removed a socket that was not its own";
    EXPECT_TRUE(nothing_at(path + ".lock"));
    close(other);
    unlink(path.c_str());
}

TEST(DevServerSignals, EachStopSignalEndsWithStatus0AndRemovesTheSocketFile)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const std::string path = socket_path("signal");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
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
    noOutput.closeStdout = true;
    Child refused;
    ASSERT_TRUE(refused.start(CORVANE_DEV_SERVER_PATH, noOutput));
    ASSERT_TRUE(refused.wait(kTimeout));
    EXPECT_EQ(exit_code(refused), 1);
    EXPECT_EQ(refused.err(), "corvane-dev-server: standard output is closed; not starting\n");
    // Open for reading only, it is as closed (1</dev/null).
    ChildOptions readOnly = server_options({"--endpoint", "tcp://127.0.0.1:*"});
    readOnly.stdoutFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly.stdoutFd, 0);
    Child refusedReadOnly;
    ASSERT_TRUE(refusedReadOnly.start(CORVANE_DEV_SERVER_PATH, readOnly));
    close(readOnly.stdoutFd);
    ASSERT_TRUE(refusedReadOnly.wait(kTimeout));
    EXPECT_EQ(exit_code(refusedReadOnly), 1);
    EXPECT_EQ(refusedReadOnly.err(),
              "corvane-dev-server: standard output is open for reading only; not starting\n");
    // Without standard error (and input) the log goes to /dev/null, not into
    // a descriptor of libzmq's, and the server serves.
    ChildOptions noLog;
    noLog.closeStderr = true;
    noLog.closeStdin = true;
    start_server("tcp://127.0.0.1:*", {}, noLog);
    EXPECT_EQ(exchange(kList), kEmptyList);
    for (const int fd : {0, 2}) {
        std::array<char, 64> target{};
        const std::string link =
            "/proc/" + std::to_string(server_.pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target.data(), target.size() - 1), 0);
        EXPECT_STREQ(target.data(), "/dev/null") << "descriptor " << fd;
    }
}

TEST_F(DevServerTest, ALogThatCannotBeWrittenDoesNotStopTheServer)
{
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    ChildOptions options;
    options.stderrFd = log[1];
    start_server("tcp://127.0.0.1:*", {}, options);
    close(log[1]);
    ASSERT_EQ(exchange(kList), kEmptyList);
    ASSERT_EQ(exchange(kList), kEmptyList);
    std::string lines;
    char byte = 0;
    while (std::count(lines.begin(), lines.end(), '\n') < 2 && read(log[0], &byte, 1) == 1) {
        lines += byte;
    }
    EXPECT_NE(lines.find(" listAllUsers - ok\n"), std::string::npos) << lines;
    close(log[0]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(kList), kEmptyList) << "request " << i << " after the log went away";
    }
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
}

}  // namespace

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs the rest of the command line with an empty /proc, in a user and mount
// namespace of its own: nothing outside it is unmounted.
std::vector<std::string> without_proc(std::vector<std::string> command)
{
    std::vector<std::string> args = {"-Urm", "--", "/bin/sh", "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Why a namespace without /proc cannot be made here; empty when it can.
std::string why_no_namespace()
{
    if (access(kUnshare, X_OK) != 0) {
        return std::string(kUnshare) + " is not there";
    }
    Child probe;
    if (!probe.start(kUnshare, server_options(without_proc({"/bin/true"}))) ||
        !probe.wait(kTimeout) || exit_code(probe) != 0) {
        return "unshare -Urm cannot make a mount namespace for this user: " + probe.err();
    }
    return "";
}

}  // namespace

// Without /proc the server starts on every kind of endpoint, says once why
// its guard cannot read the resident size, and drops a flood all the same.
TEST_F(DevServerTest, WithoutProcItStartsAndItsGuardCountsTheMemoryInUse)
{
    if (const std::string why = why_no_namespace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        // The sanitizer reads its options from /proc/self/environ and its
        // leak check the threads from /proc: without /proc it fails the
        // server's every exit, whatever the server did.
        GTEST_SKIP() << "a sanitizer build cannot run without /proc";
    }
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string endpoints[] = {"tcp://127.0.0.1:*", "ipc://" + dir / "s"};
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        Child server;
        ASSERT_TRUE(server.start(
            kUnshare, server_options(without_proc({CORVANE_DEV_SERVER_PATH, "--endpoint", endpoint,
                                                   "--max-memory", "32"}))));
        const std::optional<std::string> bound = bound_endpoint(server);
        ASSERT_TRUE(bound) << "the server did not start: " << server.err();
        void* context = zmq_ctx_new();
        EXPECT_EQ(list_on(context, *bound, kReplyTimeoutMs), kEmptyList);
        const bool flooded = endpoint.rfind("tcp://", 0) == 0;
        if (flooded) {
            // 64 MiB of parts marked "more" that never end.
            const int port = std::stoi(bound->substr(bound->rfind(':') + 1));
            std::string header = frame_header(std::uint64_t{512} << 10);
            header[2] = '\x03';  // more, long
            const std::string part = header.substr(2) + std::string(std::size_t{512} << 10, 'x');
            const int peer = zmtp_connect(port);
            ASSERT_GE(peer, 0);
            bool sent = test_support::write_all(peer, header.substr(0, 2));
            for (int i = 0; sent && i < 128; ++i) {
                sent = test_support::write_all(peer, part);
            }
            EXPECT_FALSE(sent) << "64 MiB went in against a limit of 32 MiB";
            close(peer);
            std::string answer = "<none>";
            for (int attempt = 0; attempt < 10 && answer == "<none>"; ++attempt) {
                answer = list_on(context, *bound, 1000);
            }
            EXPECT_EQ(answer, kEmptyList) << "a client after the drop";
        }
        zmq_ctx_term(context);
        server.signal(SIGTERM);
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 0) << server.err();
        const std::string said =
            "cannot read /proc/self/statm: " + std::string(std::strerror(ENOENT)) +
            "; the memory guard counts what the allocator has handed out instead";
        const std::string err = server.err();
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
        if (flooded) {
            EXPECT_NE(err.find("is over the limit of 32 MiB: dropping every connection"),
                      std::string::npos)
                << err;
        }
    }
}
