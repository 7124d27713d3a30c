// Where the built corvane-client sends its requests and how long it waits for
// a reply: --server and CORVANE_SERVER, servers elsewhere and hosts that do
// not resolve, --timeout and CORVANE_TIMEOUT.
#include <netdb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

using ServerAddressTest = ClientTest;
using TimeLimitTest = ClientTest;

std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether this machine resolves localhost: a root without /etc/hosts, as
// package builders use, does not.
bool localhost_resolves()
{
    addrinfo* found = nullptr;
    const bool resolves = getaddrinfo("localhost", nullptr, nullptr, &found) == 0;
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    return resolves;
}

TEST_F(ServerAddressTest, TheServerComesFromTheOptionElseTheVariable)
{
    Peer tcp;
    ASSERT_TRUE(tcp.start([](std::size_t, const std::string&) { return std::string("over tcp"); }));
    const std::string socketPath = testing::TempDir() + "corvane-test-" + std::to_string(getpid());
    Peer ipc;
    ASSERT_TRUE(ipc.start([](std::size_t, const std::string&) { return std::string("over ipc"); },
                          "ipc://" + socketPath));
    const std::string tcpPort = tcp.endpoint().substr(tcp.endpoint().rfind(':') + 1);
    const std::string elsewhere = "CORVANE_SERVER=tcp://127.0.0.1:1";  // nobody there

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char* out;
        bool byName = false;  // needs localhost to resolve
    } cases[] = {
        {"option, tcp", {"--server", tcp.endpoint(), "list"}, {}, "over tcp\n"},
        {"option with =, localhost",
         {"--server=tcp://localhost:" + tcpPort, "list"},
         {},
         "over tcp\n",
         true},
        {"option beats the variable", {"-s", tcp.endpoint(), "list"}, {elsewhere}, "over tcp\n"},
        {"a name in capitals",
         {"--server", "tcp://LOCALHOST:" + tcpPort, "list"},
         {},
         "over tcp\n",
         true},
        {"variable, ipc", {"list"}, {"CORVANE_SERVER=ipc://" + socketPath}, "over ipc\n"},
        {"option, ipc", {"--server", "ipc://" + socketPath, "list"}, {elsewhere}, "over ipc\n"},
    };
    const bool names = localhost_resolves();
    if (!names) {
        std::printf("localhost does not resolve here (no /etc/hosts): its cases are left out\n");
    }
    for (const auto& c : cases) {
        if (c.byName && !names) {
            continue;
        }
        SCOPED_TRACE(c.name);
        Child child;
        run(child, client(c.args, c.environment));
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), "") << "no warning for a local server";
    }
    EXPECT_EQ(tcp.requests().size(), names ? 4U : 2U);
    EXPECT_EQ(ipc.requests(), (std::vector<std::string>{kListRequest, kListRequest}));
    ipc.stop();
    unlink(socketPath.c_str());
}

TEST_F(ServerAddressTest, TheConsoleReadsTheSameWhateverTheServer)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    Child child;
    run(child,
        client({},
               {std::string("CORVANE_PASSWORD=") + kPassword, "CORVANE_SERVER=" + peer.endpoint()}),
        "3 2\n6\n7\n");
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.out(), console_output({login(2), list()}));
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{login_request(2), kListRequest}));
}

TEST_F(ServerAddressTest, AServerElsewhereIsWarnedAboutBeforeAnythingIsSent)
{
    // The warning comes before the password is looked for, so a run that has
    // none ends there, before it connects: the test reaches no other host.
    for (const char* server : {"tcp://192.0.2.1:5559", "tcp://[2001:db8::1]:5559"}) {
        SCOPED_TRACE(server);
        Child child;
        run(child, client({"--server", server, "add", "2"}, {}));
        EXPECT_EQ(exit_code(child), 2);
        const std::string err = child.err();
        const std::size_t warning = err.find("warning: " + std::string(server));
        ASSERT_NE(warning, std::string::npos) << err;
        EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
        EXPECT_LT(warning, err.find("CORVANE_PASSWORD")) << err;
        EXPECT_EQ(lines(err), 2U) << err;
        EXPECT_EQ(child.out(), "");
    }
}

TEST_F(ServerAddressTest, AHostThatDoesNotResolveIsNamedAtOnce)
{
    // The reserved .invalid domain never resolves. The messaging library
    // would look it up in the background, again and again, without a word.
    Child child;
    run(child, client({"--server", "tcp://no-such-host.invalid:5559", "list"}));
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_EQ(child.err().rfind("corvane-client: cannot resolve the server's host "
                                "'no-such-host.invalid': ",
                                0),
              0U)
        << child.err();
    EXPECT_EQ(lines(child.err()), 1U) << child.err();
    EXPECT_EQ(child.out(), "");
}

// Where the last line of text begins (the text ends with a line feed).
std::size_t last_line_at(const std::string& text)
{
    const std::size_t feed =
        text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    return feed == std::string::npos ? 0 : feed + 1;
}

