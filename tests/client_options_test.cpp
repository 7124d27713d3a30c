// The built corvane-client outside its plain console path: one-shot commands,
// another server address, a reply time limit, terminals, signals and closed
// standard descriptors. Most cases give the client a peer on a port of the
// test's own (--server); only DefaultServerTest takes the fixed port.
#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child_process.h"
#include "test_peer.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;
using test_support::exit_code;
using test_support::Peer;

namespace {

// The same text stands in the default environment of client(), and the expected add and login
// requests are built from this constant, so the two must change together.
constexpr const char* kPassword = "Secret-42";
// The longest one wait for a client may take. It is well below the watchdog's 50 s, so a single
// hung client is reported by the failed wait, with what it printed, before the watchdog runs out.
constexpr auto kChildTimeout = 15s;
// This covers a whole test, not one client: a test that loops over several clients has to finish
// all of them within it.
constexpr unsigned kWatchdogSeconds = 50;
// The star lets ZeroMQ bind whatever port is free, so tests do not collide over a number. The real
// address is known only once the peer has started, and comes from endpoint().
constexpr const char* kAnyPort = "tcp://127.0.0.1:*";

const std::string& kConnecting = test_support::kConnectingText;
const std::string& kMenu = test_support::kMenuText;
using test_support::reply_line;
using test_support::sending_line;
using test_support::user_prompt;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. A check
// for 1 therefore also demands that the message ends its line.
std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An exact, case-sensitive search for a run of bytes. An empty part is found in any text, so an
// expected part must not be left empty.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// These are taken out of the inherited environment before a case adds its own, so settings in the
// shell that runs the tests cannot change a result.
const std::vector<std::string> kClientVariables = {"CORVANE_PASSWORD", "CORVANE_SERVER",
                                                   "CORVANE_TIMEOUT"};

// Shared ground for the cases: client() describes how to start the client, at() builds a command
// line for a given peer, and run() starts the client, feeds it and waits for its end. The usual
// order is to start the peer, build the options from its endpoint, run, and then compare exit
// status, output and the requests the peer saw.
class ClientOptionsTest : public ::testing::Test {
protected:
    // Armed before the body of each test and disarmed with 0 in TearDown(), so time left over from
    // one test does not run on into the next.
    void SetUp() override { test_support::arm_watchdog(kWatchdogSeconds); }
    void TearDown() override { test_support::arm_watchdog(0); }

    // No controlling terminal, so a password prompt fails at once instead of
    // waiting; extra holds "NAME=value" entries and args the command line.
    static ChildOptions client(std::vector<std::string> args,
                               std::vector<std::string> extra = {"CORVANE_PASSWORD=Secret-42"})
    {
        ChildOptions options;
        // The order matters: the three variables are removed first and extra is appended after, so
        // the client sees exactly those of them that the case names.
        options.environment = test_support::environment_without(kClientVariables);
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.args = std::move(args);
        options.newSession = true;
        return options;
    }

    // Options have to stand before the commands, since the client takes a later --server for an
    // unknown command; hence the address goes first. The peer must already be started, because the
    // port in its endpoint is chosen then.
    static std::vector<std::string> at(const Peer& peer, std::vector<std::string> commands)
    {
        std::vector<std::string> args = {"--server", peer.endpoint()};
        args.insert(args.end(), commands.begin(), commands.end());
        return args;
    }

