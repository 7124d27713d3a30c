// Drives the built corvane-client through pipes against a REP peer that this
// test binds on tcp://127.0.0.1:5559, and checks both what the client printed
// and the exact request bodies the peer received.
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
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

// Goes into the client's environment and, as the default argument of add() and login(), into the
// expected requests, so both sides of a comparison change together.
constexpr const char* kPassword = "Secret-42";
constexpr auto kChildTimeout = 15s;
// Covers one whole test with all the cases it loops over, not a single client, so it has to be
// longer than kChildTimeout.
constexpr unsigned kWatchdogSeconds = 50;

// The console texts as the operator sees them.
const std::string& kConnecting = test_support::kConnectingText;
// Shown before each choice is read: a session that ends with 7 after n exchanges holds n + 1
// menus.
const std::string& kMenu = test_support::kMenuText;
// Printed when text stands where a number is due. The menu follows it, even when the text was
// typed at a user prompt.
const std::string& kNumberExpected = test_support::kNumberExpectedText;
using test_support::reply_line;
using test_support::sending_line;
using test_support::user_prompt;

// The request bodies as the server must see them.
const std::string& kList = test_support::kListRequest;
const std::string& kLogout = test_support::kLogoutRequest;
// The matching sending line spells its command GET_GURRENT_USER, and the expected outputs have to
// use that spelling.
const std::string& kCurrent = test_support::kCurrentRequest;
const std::string& kReport = test_support::kReportRequest;

// The password is given as it must stand in the request body. One that needs escaping is passed
// already escaped, as the terminal test does with login().
std::string add(int n, const std::string& password = kPassword)
{
    return test_support::add_request(n, password);
}
// A delete takes no password, which is why it still goes through when none is set.
std::string remove(int n)
{
    return test_support::delete_request(n);
}
std::string login(int n, const std::string& password = kPassword)
{
    return test_support::login_request(n, password);
}

// Every test runs between arming the watchdog and setting it back to 0, so a hang outside the
// timed waits is covered as well. Most tests start a Peer first, then call run() and look at the
// output, the status and the requests once the client has ended.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::arm_watchdog(kWatchdogSeconds); }
    void TearDown() override { test_support::arm_watchdog(0); }

    // The inherited CORVANE_PASSWORD is taken out before the new one is added, so the client finds
    // a single entry whatever the environment of the test run holds.
    static ChildOptions with_password(const std::string& password = kPassword)
    {
        ChildOptions options;
        options.environment = test_support::environment_without({"CORVANE_PASSWORD"});
        options.environment.push_back("CORVANE_PASSWORD=" + password);
        // In a session of its own the client has no terminal to ask on, so a test cannot stop at a
        // password prompt on the terminal it was started from.
        options.newSession = true;
        return options;
    }

    // Starts the client on input, which is then closed, and waits for it.
    void run(Child& child, const std::string& input, const ChildOptions& options = with_password())
    {
        // ASSERT leaves only this function, not the test that called it, so the caller's checks
        // still run after a failure here. It also needs a void function, which is why the Child is
        // passed in and not returned.
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        child.write_stdin(input);
        // Closing gives the client its end of input. Inputs without a 7 depend on it to end the
        // session.
        child.close_stdin();
        ASSERT_TRUE(child.wait(kChildTimeout)) << "the client did not end; it printed:\n"
                                               << child.out();
    }
};

struct SessionCase {
    const char* name;
    std::string input;
    std::vector<std::string> requests;  // what the peer must receive, in order
    std::string output;                 // stdout after the connecting text
    // Also decides how stderr is checked: it must be empty for 0 and hold something for any other
    // value.
    int status;
};

