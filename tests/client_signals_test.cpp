// Signals to the built corvane-client: Ctrl-C and its kin end it by the
// signal with what it printed written out and nothing more sent; a stop and
// continue leaves the exchange in flight alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

using SignalTest = ClientTest;

bool ended_by(const Child& child, int sig)
{
    return WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == sig;
}

TEST_F(SignalTest, AStopAndContinueWhileWaitingKeepsTheExchange)
{
    // The reply comes late, after the client has been stopped and continued
    // (Ctrl-Z, fg) in the middle of its receive.
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) {
        std::this_thread::sleep_for(400ms);
        return "late-" + std::to_string(i);
    }));
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(at(peer))));
    child.write_stdin("5\n6\n7\n");
    child.close_stdin();
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    child.signal(SIGSTOP);
    std::this_thread::sleep_for(50ms);
    child.signal(SIGCONT);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{kCurrentRequest, kListRequest}));
    EXPECT_EQ(child.out(), console_output({current().shows("late-0"), list().shows("late-1")}));
}

TEST_F(SignalTest, ASignalWritesOutWhatWasPrintedAndEndsByThatSignal)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Two replies arrive, the third never does.
        Peer peer;
        ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) -> std::optional<std::string> {
            if (i < 2) {
                return "reply-" + std::to_string(i);
            }
            return std::nullopt;
        }));
        Child oneShot;
        ASSERT_TRUE(
            oneShot.start(CORVANE_CLIENT_PATH, client(at(peer, {"list", "current", "report"}))));
        ASSERT_TRUE(peer.wait_for_requests(3, 5s));
        std::this_thread::sleep_for(50ms);
        oneShot.signal(sig);
        ASSERT_TRUE(oneShot.wait(kChildTimeout));
        EXPECT_TRUE(ended_by(oneShot, sig)) << oneShot.status();
        EXPECT_EQ(oneShot.out(), "reply-0\nreply-1\n");

        // The console waiting for its next menu number.
        Peer second;
        ASSERT_TRUE(second.start());
        Child console;
        ASSERT_TRUE(console.start(CORVANE_CLIENT_PATH, client(at(second))));
        console.write_stdin("6\n");
        ASSERT_TRUE(second.wait_for_requests(1, 5s));
        std::this_thread::sleep_for(100ms);
        console.signal(sig);
        ASSERT_TRUE(console.wait(kChildTimeout));
        EXPECT_TRUE(ended_by(console, sig)) << console.status();
        EXPECT_EQ(console.out(), console_output({list()}));
    }
}

// Everything a descriptor gives until its end, or until the time is up.
std::string read_until_end(int fd, std::chrono::milliseconds timeout)
{
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 50) != 1) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