    // Gives the client its whole input, closes the pipe so that it meets the end of input, and
    // waits for it to end. A failed ASSERT here leaves run() alone, not the test that called it,
    // so the caller still goes on to its own checks.
    void run(Child& child, const ChildOptions& options, const std::string& input = "",
             std::chrono::milliseconds timeout = kChildTimeout)
    {
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        child.write_stdin(input);
        child.close_stdin();
        ASSERT_TRUE(child.wait(timeout)) << "the client did not end; it printed:\n"
                                         << child.out() << "\nand on stderr:\n"
                                         << child.err();
    }
};

using OneShotTest = ClientOptionsTest;
// Cases whose client goes to the default address, where its peer listens:
// these take the fixed port.
using DefaultServerTest = ClientOptionsTest;

// Each case gets a new peer, so reply numbers start from 0 again and the expected output follows
// from the number of requests alone. Comparing the whole output also shows that no menu or
// "Sending" line slips into one-shot mode.
TEST_F(OneShotTest, SendsEachCommandAndPrintsOnlyTheReplies)
{
    using namespace test_support;
    // A user may be written "user2" or just "2", and both forms must lead to the same request. The
    // last case mixes words with and without a user, which shows that the client splits one
    // command line into six requests in the right order.
    const struct {
        std::vector<std::string> commands;
        std::vector<std::string> requests;
    } cases[] = {
        {{"report"}, {kReportRequest}},
        {{"add", "user2"}, {add_request(2, kPassword)}},
        {{"add", "1"}, {add_request(1, kPassword)}},
        {{"delete", "user3"}, {delete_request(3)}},
        {{"delete", "4"}, {delete_request(4)}},
        {{"login", "user4"}, {login_request(4, kPassword)}},
        {{"logout"}, {kLogoutRequest}},
        {{"current"}, {kCurrentRequest}},
        {{"list"}, {kListRequest}},
        {{"add", "3", "login", "user3", "current", "list", "logout", "delete", "3"},
         {add_request(3, kPassword), login_request(3, kPassword), kCurrentRequest, kListRequest,
          kLogoutRequest, delete_request(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands[0] + " ... (" + std::to_string(c.commands.size()) + " words)");
        Peer peer;
        ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
        Child child;
        run(child, client(at(peer, c.commands)));
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_EQ(peer.requests(), c.requests);
        std::string expected;
        // Two requests, for example, give "reply-0\nreply-1\n": one line for each reply, in the
        // order sent.
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            expected += "reply-" + std::to_string(i) + "\n";
        }
        EXPECT_EQ(child.out(), expected);
    }
}

TEST_F(OneShotTest, RepliesGoOutWholeAndUnchangedOnAPipe)
{
    // Longer than the console's buffer, empty, with a zero byte, with
    // control bytes and a C1 control: a pipe gets exactly the bytes sent.
    const std::vector<std::string> replies = {
        std::string(700, 'x') + "end",
        "",
        std::string("a\0b", 3),
        "\x1b]0;title\x07 \x1b[2J \xc2\x9b tab\tend",
    };
    Peer peer;
    // The reply is picked by the number of the request, so the four list commands below must match
    // the four entries above; at() throws for a fifth.
    ASSERT_TRUE(
        peer.start([&](std::size_t i, const std::string&) { return replies.at(i); }, kAnyPort));
    Child child;
    run(child, client(at(peer, {"list", "list", "list", "list"})));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    std::string expected;
    for (const std::string& reply : replies) {
        expected += reply + "\n";
    }
    // std::string compares by length, so the zero byte inside the third reply counts as data and
    // does not end the comparison. The empty reply still has its newline and shows up as an empty
    // line.
    EXPECT_EQ(child.out(), expected);
    EXPECT_EQ(child.err(), "");
}

// One peer serves all the runs here, so its count of requests at the end tells whether a refused
// run sent anything.
TEST_F(OneShotTest, ThePasswordIsNeededOnlyForAddAndLogin)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    // No password and no terminal: fine for requests without one...
    Child plain;
    // The {} replaces the default extra list, which takes the password out of the environment.
    run(plain, client(at(peer, {"list", "delete", "user2", "report"}), {}));
    EXPECT_EQ(exit_code(plain), 0) << plain.err();
    EXPECT_EQ(plain.out(), "reply-0\nreply-1\nreply-2\n");
    // ...and the end, before anything is sent, for one that carries it.
    for (const char* command : {"add", "login"}) {
        Child child;
        // A harmless list stands before the command that needs the password. It must not go out
        // either: the client has to look for the password before the first request, not when it
        // reaches the second command.
        run(child, client(at(peer, {"list", command, "2"}), {}));
        EXPECT_EQ(exit_code(child), 2) << command;
        EXPECT_TRUE(contains(child.err(), "CORVANE_PASSWORD")) << child.err();
        EXPECT_EQ(child.out(), "");
    }
    // A request sent by mistake could still be on its way when the client has ended. The pause
    // gives it time to arrive and be counted.
    std::this_thread::sleep_for(100ms);
    // The three requests of the first run; the two refused runs add none.
    EXPECT_EQ(peer.requests().size(), 3U);
}

// Many of these cases name no usable server, so a command accepted by mistake would go to the
// default address. The peer listens right there, so that such a request would be seen.
TEST_F(DefaultServerTest, UsageErrorsNameTheWordAtFaultAndSendNothing)
{
    // Each case needs at least one word in args, because the trace below reads args[0]. Among the
    // addresses, a number with a leading zero is refused because it can be read as octal: 010 is
    // then 8, which is why the message speaks of an address ending in 8. Among the time limits,
    // "0.000" is refused just like "0", so zero is judged by value and not by spelling.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char* named;  // what the one stderr line must hold
    } cases[] = {
        {{"bogus"}, {}, "unknown command 'bogus'"},
        {{"list", "secret"}, {}, "unknown command 'secret'"},
        {{"add"}, {}, "'add' needs a user"},
        {{"login", "user5"}, {}, "unknown user 'user5'"},
        {{"delete", "0"}, {}, "unknown user '0'"},
        {{"add", "user"}, {}, "unknown user 'user'"},
        {{"--bogus"}, {}, "unknown option '--bogus'"},
        {{"--bogus=1", "list"}, {}, "unknown option '--bogus'"},
        {{"-x", "list"}, {}, "unknown option '-x'"},
        {{"--help=yes"}, {}, "option '--help' takes no value"},
        {{"--server"}, {}, "option '--server' needs a value"},
        {{"list", "--server", "tcp://127.0.0.1:5559"}, {}, "unknown command '--server'"},
        {{"--server", "http://127.0.0.1:5559", "list"}, {}, "'http://127.0.0.1:5559'"},
        {{"--server=tcp://127.0.0.1", "list"}, {}, "'tcp://127.0.0.1'"},
        {{"--server", "tcp://127.0.0.1:0", "list"}, {}, "'tcp://127.0.0.1:0'"},
        {{"--server", "tcp://127.0.0.1:65536", "list"}, {}, "'tcp://127.0.0.1:65536'"},
        {{"--server", "tcp://[::1:5559", "list"}, {}, "'tcp://[::1:5559'"},
        {{"--server", "tcp://[nothost]:5559", "list"}, {}, "'tcp://[nothost]:5559'"},
        {{"--server", "tcp://eth0;127.0.0.1:5559", "list"}, {}, "'tcp://eth0;127.0.0.1:5559'"},
        {{"--server", "ipc://", "list"}, {}, "'ipc://'"},
        {{"--server", "tcp://127.0.0.010:5559", "list"}, {}, "reads it as 127.0.0.8 "},
        {{"list"}, {"CORVANE_SERVER=tcp://127.1:5559"}, "CORVANE_SERVER: '127.1' is an ambiguous"},
        {{"list"}, {"CORVANE_SERVER=localhost:5559"}, "CORVANE_SERVER: malformed server address"},
        {{"--timeout", "0", "list"}, {}, "'0'"},
        {{"--timeout", "-1", "list"}, {}, "'-1'"},
        {{"--timeout", "0.000", "list"}, {}, "'0.000'"},
        {{"--timeout", "2s", "list"}, {}, "'2s'"},
        {{"--timeout", "1.", "list"}, {}, "'1.'"},
        {{"-t", "", "list"}, {}, "''"},
        {{"list"}, {"CORVANE_TIMEOUT=soon"}, "CORVANE_TIMEOUT: malformed time limit 'soon'"},
    };
    Peer peer;
    // Without an address the peer takes the fixed port, the one a client without --server goes to.
    ASSERT_TRUE(peer.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // No password in the environment and no terminal: a usage error must
        // come before any attempt to get one.
        Child child;
        run(child, client(c.args, c.environment));
        EXPECT_EQ(exit_code(child), 2);
        EXPECT_EQ(child.out(), "");
        // Exactly one line, which has to hold both the word at fault and the pointer to --help
        // checked below.
        EXPECT_EQ(lines(child.err()), 1U) << child.err();
        EXPECT_TRUE(contains(child.err(), c.named)) << child.err();
        EXPECT_TRUE(contains(child.err(), "--help")) << child.err();
        EXPECT_FALSE(contains(child.err(), "password")) << child.err();
    }
    // Leaves time for a stray request to reach the peer before its list is taken as empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.requests().empty());
}