TEST_F(ClientTest, SessionsPrintAndSendExactly)
{
    const std::string m = kMenu;
    // Text drops the rest of its line. In "abc 0" the 0 would otherwise create a report, and in
    // "3, xyz 4" the 4 would log out after the failed prompt; instead the next line is read at the
    // menu. In the out-of-range row the numbers pair up as 1/0, 1/5, 1/-3 and 3/99999999999,
    // giving three adds and one login, all for user 1.
    const SessionCase cases[] = {
        {"report",
         "0\n7\n",
         {kReport},
         m + sending_line("CREATE_REPORT") + reply_line("reply-0") + m,
         0},
        {"add user 2",
         "1\n2\n7\n",
         {add(2)},
         m + user_prompt("add") + sending_line("ADD_USER") + reply_line("reply-0") + m,
         0},
        {"delete user 3",
         "2\n3\n7\n",
         {remove(3)},
         m + user_prompt("delete") + sending_line("DELETE_USER") + reply_line("reply-0") + m,
         0},
        {"login user 4",
         "3\n4\n7\n",
         {login(4)},
         m + user_prompt("login") + sending_line("LOGIN_USER") + reply_line("reply-0") + m,
         0},
        {"logout",
         "4\n7\n",
         {kLogout},
         m + sending_line("LOG_OUT_USER") + reply_line("reply-0") + m,
         0},
        {"current user",
         "5\n7\n",
         {kCurrent},
         m + sending_line("GET_GURRENT_USER") + reply_line("reply-0") + m,
         0},
        {"list", "6\n7\n", {kList}, m + sending_line("LIST_USERS") + reply_line("reply-0") + m, 0},
        {"menu numbers out of range list the users",
         "8\n100\n-1\n2147483648\n-99999999999\n7\n",
         {kList, kList, kList, kList, kList},
         m + sending_line("LIST_USERS") + reply_line("reply-0") + m + sending_line("LIST_USERS") +
             reply_line("reply-1") + m + sending_line("LIST_USERS") + reply_line("reply-2") + m +
             sending_line("LIST_USERS") + reply_line("reply-3") + m + sending_line("LIST_USERS") +
             reply_line("reply-4") + m,
         0},
        {"user numbers out of range choose user 1",
         "1\n0\n1\n5\n1\n-3\n3\n99999999999\n7\n",
         {add(1), add(1), add(1), login(1)},
         m + user_prompt("add") + sending_line("ADD_USER") + reply_line("reply-0") + m +
             user_prompt("add") + sending_line("ADD_USER") + reply_line("reply-1") + m +
             user_prompt("add") + sending_line("ADD_USER") + reply_line("reply-2") + m +
             user_prompt("login") + sending_line("LOGIN_USER") + reply_line("reply-3") + m,
         0},
        {"each prompt reads its own user",
         "1\n4\n2\n2\n3\n3\n2\n1\n7\n",
         {add(4), remove(2), login(3), remove(1)},
         m + user_prompt("add") + sending_line("ADD_USER") + reply_line("reply-0") + m +
             user_prompt("delete") + sending_line("DELETE_USER") + reply_line("reply-1") + m +
             user_prompt("login") + sending_line("LOGIN_USER") + reply_line("reply-2") + m +
             user_prompt("delete") + sending_line("DELETE_USER") + reply_line("reply-3") + m,
         0},
        {"numbers on one line are read in turn",
         "3 2 6 7\n",
         {login(2), kList},
         m + user_prompt("login") + sending_line("LOGIN_USER") + reply_line("reply-0") + m +
             sending_line("LIST_USERS") + reply_line("reply-1") + m,
         0},
        {"7 ends at once and sends nothing", "7\n6\n", {}, m, 0},
        {"end of input at the menu",
         "6\n",
         {kList},
         m + sending_line("LIST_USERS") + reply_line("reply-0") + m,
         0},
        {"empty input", "", {}, m, 0},
        {"end of input at a user prompt", "2\n", {}, m + user_prompt("delete"), 1},
        {"text at the menu is skipped with its line",
         "abc 0\n6\n7\n",
         {kList},
         m + kNumberExpected + m + sending_line("LIST_USERS") + reply_line("reply-0") + m,
         0},
        {"text at a user prompt sends nothing",
         "3\nxyz 4\n5\n7\n",
         {kCurrent},
         m + user_prompt("login") + kNumberExpected + m + sending_line("GET_GURRENT_USER") +
             reply_line("reply-0") + m,
         0},
    };

    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each row starts the reply numbers again at reply-0 and keeps the requests
        // of one row out of the next.
        Peer peer;
        ASSERT_TRUE(peer.start());
        Child child;
        run(child, c.input);
        EXPECT_EQ(child.out(), kConnecting + c.output);
        EXPECT_EQ(exit_code(child), c.status) << child.err();
        if (c.status == 0) {
            EXPECT_EQ(child.err(), "");
        } else {
            // Only the presence of a message is checked here, not its words.
            EXPECT_NE(child.err(), "");
        }
        EXPECT_EQ(peer.requests(), c.requests);
    }
}