TEST_F(SignalTest, ASignalWhileOutputWaitsForAReaderKeepsItWholeAndSendsNothingMore)
{
    // Standard output is a pipe that nobody reads until after the signal, so
    // the client is held in a write when it comes. Then the output is read:
    // it must be whole, and nothing may have been sent after the signal.
    const std::string big(100000, 'r');  // more than a pipe holds
    constexpr std::size_t kLists = 400;
    std::string manyLists;
    for (std::size_t i = 0; i < kLists; ++i) {
        manyLists += "6\n";
    }
    for (const bool console : {false, true}) {
        SCOPED_TRACE(console ? "console" : "one-shot");
        Peer peer;
        ASSERT_TRUE(
            peer.start([&](std::size_t i, const std::string&) -> std::optional<std::string> {
                return console ? "reply-" + std::to_string(i) : big;
            }));
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ChildOptions options =
            client(console ? at(peer) : at(peer, {"list", "delete", "user2", "list"}));
        options.stdoutFd = out[1];
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        close(out[1]);
        child.write_stdin(console ? manyLists + "7\n" : "");
        child.close_stdin();
        ASSERT_TRUE(peer.wait_for_requests(1, 5s));
        std::this_thread::sleep_for(300ms);
        child.signal(SIGTERM);
        const std::string written = read_until_end(out[0], 10s);
        close(out[0]);
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_TRUE(ended_by(child, SIGTERM))
            << "status " << child.status() << ", stderr: " << child.err();
        const std::vector<std::string> requests = peer.requests();
        if (!console) {
            EXPECT_TRUE(written == big + "\n")
                << written.size() << " bytes written of " << big.size() + 1;
            EXPECT_EQ(requests.size(), 1U);
            continue;
        }
        // The whole session but the menu after its last reply.
        std::string expected = console_output(std::vector<Exchange>(kLists, list()));
        expected.resize(expected.size() - kMenuText.size());
        ASSERT_LT(written.size(), expected.size()) << "the client was never held up";
        EXPECT_TRUE(written == expected.substr(0, written.size()))
            << "the output has a hole or a change near byte "
            << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                   written.begin();
        // Every "Sending" line printed stands for a request sent, and no
        // other request was; the line comes before its send, so the last
        // one may stand for a request that the signal stopped.
        std::size_t sendingLines = 0;
        for (std::size_t at = written.find("Sending"); at != std::string::npos;
             at = written.find("Sending", at + 1)) {
            ++sendingLines;
        }
        const bool lastStopped =
            sendingLines == requests.size() + 1 &&
            written.size() >= sending_line("LIST_USERS").size() &&
            written.compare(written.size() - sending_line("LIST_USERS").size(), std::string::npos,
                            sending_line("LIST_USERS")) == 0;
        EXPECT_TRUE(sendingLines == requests.size() || lastStopped)
            << sendingLines << " Sending lines, " << requests.size() << " requests";
    }
}

TEST_F(SignalTest, ASignalWhileTheLastReplyIsWrittenEndsTheClientByIt)
{
    // Standard output is read only after the signal, so the client is held
    // writing the reply to its last request when it comes.
    const std::string big(20 << 20, 'r');
    Peer peer;
    ASSERT_TRUE(peer.start([&](std::size_t, const std::string&) { return big; }));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildOptions options = client(at(peer, {"list"}));
    options.stdoutFd = out[1];
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    close(out[1]);
    child.close_stdin();
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(1s);
    child.signal(SIGTERM);
    std::this_thread::sleep_for(1s);
    const std::string written = read_until_end(out[0], 20s);
    close(out[0]);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_TRUE(ended_by(child, SIGTERM)) << "status " << child.status() << ", " << child.err();
    EXPECT_TRUE(written == big + "\n") << written.size() << " bytes written";
}

TEST_F(SignalTest, ASignalAtAnyMomentEndsTheClientAndStopsTheRequests)
{
    // Signals at moments spread over a long run of one-shot requests: each
    // run ends by the signal, its output holds whole replies in order, and
    // at most the request in flight is unanswered in it.
    std::vector<std::string> lists(2000, "list");
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Peer peer;
        ASSERT_TRUE(peer.start());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(at(peer, lists))));
        ASSERT_TRUE(peer.wait_for_requests(1, 5s));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * run));
        child.signal(run % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_TRUE(WIFSIGNALED(child.status())) << "status " << child.status();
        // A request sent just before the end may still be on its way to the
        // peer: count once the count has stayed the same for 100 ms.
        std::size_t requests = peer.requests().size();
        for (int settled = 0; settled < 5;) {
            std::this_thread::sleep_for(20ms);
            const std::size_t now = peer.requests().size();
            settled = now == requests ? settled + 1 : 0;
            requests = now;
        }
        ASSERT_LT(requests, lists.size());
        std::string expected;
        for (std::size_t i = 0; i < requests; ++i) {
            expected += "reply-" + std::to_string(i) + "\n";
        }
        const std::string out = child.out();
        EXPECT_TRUE(out == expected ||
                    out + "reply-" + std::to_string(requests - 1) + "\n" == expected)
            << requests << " requests, and the output ends: "
            << out.substr(out.size() > 40 ? out.size() - 40 : 0);
    }
}

}  // namespace