// The cases depend on their order: the tcp peer numbers its replies across all of them, from
// reply-0 to reply-3. A tcp case added in the middle shifts the numbers of those after it. The ipc
// peer gives a fixed text, which shows that the client reached that peer and not the other.
TEST_F(ClientOptionsTest, TheServerComesFromTheOptionElseTheVariable)
{
    Peer tcp;
    ASSERT_TRUE(tcp.start(Peer::numbered_reply, kAnyPort));
    // The process number keeps test runs at the same time from sharing a socket file. The whole
    // path must stay short, as a Unix socket address holds only about a hundred bytes.
    const std::string socketPath = testing::TempDir() + "corvane-test-" + std::to_string(getpid());
    Peer ipc;
    ASSERT_TRUE(ipc.start([](std::size_t, const std::string&) { return std::string("over ipc"); },
                          "ipc://" + socketPath));
    // Takes what follows the last colon, so an endpoint ending in ":40123" gives "40123".
    // Searching from the end passes over the colon after "tcp".
    const std::string tcpPort = tcp.endpoint().substr(tcp.endpoint().rfind(':') + 1);
    // If the variable won over the option, the client would wait for a reply that never comes and
    // run() would fail on its timeout.
    const std::string elsewhere = "CORVANE_SERVER=tcp://127.0.0.1:1";  // nobody there

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char* out;
    } cases[] = {
        {"option, tcp", {"--server", tcp.endpoint(), "list"}, {}, "reply-0\n"},
        {"option with =, localhost",
         {"--server=tcp://localhost:" + tcpPort, "list"},
         {},
         "reply-1\n"},
        {"option beats the variable", {"-s", tcp.endpoint(), "list"}, {elsewhere}, "reply-2\n"},
        {"a name in capitals", {"--server", "tcp://LOCALHOST:" + tcpPort, "list"}, {}, "reply-3\n"},
        {"variable, ipc", {"list"}, {"CORVANE_SERVER=ipc://" + socketPath}, "over ipc\n"},
        {"option, ipc", {"--server", "ipc://" + socketPath, "list"}, {elsewhere}, "over ipc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options = client(c.args, c.environment);
        Child child;
        run(child, options);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), "") << "no warning for a local server";
    }
    // Two of the cases use ipc, one through the variable and one through the option, so two list
    // requests are due.
    EXPECT_EQ(ipc.requests(),
              (std::vector<std::string>{test_support::kListRequest, test_support::kListRequest}));
    // The peer lets go of the socket before its file is removed. The result of unlink() is not
    // checked, since the file may already be gone by then.
    ipc.stop();
    unlink(socketPath.c_str());
}

TEST_F(ClientOptionsTest, TheConsoleReadsTheSameWhateverTheServer)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    Child child;
    // "3 2" is menu number 3 with the user typed ahead, 6 lists and 7 quits. The prompt for the
    // user is printed even though the answer is already waiting, so it stays in the expected
    // output.
    run(child, client({}, {"CORVANE_PASSWORD=Secret-42", "CORVANE_SERVER=" + peer.endpoint()}),
        "3 2\n6\n7\n");
    EXPECT_EQ(exit_code(child), 0) << child.err();
    // The menu comes once before each of the three choices, so it also follows the last reply,
    // before the 7 is read.
    EXPECT_EQ(child.out(), kConnecting + kMenu + user_prompt("login") + sending_line("LOGIN_USER") +
                               reply_line("reply-0") + kMenu + sending_line("LIST_USERS") +
                               reply_line("reply-1") + kMenu);
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{test_support::login_request(2, kPassword),
                                                         test_support::kListRequest}));
}