// All replies go through one client in turn, so a long reply is followed by shorter ones and
// anything left in a buffer would be seen.
TEST_F(ClientTest, RepliesArePrintedWithinTheBuffer)
{
    // The sizes stand around the limit: 499 and 500 bytes are printed whole, 600 are cut to 500.
    // The last string is built with its length because it holds a zero byte.
    const std::vector<std::string> replies = {
        "",
        "ok",
        std::string(499, 'a'),
        std::string(500, 'b'),
        std::string(500, 'c') + std::string(100, 'd'),
        "short",
        std::string("ab\0cd", 5),
    };
    // Runs parallel to replies, entry for entry. A reply added above needs its shown text here and
    // one more "6" in the input below.
    const std::vector<std::string> shown = {
        "",      "ok", std::string(499, 'a'), std::string(500, 'b'), std::string(500, 'c'),
        "short", "ab",
    };
    Peer peer;
    // The index is that of the request, so each "6" gets the next reply. at() throws on a request
    // too many.
    ASSERT_TRUE(peer.start([&](std::size_t i, const std::string&) { return replies.at(i); }));
    Child child;
    run(child, "6\n6\n6\n6\n6\n6\n6\n7\n");
    std::string expected = kConnecting + kMenu;
    for (const std::string& s : shown) {
        expected += sending_line("LIST_USERS") + reply_line(s) + kMenu;
    }
    EXPECT_EQ(child.out(), expected);
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(peer.requests().size(), replies.size());
}

TEST_F(ClientTest, NumbersOnOneLineNeedNoSecondLine)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, with_password()));
    // Both numbers are on this line and stdin stays open, so the client has all it needs for the
    // login but no end of input to push it on.
    child.write_stdin("3 2\n");
    // Must come before the 7 is written; otherwise a client that waits for a second line would be
    // woken by it and pass.
    EXPECT_TRUE(peer.wait_for_requests(1, 5s)) << "the client waited for another line";
    child.write_stdin("7\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(peer.requests(), std::vector<std::string>{login(2)});
    EXPECT_EQ(child.out(), kConnecting + kMenu + user_prompt("login") + sending_line("LOGIN_USER") +
                               reply_line("reply-0") + kMenu);
}

// No Peer exists yet when the client starts, so nothing answers on the port this client uses. The
// whole input is already there, yet the 7 can only take effect after the reply to the 6.
TEST_F(ClientTest, StartsBeforeTheServerAndItsFirstRequestWaitsForIt)
{
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, with_password()));
    child.write_stdin("6\n7\n");
    child.close_stdin();
    // Long enough for a client that gives up at once to have ended before running() is asked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child.running()) << "the client gave up without a server: " << child.err();

    Peer peer;
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    // One request only: the wait must not lead to a second copy.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{kList});
    EXPECT_EQ(child.out(),
              kConnecting + kMenu + sending_line("LIST_USERS") + reply_line("reply-0") + kMenu);
}