TEST_F(TimeLimitTest, ATimeLimitEndsTheWaitWithStatus3)
{
    // The reason in the line for an absent server is what the client saw
    // before the limit: "connection refused" once it has seen an attempt
    // refused and looked why, "no answer" while it has seen nothing. A
    // client held up between the start of its limit and that look, as on a
    // busy machine, says the latter. So the rows for an absent server run
    // with -v, whose lines tell what it saw. The console's limit counts from
    // its request: its input comes once the refusal was told, and the line
    // names it however slow the machine.
    const std::string kRefusalSeen = " ms: no connection (connection refused); trying again in ";
    const struct {
        const char* name;
        bool server;  // false: nobody listens at all
        std::vector<std::string> args;
        std::string input;
        std::string out;  // what was printed before the wait
        // The line's words after the endpoint: a request that went may or
        // may not have been carried out; one held back for want of a
        // connection was not sent. {reason}: the refusal where the client
        // told of one before, "no answer" where not.
        const char* says;
        bool verbose;            // -v is among args: the line is the last of stderr
        bool inputAfterRefusal;  // the input is written once the refusal was told
    } cases[] = {
        {"silent server, one-shot",
         true,
         {"--timeout", "0.5", "current", "list"},
         "",
         "reply-0\n",
         "no reply from {} within 0.5 s; the request may or may not have been carried out",
         false,
         false},
        {"silent server, console",
         true,
         {"--timeout", "0.5"},
         "5\n6\n7\n",
         console_output({current(), list().unanswered()}),
         "no reply from {} within 0.5 s; the request may or may not have been carried out",
         false,
         false},
        {"absent server, one-shot",
         false,
         {"-v", "-t", ".5", "list"},
         "",
         "",
         "no connection to {} within 0.5 s ({reason}); the request was not sent",
         true,
         false},
        // The "Sending" line comes before the wait for a connection.
        {"absent server, console",
         false,
         {"-v", "--timeout=0.5"},
         "6\n7\n",
         console_output({list().unanswered()}),
         "no connection to {} within 0.5 s (connection refused); the request was not sent",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer answers the first request only.
        Peer peer;
        ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) -> std::optional<std::string> {
            if (i == 0) {
                return "reply-0";
            }
            return std::nullopt;
        }));
        // Without a server, a port that refuses connections, which no
        // peer of another test can take meanwhile.
        const RefusingPort refusing;
        ASSERT_TRUE(refusing.held());
        const std::string endpoint = c.server ? peer.endpoint() : refusing.endpoint();
        std::vector<std::string> args = {"--server", endpoint};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto started = std::chrono::steady_clock::now();
        Child child;
        if (c.inputAfterRefusal) {
            ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(args)));
            const auto deadline = started + 10s;
            while (child.err().find(kRefusalSeen) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && child.running()) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_NE(child.err().find(kRefusalSeen), std::string::npos)
                << "the client told of no refused connection: " << child.err();
            started = std::chrono::steady_clock::now();
            child.write_stdin(c.input);
            child.close_stdin();
            ASSERT_TRUE(child.wait(kChildTimeout)) << child.err();
        } else {
            run(child, client(args), c.input);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(exit_code(child), 3) << child.err();
        EXPECT_EQ(child.out(), c.out);
        // With -v, the lines before the last tell what the client saw.
        const std::string err = child.err();
        const std::size_t lastAt = c.verbose ? last_line_at(err) : 0;
        const std::string before = err.substr(0, lastAt);
        std::string says = c.says;
        says.replace(says.find("{}"), 2, endpoint);
        if (const std::size_t reason = says.find("{reason}"); reason != std::string::npos) {
            says.replace(reason, 8,
                         before.find(kRefusalSeen) != std::string::npos ? "connection refused"
                                                                        : "no answer");
        }
        EXPECT_EQ(err.substr(lastAt), "corvane-client: " + says + "\n") << err;
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s) << "the client did not end promptly";
        if (c.server) {
            EXPECT_EQ(peer.requests().size(), 2U) << "nothing more is sent after the limit";
        }
    }
}

TEST_F(TimeLimitTest, EachReplyGetsTheWholeTimeLimit)
{
    // Three replies, each 400 ms late: 1.2 s in all, more than the limit,
    // but each within it.
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) {
        std::this_thread::sleep_for(400ms);
        return "late-" + std::to_string(i);
    }));
    Child oneShot;
    run(oneShot, client({"--server", peer.endpoint(), "--timeout", "1", "list", "list", "list"}));
    EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
    EXPECT_EQ(oneShot.out(), "late-0\nlate-1\nlate-2\n");
    Child console;
    run(console,
        client({},
               {"CORVANE_PASSWORD=pw", "CORVANE_SERVER=" + peer.endpoint(), "CORVANE_TIMEOUT=1"}),
        "6\n7\n");
    EXPECT_EQ(exit_code(console), 0) << console.err();
    EXPECT_EQ(console.out(), console_output({list().shows("late-3")}));
}

}  // namespace