TEST_F(ClientOptionsTest, AServerElsewhereIsWarnedAboutBeforeAnythingIsSent)
{
    // The warning comes before the password is looked for, so a run that has
    // none ends there, before it connects: the test reaches no other host.
    for (const char* server : {"tcp://192.0.2.1:5559", "tcp://[2001:db8::1]:5559"}) {
        SCOPED_TRACE(server);
        Child child;
        run(child, client({"--server", server, "add", "2"}, {}));
        EXPECT_EQ(exit_code(child), 2);
        const std::string err = child.err();
        // The position is kept, not just the fact that the text is there, so that the order of the
        // two messages can be compared below.
        const std::size_t warning = err.find("warning: " + std::string(server));
        ASSERT_NE(warning, std::string::npos) << err;
        EXPECT_TRUE(contains(err, "unencrypted")) << err;
        EXPECT_LT(warning, err.find("CORVANE_PASSWORD")) << err;
        // One line is the warning and the other the complaint about the missing password; a third
        // would mean that the client went further than it should.
        EXPECT_EQ(lines(err), 2U) << err;
        EXPECT_EQ(child.out(), "");
    }
}

TEST_F(ClientOptionsTest, AHostThatDoesNotResolveIsNamedAtOnce)
{
    // The reserved .invalid domain never resolves. The messaging library
    // would look it up in the background, again and again, without a word.
    Child child;
    run(child, client({"--server", "tcp://no-such-host.invalid:5559", "list"}));
    // Status 1, not the 2 of a usage error: the address is well formed and the failure shows only
    // when the name is looked up.
    EXPECT_EQ(exit_code(child), 1);
    // rfind() with start 0 can match only at the very beginning, so this tests for a prefix. The
    // reason after the colon comes from the system's resolver and may differ between machines, so
    // it is left out of the comparison.
    EXPECT_EQ(child.err().rfind("corvane-client: cannot resolve the server's host "
                                "'no-such-host.invalid': ",
                                0),
              0U)
        << child.err();
    EXPECT_EQ(lines(child.err()), 1U) << child.err();
    EXPECT_EQ(child.out(), "");
}

// A silent server takes the request and never answers, while an absent one never gets it. The
// client cannot tell the two apart, so both must end with the same message and status, in one-shot
// mode and in the console.
TEST_F(ClientOptionsTest, ATimeLimitEndsTheWaitWithStatus3)
{
    const struct {
        const char* name;
        bool server;  // false: nobody listens at all
        std::vector<std::string> args;
        std::string input;
        std::string out;  // what was printed before the wait
    } cases[] = {
        {"silent server, one-shot", true, {"--timeout", "0.5", "current", "list"}, "", "reply-0\n"},
        {"silent server, console",
         true,
         {"--timeout", "0.5"},
         "5\n6\n7\n",
         kConnecting + kMenu + sending_line("GET_GURRENT_USER") + reply_line("reply-0") + kMenu +
             sending_line("LIST_USERS")},
        {"absent server, one-shot", false, {"-t", ".5", "list"}, "", ""},
        {"absent server, console",
         false,
         {"--timeout=0.5"},
         "6\n7\n",
         kConnecting + kMenu + sending_line("LIST_USERS")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer answers the first request only.
        Peer peer;
        // An empty optional makes the peer take a request without answering it. The first request
        // is answered so that the limit strikes on a later one, after some output is already there
        // to be kept.
        ASSERT_TRUE(peer.start(
            [](std::size_t i, const std::string&) -> std::optional<std::string> {
                if (i == 0) {
                    return "reply-0";
                }
                return std::nullopt;
            },
            kAnyPort));
        // The address is copied before the peer may be stopped, because the absent-server cases
        // still have to aim at it.
        std::string endpoint = peer.endpoint();
        if (!c.server) {
            peer.stop();  // its port is free again and nobody listens
        }
        std::vector<std::string> args = {"--server", endpoint};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The clock starts before the client does, so the time measured includes its start. That
        // cannot break the lower bound of 500 ms, and the upper bound of 3 s leaves ample room for
        // it.
        const auto started = std::chrono::steady_clock::now();
        Child child;
        run(child, client(args), c.input);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(exit_code(child), 3) << child.err();
        // In the console cases the output stops right after the "Sending" line: no reply, no
        // further menu, and the 7 still in the input is not acted on.
        EXPECT_EQ(child.out(), c.out);
        // The limit reads "0.5 s" even where the case gave ".5", so the client prints the value it
        // understood and not the text it was given.
        EXPECT_EQ(child.err(), "corvane-client: no reply from " + endpoint +
                                   " within 0.5 s; the request may or may not have been "
                                   "carried out\n");
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s) << "the client did not end promptly";
        if (c.server) {
            EXPECT_EQ(peer.requests().size(), 2U) << "nothing more is sent after the limit";
        }
    }
}

TEST_F(ClientOptionsTest, EachReplyGetsTheWholeTimeLimit)
{
    // Three replies, each 400 ms late: 1.2 s in all, more than the limit,
    // but each within it.
    Peer peer;
    ASSERT_TRUE(peer.start(
        [](std::size_t i, const std::string&) {
            std::this_thread::sleep_for(400ms);
            return "late-" + std::to_string(i);
        },
        kAnyPort));
    Child oneShot;
    // A limit of 1 s over the whole run would strike during the third wait, which lasts from 0.8 s
    // to 1.2 s. The run succeeds only if the clock starts afresh for each request.
    run(oneShot, client({"--server", peer.endpoint(), "--timeout", "1", "list", "list", "list"}));
    EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
    EXPECT_EQ(oneShot.out(), "late-0\nlate-1\nlate-2\n");
    Child console;
    run(console,
        client({},
               {"CORVANE_PASSWORD=pw", "CORVANE_SERVER=" + peer.endpoint(), "CORVANE_TIMEOUT=1"}),
        "6\n7\n");
    EXPECT_EQ(exit_code(console), 0) << console.err();
    // The same peer goes on counting: the one-shot run used replies 0 to 2, so the console gets
    // late-3.
    EXPECT_EQ(console.out(),
              kConnecting + kMenu + sending_line("LIST_USERS") + reply_line("late-3") + kMenu);
}