TEST_F(ClientTest, AStopAndContinueWhileWaitingKeepsTheExchange)
{
    // The reply comes late, after the client has been stopped and continued
    // (Ctrl-Z, fg) in the middle of its receive.
    Peer peer;
    // The 400 ms hold the reply back well beyond the 50 ms stop, so the client is continued while
    // it still waits. The "late-" texts show that these delayed answers are the ones printed.
    ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) {
        std::this_thread::sleep_for(400ms);
        return "late-" + std::to_string(i);
    }));
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, with_password()));
    child.write_stdin("5\n6\n7\n");
    child.close_stdin();
    // Without this the stop could hit the client while it is still starting, before there is an
    // exchange to disturb.
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    // SIGSTOP cannot be caught or ignored, so the client is stopped whatever handlers it has set.
    child.signal(SIGSTOP);
    std::this_thread::sleep_for(50ms);
    child.signal(SIGCONT);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    // The outer parentheses keep the macro from taking the comma inside the braces as one between
    // its arguments.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{kCurrent, kList}));
    EXPECT_EQ(child.out(), kConnecting + kMenu + sending_line("GET_GURRENT_USER") +
                               reply_line("late-0") + kMenu + sending_line("LIST_USERS") +
                               reply_line("late-1") + kMenu);
}

// The client with its messaging calls made to fail by the preloaded shim.
ChildOptions with_fault(const char* call, int error, int count)
{
    ChildOptions options;
    // Settings inherited from the test run are removed first, so that just the fault chosen here
    // is in force.
    options.environment = test_support::environment_without(
        {"CORVANE_PASSWORD", "LD_PRELOAD", "ZMQ_FAULT_CALL", "ZMQ_FAULT_ERRNO", "ZMQ_FAULT_COUNT"});
    options.environment.emplace_back(std::string("CORVANE_PASSWORD=") + kPassword);
    // The loader takes a preloaded library's functions before those of the messaging library, so
    // the client's calls reach the shim without the client being rebuilt.
    options.environment.emplace_back(std::string("LD_PRELOAD=") + ZMQ_FAULT_SHIM_PATH);
    options.environment.emplace_back(std::string("ZMQ_FAULT_CALL=") + call);
    options.environment.emplace_back("ZMQ_FAULT_ERRNO=" + std::to_string(error));
    // A negative count leaves ZMQ_FAULT_COUNT out of the environment. The retry test passes 3, the
    // test of lasting failures passes -1.
    if (count >= 0) {
        options.environment.emplace_back("ZMQ_FAULT_COUNT=" + std::to_string(count));
    }
    options.newSession = true;
    return options;
}

// The exact request list matters as much as the output: a client that answered an interrupted
// receive by sending again would leave an extra request at the peer.
TEST_F(ClientTest, InterruptedSendsAndReceivesAreRetried)
{
    const struct {
        const char* call;
        std::vector<std::string> args;
    } cases[] = {
        {"zmq_send", {}},
        {"zmq_msg_recv", {}},
        {"zmq_poll", {"--timeout", "5"}},  // the wait of a reply with a time limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Peer peer;
        ASSERT_TRUE(peer.start());
        // EINTR means that a signal broke the call off, not that the exchange failed, so it must
        // leave no trace on stderr either.
        ChildOptions options = with_fault(c.call, EINTR, 3);
        options.args = c.args;
        Child child;
        run(child, "6\n5\n7\n", options);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_EQ(peer.requests(), (std::vector<std::string>{kList, kCurrent}));
        EXPECT_EQ(child.out(),
                  kConnecting + kMenu + sending_line("LIST_USERS") + reply_line("reply-0") + kMenu +
                      sending_line("GET_GURRENT_USER") + reply_line("reply-1") + kMenu);
    }
}