TEST_F(ClientOptionsTest, AMultipartReplyShowsItsFirstPartAndStaysInStep)
{
    Peer peer;
    // The extra parts belong to reply 0 only. With the numbered text in front that makes 3 parts,
    // of which 2 are dropped.
    peer.add_parts(0, {"second", "third"});
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    Child oneShot;
    run(oneShot, client(at(peer, {"list", "current"})));
    EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
    // If the dropped parts were left unread, "second" would show up as the answer to the next
    // request. Getting reply-1 there proves that the client took in the whole message.
    EXPECT_EQ(oneShot.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(oneShot.err(),
              "corvane-client: the reply had 3 parts; the 2 after the first were dropped\n");

    // A new peer counts from 0 again, so its first reply is once more the one with an extra part.
    Peer again;
    again.add_parts(0, {"second"});
    ASSERT_TRUE(again.start(Peer::numbered_reply, kAnyPort));
    Child console;
    run(console, client({"--server", again.endpoint()}), "6\n5\n7\n");
    EXPECT_EQ(exit_code(console), 0) << console.err();
    EXPECT_EQ(console.out(), kConnecting + kMenu + sending_line("LIST_USERS") +
                                 reply_line("reply-0") + kMenu + sending_line("GET_GURRENT_USER") +
                                 reply_line("reply-1") + kMenu);
    EXPECT_EQ(console.err(),
              "corvane-client: the reply had 2 parts; the 1 after the first were dropped\n");
}

TEST_F(ClientOptionsTest, AConsoleReplyCutShortIsAnnouncedWithASafeWayToSeeItWhole)
{
    // 10 + 1 + 589 bytes make 600, with the zero byte right after the tenth. The console shows the
    // 10 bytes before it, and the 590 that are cut include the zero byte itself.
    const std::string zeroAt10 =
        std::string(10, 'z') + std::string(1, '\0') + std::string(589, 'y');
    // The console shows at most 500 bytes of a reply and stops earlier at a zero byte. 613 bytes
    // lose 113 and 501 lose 1, while exactly 500 fit and leave stderr empty. For list and current
    // the note gives a command to repeat; for choices 1 and 4 it only says that one-shot commands
    // print replies whole.
    const struct {
        std::string input;
        std::string reply;
        std::string shown;
        std::string note;  // after "corvane-client: the reply had "; {server} is the peer's
    } cases[] = {
        // A request that changes the server's state is not suggested again.
        {"1 2\n", std::string(500, 'a') + std::string(113, 'b'), std::string(500, 'a'),
         "613 bytes, 500 shown, 113 cut; one-shot commands print replies whole"},
        {"6\n", std::string(501, 'l'), std::string(500, 'l'),
         "501 bytes, 500 shown, 1 cut; 'corvane-client --server {server} list' prints it whole"},
        {"5\n", std::string("ab\0cd", 5), "ab",
         "5 bytes, 2 shown, 3 cut at a zero byte; 'corvane-client --server {server} current' "
         "prints it whole"},
        {"4\n", zeroAt10, std::string(10, 'z'),
         "600 bytes, 10 shown, 590 cut at a zero byte; one-shot commands print replies whole"},
        {"6\n", std::string(500, 'w'), std::string(500, 'w'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Peer peer;
        ASSERT_TRUE(peer.start([&](std::size_t, const std::string&) { return c.reply; }, kAnyPort));
        Child child;
        // The 7 is appended so that the console quits by itself after the one request under test.
        run(child, client({"--server", peer.endpoint()}), c.input + "7\n");
        EXPECT_EQ(exit_code(child), 0) << child.err();
        // Standard output is as it always was; only stderr tells.
        EXPECT_TRUE(contains(child.out(), reply_line(c.shown))) << child.out();
        // The case is const and the peer's address is known only now, so the placeholder is filled
        // in on a copy. A note without a placeholder stays as it is.
        std::string note = c.note;
        if (const std::size_t at = note.find("{server}"); at != std::string::npos) {
            // 8 is the length of "{server}" and must change with it.
            note.replace(at, 8, peer.endpoint());
        }
        EXPECT_EQ(child.err(), note.empty() ? "" : "corvane-client: the reply had " + note + "\n");
    }
}

TEST_F(ClientOptionsTest, APasswordThatIsNotUtf8IsRefused)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    // Three ways to break UTF-8: a first byte with nothing after it, a longer encoding than the
    // character needs, and a surrogate code point, which UTF-8 does not allow. The last follows
    // two good letters, so a check of the first byte alone would miss it.
    for (const char* password : {"caf\xe9", "\xc0\xaf", "ok\xed\xa0\x80"}) {
        Child child;
        run(child, client({"--server", peer.endpoint(), "login", "1"},
                          {std::string("CORVANE_PASSWORD=") + password}));
        EXPECT_EQ(exit_code(child), 2);
        EXPECT_EQ(child.err(),
                  "corvane-client: the preset password must be UTF-8 text; nothing "
                  "sent\n");
        EXPECT_EQ(child.out(), "");
    }
    Child utf8;
    run(utf8, client({"--server", peer.endpoint(), "login", "1"}, {"CORVANE_PASSWORD=café✓"}));
    EXPECT_EQ(exit_code(utf8), 0) << utf8.err();
    // One peer served all four runs, so this single request shows two things: the refused
    // passwords sent nothing, and the valid one arrived byte for byte.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{test_support::login_request(1, "café✓")});
}

TEST_F(ClientOptionsTest, ASignalWritesOutWhatWasPrintedAndEndsByThatSignal)
{
    // A new pair of peers for each signal, so the reply numbers start at 0 in each round.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Two replies arrive, the third never does.
        Peer peer;
        ASSERT_TRUE(peer.start(
            [](std::size_t i, const std::string&) -> std::optional<std::string> {
                if (i < 2) {
                    return "reply-" + std::to_string(i);
                }
                return std::nullopt;
            },
            kAnyPort));
        Child oneShot;
        ASSERT_TRUE(
            oneShot.start(CORVANE_CLIENT_PATH, client(at(peer, {"list", "current", "report"}))));
        // The client sends a request only after the reply before it, so a third request at the
        // peer means that the first two replies have reached the client.
        ASSERT_TRUE(peer.wait_for_requests(3, 5s));
        // The peer may see the request while the client is still on its way from sending to
        // waiting; the pause lets it settle into the wait.
        std::this_thread::sleep_for(50ms);
        oneShot.signal(sig);
        ASSERT_TRUE(oneShot.wait(kChildTimeout));
        // The client must die by the signal itself, not exit with a number of its own, so that a
        // shell or another parent can see what ended it.
        EXPECT_TRUE(WIFSIGNALED(oneShot.status()) && WTERMSIG(oneShot.status()) == sig)
            << oneShot.status();
        // Standard output is a pipe, where printed text may still sit in a buffer. Both replies
        // must be written out before the signal takes effect.
        EXPECT_EQ(oneShot.out(), "reply-0\nreply-1\n");

        // The console waiting for its next menu number.
        Peer second;
        ASSERT_TRUE(second.start(Peer::numbered_reply, kAnyPort));
        Child console;
        // run() is not used here because it closes standard input, and the console would then end
        // by itself instead of waiting for the signal.
        ASSERT_TRUE(console.start(CORVANE_CLIENT_PATH, client({"--server", second.endpoint()})));
        console.write_stdin("6\n");
        ASSERT_TRUE(second.wait_for_requests(1, 5s));
        // The peer has seen the request, but the client still has to receive the reply and print
        // it with the next menu, both of which are expected below.
        std::this_thread::sleep_for(100ms);
        console.signal(sig);
        ASSERT_TRUE(console.wait(kChildTimeout));
        EXPECT_TRUE(WIFSIGNALED(console.status()) && WTERMSIG(console.status()) == sig)
            << console.status();
        EXPECT_EQ(console.out(),
                  kConnecting + kMenu + sending_line("LIST_USERS") + reply_line("reply-0") + kMenu);
    }
}

// Everything a descriptor gives until its end, or until the time is up.
std::string read_until_end(int fd, std::chrono::milliseconds timeout)
{
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting in steps of 50 ms lets the loop look at the deadline even when nothing arrives.
        // A timeout or an interrupted poll() simply leads to the next round.
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 50) != 1) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // 0 means that the last writer has closed its end, and an error ends the reading too. What
        // was read so far is returned in either case, so the caller has to judge whether it is
        // complete.
        if (n <= 0) {
            break;
        }
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

TEST_F(ClientOptionsTest, ASignalWhileOutputWaitsForAReaderKeepsItWholeAndSendsNothingMore)
{
    // Standard output is a pipe that nobody reads until after the signal, so
    // the client is held in a write when it comes. Then the output is read:
    // it must be whole, and nothing may have been sent after the signal.
    const std::string big(100000, 'r');  // more than a pipe holds
    // The console's replies are short, so many rounds of menu and reply are needed to fill the
    // pipe. The check below that the output is shorter than the full text proves that 400 were
    // enough.
    std::string manyLists;
    for (int i = 0; i < 400; ++i) {
        manyLists += "6\n";
    }
    for (const bool console : {false, true}) {
        SCOPED_TRACE(console ? "console" : "one-shot");
        Peer peer;
        ASSERT_TRUE(peer.start(
            [&](std::size_t i, const std::string&) -> std::optional<std::string> {
                return console ? "reply-" + std::to_string(i) : big;
            },
            kAnyPort));
        int out[2];
        // Close-on-exec keeps the client from inheriting the pipe's own two descriptors; it gets
        // the write end only as its standard output.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ChildOptions options =
            client(console ? std::vector<std::string>{"--server", peer.endpoint()}
                           : at(peer, {"list", "delete", "user2", "list"}));
        options.stdoutFd = out[1];
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        // The test has to give up its own copy of the write end. While it stays open, the pipe has
        // a writer even after the client is gone, and read_until_end() would run to its deadline.
        close(out[1]);
        child.write_stdin(console ? manyLists + "7\n" : "");
        child.close_stdin();
        ASSERT_TRUE(peer.wait_for_requests(1, 5s));
        // Time for the client to fill the pipe and get stuck in the write. Nobody reads until
        // after the signal, so it cannot get out in the meantime.
        std::this_thread::sleep_for(300ms);
        child.signal(SIGTERM);
        const std::string written = read_until_end(out[0], 10s);
        close(out[0]);
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGTERM)
            << "status " << child.status() << ", stderr: " << child.err();
        const std::vector<std::string> requests = peer.requests();
        if (!console) {
            // Compared inside EXPECT_TRUE so that a failure reports two sizes instead of printing
            // 100000 bytes twice.
            EXPECT_TRUE(written == big + "\n")
                << written.size() << " bytes written of " << big.size() + 1;
            // Only the first list went out. The delete after it, which would change the server's
            // state, must not follow once the signal has come.
            EXPECT_EQ(requests.size(), 1U);
            continue;
        }
        // What 400 undisturbed rounds would print. The signal cuts the run short at an unknown
        // point, so the real output is checked as a beginning of this text.
        std::string expected = kConnecting;
        for (std::size_t i = 0; i < 400; ++i) {
            expected +=
                kMenu + sending_line("LIST_USERS") + reply_line("reply-" + std::to_string(i));
        }
        // Checked first for two reasons: the full length would mean that the signal came too late
        // to test anything, and the comparisons below need the expected text to be the longer one.
        ASSERT_LT(written.size(), expected.size()) << "the client was never held up";
        EXPECT_TRUE(written == expected.substr(0, written.size()))
            << "the output has a hole or a change near byte "
            << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                   written.begin();
        // Every "Sending" line printed stands for a request sent, and no
        // other request was.
        std::size_t sendingLines = 0;
        for (std::size_t at = written.find("Sending"); at != std::string::npos;
             at = written.find("Sending", at + 1)) {
            ++sendingLines;
        }
        EXPECT_EQ(sendingLines, requests.size());
    }
}