// Unlike EINTR, these errors must end the client at the first exchange with status 1.
TEST_F(ClientTest, AFailedSendOrReceiveIsReportedNeverPrintedAsAReply)
{
    const struct {
        const char* call;
        int error;
    } cases[] = {
        {"zmq_send", EFSM},
        {"zmq_send", ETERM},
        {"zmq_msg_recv", ETERM},
        {"zmq_msg_recv", EFSM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + zmq_strerror(c.error));
        Peer peer;
        ASSERT_TRUE(peer.start());
        Child child;
        // The second 6 and the 7 are there to be ignored: a client that went on after the failure
        // would print more than one exchange or end with status 0.
        run(child, "6\n6\n7\n", with_fault(c.call, c.error, -1));
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.err(), std::string("corvane-client: ") + c.call +
                                   " failed: " + zmq_strerror(c.error) + "\n");
        // Nothing past the failed exchange: no reply line, no second request,
        // and no "Sending" line for a request that never went.
        const bool sent = std::string(c.call) != "zmq_send";
        // The sending line is expected only if zmq_send worked, because it is printed after the
        // send and not before it.
        EXPECT_EQ(child.out(), kConnecting + kMenu + (sent ? sending_line("LIST_USERS") : ""));
        // When only the receive fails, the client may end before or after the peer has its
        // request, so no exact number is asked for.
        EXPECT_LE(peer.requests().size(), 1U);
    }
}