TEST_F(ClientOptionsTest, ASignalAtAnyMomentEndsTheClientAndStopsTheRequests)
{
    // Signals at moments spread over a long run of one-shot requests: each
    // run ends by the signal, its output holds whole replies in order, and
    // at most the request in flight is unanswered in it.
    std::vector<std::string> lists(2000, "list");
    // Inside this loop the counter hides the fixture's run(), and the client is started by hand
    // anyway, because the signal has to come while it is still working.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Peer peer;
        ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(at(peer, lists))));
        ASSERT_TRUE(peer.wait_for_requests(1, 5s));
        // The pauses go from 0 to 27 ms in steps of 3, so that the signals hit different points of
        // sending, waiting and printing.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * run));
        child.signal(run % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_TRUE(WIFSIGNALED(child.status())) << "status " << child.status();
        const std::size_t requests = peer.requests().size();
        // A client that got through all 2000 requests would have ended before the signal mattered;
        // this makes sure that it was interrupted.
        ASSERT_LT(requests, lists.size());
        std::string expected;
        for (std::size_t i = 0; i < requests; ++i) {
            expected += "reply-" + std::to_string(i) + "\n";
        }
        const std::string out = child.out();
        // With 5 requests at the peer, the output holds either all of reply-0 to reply-4 or just
        // reply-0 to reply-3. At least one request was waited for above, so the subtraction cannot
        // go below zero.
        EXPECT_TRUE(out == expected ||
                    out + "reply-" + std::to_string(requests - 1) + "\n" == expected)
            << requests << " requests, and the output ends: "
            << out.substr(out.size() > 40 ? out.size() - 40 : 0);
        // Nothing more arrives after the end.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(peer.requests().size(), requests);
    }
}

TEST_F(ClientOptionsTest, AReadErrorOnStandardInputIsNotItsEnd)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    // A directory can be opened for reading, but each read() from it fails with EISDIR. That is an
    // easy way to get a read error that is not the end of input.
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ChildOptions options = client({"--server", peer.endpoint()});
    options.stdinFd = directory;
    Child child;
    run(child, options);
    close(directory);
    // The end of input gives status 0, as the case with a closed standard input shows. A failed
    // read has to differ, or a script would take a broken input for a finished one.
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_EQ(child.out(), kConnecting + kMenu);
    EXPECT_EQ(child.err(), "corvane-client: reading standard input failed: Is a directory\n");
    EXPECT_TRUE(peer.requests().empty());
}

// The outer peer must stay without requests to the end. The case that does send something uses a
// peer of its own for that reason.
TEST_F(ClientOptionsTest, ClosedStandardDescriptorsAtStart)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    {
        SCOPED_TRACE("standard output closed");
        ChildOptions options = client({"--server", peer.endpoint()});
        options.closeStdout = true;
        Child child;
        run(child, options, "6\n7\n");
        // The input holds a list command, but a reply could not be shown, so the client must
        // refuse before sending it.
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.err(), "corvane-client: standard output is closed; nothing sent\n");
    }
    {
        SCOPED_TRACE("standard input closed: the end of input");
        ChildOptions options = client({"--server", peer.endpoint()});
        options.closeStdin = true;
        Child child;
        run(child, options);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), kConnecting + kMenu);
    }
    {
        SCOPED_TRACE("standard error closed");
        // A multipart reply makes the client write to stderr, which must not
        // be a descriptor of the messaging library's.
        Peer parts;
        parts.add_parts(0, {"more"});
        ASSERT_TRUE(parts.start(Peer::numbered_reply, kAnyPort));
        ChildOptions options = client(at(parts, {"list", "current"}));
        // A new descriptor takes the lowest free number, so with standard error closed at the
        // start, the next one opened would become number 2 unless the client prevents it. A
        // message to stderr would then land in a socket or the like.
        options.closeStderr = true;
        Child child;
        run(child, options);
        EXPECT_EQ(exit_code(child), 0);
        // The second reply is the one that matters: it shows that the connection still works after
        // the client had something to report on the closed stderr.
        EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
        EXPECT_EQ(child.err(), "");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.requests().empty());
}

// A pseudo-terminal for the client's standard output, error or input, in
// raw mode so that the test reads exactly the bytes written to it.
class PtyTest : public ClientOptionsTest {
protected:
    void SetUp() override
    {
        // The base class goes first so that the watchdog already covers the opening of the
        // terminal. TearDown() goes the other way round and disarms it last.
        ClientOptionsTest::SetUp();
        ASSERT_TRUE(test_support::open_pseudo_terminal(master_, slave_, /*raw=*/true));
    }
    void TearDown() override
    {
        close(master_);
        close(slave_);
        ClientOptionsTest::TearDown();
    }