TEST_F(ClientTest, ThePasswordIsAskedForOnlyWhenAnAddOrLoginIsChosen)
{
    // The empty string stands for a variable that is not set at all; the other entry sets it to
    // nothing. Both must count as having no password.
    for (const char* unsetOrEmpty : {"", "CORVANE_PASSWORD="}) {
        SCOPED_TRACE(*unsetOrEmpty != '\0' ? "empty" : "unset");
        ChildOptions options;
        options.environment = test_support::environment_without({"CORVANE_PASSWORD"});
        if (*unsetOrEmpty != '\0') {
            options.environment.emplace_back(unsetOrEmpty);
        }
        options.newSession = true;  // no terminal to ask on
        // Requests without the password go; the first add stops the client
        // before its request, whether typed at the menu or piped.
        for (const char* addOrLogin : {"1 2\n", "3\n"}) {
            Peer peer;
            ASSERT_TRUE(peer.start());
            Child child;
            // For the first pass the input is 6, then 2 3, then 1 2, then 6 and 7. The list and
            // the delete are served, the add stops the client, and the last 6 must never be
            // reached.
            run(child, std::string("6\n2 3\n") + addOrLogin + "6\n7\n", options);
            // Status 2 tells a missing password apart from the 1 of a failed exchange.
            EXPECT_EQ(exit_code(child), 2);
            // The output stops at a menu without an add or login prompt: the password is looked
            // for before the user number is read.
            EXPECT_EQ(child.out(), kConnecting + kMenu + sending_line("LIST_USERS") +
                                       reply_line("reply-0") + kMenu + user_prompt("delete") +
                                       sending_line("DELETE_USER") + reply_line("reply-1") + kMenu);
            const std::string err = child.err();
            EXPECT_NE(err.find("CORVANE_PASSWORD"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            // A request sent wrongly just before the end gets time to arrive, so that the check
            // below would see it.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(peer.requests(),
                      (std::vector<std::string>{kList, test_support::delete_request(3)}));
        }
        // Without an add or login nothing asks for it.
        Peer peer;
        // The same options as above, so the only difference is that no add or login is typed.
        ASSERT_TRUE(peer.start());
        Child plain;
        run(plain, "6\n7\n", options);
        EXPECT_EQ(exit_code(plain), 0) << plain.err();
        EXPECT_EQ(plain.err(), "");
    }
}

// A client whose controlling terminal is a pseudo-terminal held by the test,
// while its standard input and output stay on pipes.
class TerminalTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(test_support::open_pseudo_terminal(master_, slave_, /*raw=*/false));
        termios settings{};
        ASSERT_EQ(tcgetattr(slave_, &settings), 0);
        // The tests take echo being off as a sign that the client turned it off, which holds only
        // if it is on at the start.
        ASSERT_NE(settings.c_lflag & ECHO, 0U);
    }
    // The base class comes last here and first in SetUp, so the watchdog also covers opening and
    // closing the terminal.
    void TearDown() override
    {
        close(master_);
        close(slave_);
        ClientTest::TearDown();
    }

    // With no password in the environment the client has to ask, and the slave end is the terminal
    // it asks on.
    ChildOptions options()
    {
        ChildOptions options;
        options.environment = test_support::environment_without({"CORVANE_PASSWORD"});
        options.controllingTerminal = slave_;
        return options;
    }

    // Reads what the client wrote to the terminal until it holds text.
    ::testing::AssertionResult read_terminal_until(const std::string& text, std::string& seen)
    {
        // seen belongs to the caller and keeps growing over several calls. Text that it already
        // holds makes the function return at once without reading.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "the terminal shows only: " << seen;
            }
            pollfd item{master_, POLLIN, 0};
            // The wait is cut into 50 ms pieces so that the deadline is checked even when nothing
            // is written. A read that fails or returns nothing is passed over, and the loop then
            // runs on to the deadline.
            if (poll(&item, 1, 50) == 1) {
                char chunk[256];
                const ssize_t n = read(master_, chunk, sizeof chunk);
                if (n > 0) {
                    seen.append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    bool echo_is_on()
    {
        termios settings{};
        // Both ends share one set of terminal settings, so the slave held by the test shows what
        // the client has changed. A failed query counts as echo off.
        return tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    // The test reads prompts from the master and types into it; the client has the slave. The -1
    // marks a descriptor that is not open yet.
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(TerminalTest, AsksOnTheTerminalWithEchoOff)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options()));
    // The user number is held back until the password has been typed on the terminal, which shows
    // that the two come from different places.
    child.write_stdin("3\n");
    std::string terminal;
    // The prompt has to be seen before anything is typed, or the terminal could echo the password
    // before the client has turned echo off.
    ASSERT_TRUE(read_terminal_until("password", terminal));
    EXPECT_FALSE(echo_is_on());
    // The quote checks the escaping on the way: tty"pass is typed and tty\"pass must stand in the
    // request.
    const std::string typed = "tty\"pass";
    // The terminal hands input over by lines, so the newline is needed to deliver the password; it
    // is the + 1 in the length.
    ASSERT_EQ(write(master_, (typed + "\n").data(), typed.size() + 1),
              static_cast<ssize_t>(typed.size() + 1));
    child.write_stdin("2\n7\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    // Collects what the terminal got after the password was typed, for the echo check below. Its
    // result is not tested.
    read_terminal_until("\n", terminal);

    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(peer.requests(), std::vector<std::string>{login(2, R"(tty\"pass)")});
    // Standard output is the usual exchange: the prompt went to the terminal.
    EXPECT_EQ(child.out(), kConnecting + kMenu + user_prompt("login") + sending_line("LOGIN_USER") +
                               reply_line("reply-0") + kMenu);
    EXPECT_EQ(terminal.find("tty"), std::string::npos) << "the password was echoed: " << terminal;
    EXPECT_TRUE(echo_is_on());
}

TEST_F(TerminalTest, EchoComesBackWhenTheClientIsKilledAtThePrompt)
{
    // Each signal gets a new client but the same terminal, so echo that was not restored after one
    // would also spoil the next round.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // The prompt comes at the first login, with the client's own signal
        // handlers in place: the signal still ends it at once, with what was
        // printed written out and nothing sent.
        Peer peer;
        ASSERT_TRUE(peer.start());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options()));
        child.write_stdin("3\n");
        std::string terminal;
        // Waiting for the prompt makes sure that the signal arrives while echo is off, the state
        // it has to be brought back from.
        ASSERT_TRUE(read_terminal_until("password", terminal));
        EXPECT_FALSE(echo_is_on());
        child.signal(sig);
        ASSERT_TRUE(child.wait(kChildTimeout));
        // The client must die of the signal itself and not exit with a code of its own, so that
        // its parent can tell what ended it.
        EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == sig)
            << child.status();
        EXPECT_TRUE(echo_is_on()) << "signal " << sig;
        EXPECT_EQ(child.out(), kConnecting + kMenu);
        EXPECT_TRUE(peer.requests().empty());
    }
}

// No Peer is started because no request may be sent: the client has to end before it needs a
// server.
TEST_F(TerminalTest, NothingTypedIsNoPassword)
{
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options()));
    // Stdin is left open, so it is the empty line on the terminal that ends the client and not an
    // end of input.
    child.write_stdin("1 2\n");
    std::string terminal;
    ASSERT_TRUE(read_terminal_until("password", terminal));
    ASSERT_EQ(write(master_, "\n", 1), 1);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 2);
    // The 2 was already waiting on the same line, yet no user prompt appears, because the password
    // is settled first.
    EXPECT_EQ(child.out(), kConnecting + kMenu);
    EXPECT_NE(child.err().find("CORVANE_PASSWORD"), std::string::npos) << child.err();
    EXPECT_TRUE(echo_is_on());
}

TEST_F(ClientTest, AMessagingFailureNamesTheCallAndEndsWithStatus1)
{
    // Enough descriptors to start, too few for the messaging library's socket.
    ChildOptions options = with_password();
    // The limit holds for the client alone. The password is set and no peer is needed, since the
    // failure comes before any exchange.
    options.openFileLimit = 8;
    Child child;
    run(child, "6\n7\n", options);
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_NE(child.err().find("zmq_socket failed: Too many open files"), std::string::npos)
        << child.err();
    EXPECT_EQ(child.out().find("Received"), std::string::npos) << child.out();
}

TEST_F(ClientTest, OutputThatCannotBeWrittenIsAFailure)
{
    ChildOptions options = with_password();
    // Opening /dev/full works but each write to it fails as if the disk were full. Output is often
    // buffered, so the error may show only when it is flushed; the client must notice it even
    // then.
    options.stdoutPath = "/dev/full";
    Child child;
    // A session of just the 7 sends nothing, so the output is the only thing that can fail.
    run(child, "7\n", options);
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_NE(child.err().find("standard output"), std::string::npos) << child.err();
}

TEST_F(ClientTest, HelpAndVersionGoToStandardOutput)
{
    for (const char* arg : {"--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(arg);
        ChildOptions options = with_password();
        options.args = {arg};
        Child child;
        // There is no peer and no input, so these options must be answered without a server or a
        // session.
        run(child, "", options);
        EXPECT_EQ(exit_code(child), 0);
        EXPECT_EQ(child.err(), "");
        // The comparison goes through string_view because == on two char pointers would compare
        // addresses and not text.
        const bool help = std::string_view(arg) == "--help" || std::string_view(arg) == "-h";
        if (help) {
            // rfind with position 0 can match only at the start, so this checks how the text
            // begins.
            EXPECT_EQ(child.out().rfind("Usage: corvane-client", 0), 0U) << child.out();
            for (const char* word : {"CORVANE_PASSWORD", "CORVANE_SERVER", "CORVANE_TIMEOUT",
                                     "--server", "--timeout"}) {
                EXPECT_NE(child.out().find(word), std::string::npos) << word;
            }
            // Searched for as one piece, so the order, the spacing and the blank line after the
            // list are all fixed. A new command in the help has to be added here as well.
            EXPECT_NE(child.out().find("\nCommands:\n"
                                       "  report       create the validation report\n"
                                       "  add USER     add a preset user (USER: user1 to user4, "
                                       "or 1 to 4)\n"
                                       "  delete USER  delete a preset user\n"
                                       "  login USER   log a preset user in\n"
                                       "  logout       log the current user out\n"
                                       "  current      show the current user\n"
                                       "  list         list all users\n\n"),
                      std::string::npos)
                << child.out();
        } else {
            const std::string out = child.out();
            EXPECT_EQ(out.rfind("corvane-client ", 0), 0U) << out;
            // A single newline means that the version is one line with nothing after it.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
    }
}

}  // namespace