    // Everything the terminal shows within the time given.
    std::string read_terminal(std::chrono::milliseconds during)
    {
        std::string seen;
        // Reads for the full time given, unlike read_until_end(): the test keeps slave_ open, so
        // the terminal never reports an end, even after the client has exited. The time therefore
        // has to cover whatever output the caller expects.
        const auto deadline = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd item{master_, POLLIN, 0};
            if (poll(&item, 1, 20) == 1) {
                char chunk[1024];
                const ssize_t n = read(master_, chunk, sizeof chunk);
                if (n > 0) {
                    seen.append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        return seen;
    }

    // -1 stands for not opened. TearDown() runs even when SetUp() failed, and close(-1) merely
    // returns an error.
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(PtyTest, ControlBytesOfARepliesAreEscapedOnATerminal)
{
    const std::string hostile = "{\"a\":\"\x1b]52;c;Y2xpcA==\x07\x1b[2J\xc2\x9b\x7f\r\"}\tok\xff";
    const std::string shown =
        "{\"a\":\"\\x1b]52;c;Y2xpcA==\\x07\\x1b[2J\\u009b\\x7f\\x0d\"}\tok\\xff";
    // The counterpart: a two-byte letter and backslashes that belong to the JSON must pass
    // unchanged, so the client does not escape every byte above 127 or double a backslash.
    const std::string plain = "{\"status\":\"ok\",\"message\":\"caf\xc3\xa9 \\\"x\\\"\"}";
    Peer peer;
    ASSERT_TRUE(peer.start(
        [&](std::size_t i, const std::string&) { return i % 2 == 0 ? hostile : plain; }, kAnyPort));

    ChildOptions oneShot = client(at(peer, {"list", "list"}));
    oneShot.stdoutFd = slave_;
    Child first;
    run(first, oneShot);
    EXPECT_EQ(exit_code(first), 0) << first.err();
    // The client has ended by now, but what it wrote waits in the terminal's buffer. Reading
    // afterwards works because the output is short.
    EXPECT_EQ(read_terminal(300ms), shown + "\n" + plain + "\n");

    ChildOptions console = client({"--server", peer.endpoint()});
    console.stdoutFd = slave_;
    Child second;
    run(second, console, "6\n6\n7\n");
    EXPECT_EQ(exit_code(second), 0) << second.err();
    EXPECT_EQ(read_terminal(300ms), kConnecting + kMenu + sending_line("LIST_USERS") +
                                        reply_line(shown) + kMenu + sending_line("LIST_USERS") +
                                        reply_line(plain) + kMenu);
}

TEST_F(PtyTest, ASlowReplyIsExplainedOnceOnATerminal)
{
    Peer peer;
    ASSERT_TRUE(peer.start(
        [](std::size_t i, const std::string&) {
            // Only the first reply is late. The second comes at once, so the exact comparison
            // below fails if the notice is repeated or printed for a quick reply.
            std::this_thread::sleep_for(i == 0 ? 2500ms : 0ms);
            return "reply-" + std::to_string(i);
        },
        kAnyPort));
    ChildOptions options = client(at(peer, {"list", "list"}));
    options.stderrFd = slave_;
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    // Reading has to go on for longer than the 2.5 s delay, so that anything printed after the
    // late reply is caught too.
    const std::string terminal = read_terminal(3500ms);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(terminal,
              "corvane-client: waiting for the server at " + peer.endpoint() + "; Ctrl-C quits\n");
}

TEST_F(PtyTest, NothingIsSaidOfASlowReplyWhenStderrIsNoTerminal)
{
    Peer peer;
    ASSERT_TRUE(peer.start(
        [](std::size_t, const std::string&) {
            // A delay long enough to matter, but with stderr a pipe here. A script that collects
            // stderr must not find the waiting notice in it.
            std::this_thread::sleep_for(2300ms);
            return std::string("slow");
        },
        kAnyPort));
    Child child;
    run(child, client(at(peer, {"list"})));
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(child.out(), "slow\n");
    EXPECT_EQ(child.err(), "");
}

TEST_F(PtyTest, TheMenuShowsBeforeTheFirstReadWhenAPersonTypes)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kAnyPort));
    ChildOptions options = client({"--server", peer.endpoint()});
    // Standard input is the terminal while standard output stays a pipe, so it is the input that
    // has to make the client write the menu out at once.
    options.stdinFd = slave_;
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    // Standard output is a pipe, yet the menu is there before anything is typed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (child.out() != kConnecting + kMenu && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(child.out(), kConnecting + kMenu);
    // Writing to the master side is what typing on the terminal looks like to the client. Standard
    // input stays open, so the client ends later because of the 7 and not because its input does.
    ASSERT_EQ(write(master_, "6\n", 2), 2);
    const std::string afterReply =
        kConnecting + kMenu + sending_line("LIST_USERS") + reply_line("reply-0") + kMenu;
    while (child.out() != afterReply && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(child.out(), afterReply);
    ASSERT_EQ(write(master_, "7\n", 2), 2);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0);
}

TEST_F(DefaultServerTest, OneShotCommandsGoToTheFixedPortByDefault)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    Child child;
    // No --server is given and client() has removed CORVANE_SERVER, so only the built-in default
    // is left. The "--" ends the options, and the words after it are read as commands.
    run(child, client({"--", "list", "current"}));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{test_support::kListRequest,
                                                         test_support::kCurrentRequest}));
}

}  // namespace
