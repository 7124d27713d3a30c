// The built corvane-client and terminals: the password, asked for on the
// controlling terminal with echo off or taken from CORVANE_PASSWORD; replies
// escaped on a terminal; the note on a slow reply; the menu before the first
// read when a person types.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

using PasswordTest = ClientTest;

TEST_F(PasswordTest, ThePasswordIsAskedForOnlyWhenAnAddOrLoginIsChosen)
{
    for (const char* unsetOrEmpty : {"", "CORVANE_PASSWORD="}) {
        SCOPED_TRACE(*unsetOrEmpty != '\0' ? "empty" : "unset");
        std::vector<std::string> environment;
        if (*unsetOrEmpty != '\0') {
            environment.emplace_back(unsetOrEmpty);
        }
        // No terminal to ask on. Requests without the password go; the first
        // add stops the client before its request, whether typed at the menu
        // or piped.
        for (const char* addOrLogin : {"1 2\n", "3\n"}) {
            Child child;
            run_session(child,
                        {addOrLogin,
                         std::string("6\n2 3\n") + addOrLogin + "6\n7\n",
                         {list(), remove(3)},
                         2},
                        client({}, environment));
            const std::string err = child.err();
            EXPECT_NE(err.find("CORVANE_PASSWORD"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // Without an add or login nothing asks for it.
        Child plain;
        run_session(plain, {"no add or login", "6\n7\n", {list()}}, client({}, environment));
    }
}

TEST_F(PasswordTest, ThePasswordIsNeededOnlyForAddAndLoginInOneShotCommands)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    // No password and no terminal: fine for requests without one...
    Child plain;
    run(plain, client(at(peer, {"list", "delete", "user2", "report"}), {}));
    EXPECT_EQ(exit_code(plain), 0) << plain.err();
    EXPECT_EQ(plain.out(), "reply-0\nreply-1\nreply-2\n");
    // ...and the end, before anything is sent, for one that carries it.
    for (const char* command : {"add", "login"}) {
        Child child;
        run(child, client(at(peer, {"list", command, "2"}), {}));
        EXPECT_EQ(exit_code(child), 2) << command;
        EXPECT_NE(child.err().find("CORVANE_PASSWORD"), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.requests().size(), 3U);
}

TEST_F(PasswordTest, APasswordThatIsNotUtf8IsRefused)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    for (const char* password : {"caf\xe9", "\xc0\xaf", "ok\xed\xa0\x80"}) {
        Child child;
        run(child, client(at(peer, {"login", "1"}), {std::string("CORVANE_PASSWORD=") + password}));
        EXPECT_EQ(exit_code(child), 2);
        EXPECT_EQ(child.err(),
                  "corvane-client: the preset password must be UTF-8 text; nothing "
                  "sent\n");
        EXPECT_EQ(child.out(), "");
    }
    Child utf8;
    run(utf8, client(at(peer, {"login", "1"}), {"CORVANE_PASSWORD=café✓"}));
    EXPECT_EQ(exit_code(utf8), 0) << utf8.err();
    EXPECT_EQ(peer.requests(), std::vector<std::string>{login_request(1, "café✓")});
}

// A client whose controlling terminal is a pseudo-terminal held by the test,
// with echo on, while its standard input and output stay on pipes.
class PasswordPromptTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        if (const std::string why = PseudoTerminal::unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(tty_.open(/*raw=*/false));
        ASSERT_TRUE(tty_.echo_is_on());
    }

    // No password in the environment: the client asks on the terminal.
    ChildOptions options(const Peer& peer)
    {
        ChildOptions options = client(at(peer), {});
        options.newSession = false;
        options.controllingTerminal = tty_.terminal();
        return options;
    }

    // Starts the client against peer and types input, which chooses an add
    // or a login, so that the password prompt comes; terminal then holds
    // what the terminal showed up to it.
    void start_at_prompt(Peer& peer, Child& child, const std::string& input, std::string& terminal)
    {
        ASSERT_TRUE(peer.start());
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options(peer)));
        child.write_stdin(input);
        ASSERT_TRUE(tty_.read_until("password", terminal));
    }

    PseudoTerminal tty_;
};

TEST_F(PasswordPromptTest, AsksOnTheTerminalWithEchoOff)
{
    Peer peer;
    Child child;
    std::string terminal;
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(peer, child, "3\n", terminal));
    EXPECT_FALSE(tty_.echo_is_on());
    ASSERT_TRUE(tty_.type("tty\"pass\n"));
    child.write_stdin("2\n7\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    (void)tty_.read_until("\n", terminal);

    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(peer.requests(), std::vector<std::string>{login_request(2, R"(tty\"pass)")});
    // Standard output is the usual exchange: the prompt went to the terminal.
    EXPECT_EQ(child.out(), console_output({login(2, R"(tty\"pass)")}));
    EXPECT_EQ(terminal.find("tty"), std::string::npos) << "the password was echoed: " << terminal;
    EXPECT_TRUE(tty_.echo_is_on());
}

TEST_F(PasswordPromptTest, EchoComesBackWhenTheClientIsKilledAtThePrompt)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // The prompt comes at the first login, with the client's own signal
        // handlers in place: the signal still ends it at once, with what was
        // printed written out and nothing sent.
        Peer peer;
        Child child;
        std::string terminal;
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(peer, child, "3\n", terminal));
        EXPECT_FALSE(tty_.echo_is_on());
        child.signal(sig);
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == sig)
            << child.status();
        EXPECT_TRUE(tty_.echo_is_on()) << "signal " << sig;
        EXPECT_EQ(child.out(), console_output({}));
        EXPECT_TRUE(peer.requests().empty());
    }
}

// Enter alone at the prompt is a slip: the client says why and asks again.
// Ctrl-D gives up, as before: status 2 and nothing sent.
TEST_F(PasswordPromptTest, AnEmptyPasswordIsAskedForAgainAndCtrlDGivesUp)
{
    for (const bool typesOne : {true, false}) {
        SCOPED_TRACE(typesOne ? "Enter, then a password" : "Enter, then Ctrl-D");
        Peer peer;
        Child child;
        std::string terminal;
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(peer, child, "3 2\n", terminal));
        ASSERT_TRUE(tty_.type("\n"));
        const std::string note = "the password is empty; type it, or Ctrl-D to give up";
        ASSERT_TRUE(tty_.read_until(note, terminal));
        // The prompt after the note, not the note's own "password": what is
        // typed before the prompt is back is flushed with the terminal's
        // settings, as any password prompt does.
        std::string again = terminal.substr(terminal.find(note) + note.size());
        ASSERT_TRUE(tty_.read_until("(CORVANE_PASSWORD sets it): ", again));
        ASSERT_TRUE(tty_.type(typesOne ? "pw\n" : "\x04"));
        child.write_stdin("7\n");
        child.close_stdin();
        ASSERT_TRUE(child.wait(kChildTimeout));
        if (typesOne) {
            EXPECT_EQ(exit_code(child), 0) << child.err();
            EXPECT_EQ(peer.requests(), std::vector<std::string>{login_request(2, "pw")});
        } else {
            EXPECT_EQ(exit_code(child), 2);
            EXPECT_EQ(child.out(), console_output({}));
            EXPECT_NE(child.err().find("CORVANE_PASSWORD"), std::string::npos) << child.err();
            EXPECT_TRUE(peer.requests().empty());
        }
        EXPECT_TRUE(tty_.echo_is_on());
    }
}

// A pseudo-terminal for the client's standard output, error or input, in
// raw mode so that the test reads exactly the bytes written to it.
class TerminalOutputTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        if (const std::string why = PseudoTerminal::unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(tty_.open(/*raw=*/true));
    }

    PseudoTerminal tty_;
};

TEST_F(TerminalOutputTest, ControlBytesOfARepliesAreEscapedOnATerminal)
{
    const std::string hostile = "{\"a\":\"\x1b]52;c;Y2xpcA==\x07\x1b[2J\xc2\x9b\x7f\r\"}\tok\xff";
    const std::string shown =
        "{\"a\":\"\\x1b]52;c;Y2xpcA==\\x07\\x1b[2J\\u009b\\x7f\\x0d\"}\tok\\xff";
    const std::string plain = "{\"status\":\"ok\",\"message\":\"caf\xc3\xa9 \\\"x\\\"\"}";
    Peer peer;
    ASSERT_TRUE(peer.start(
        [&](std::size_t i, const std::string&) { return i % 2 == 0 ? hostile : plain; }));

    ChildOptions oneShot = client(at(peer, {"list", "list"}));
    oneShot.stdoutFd = tty_.terminal();
    Child first;
    run(first, oneShot);
    EXPECT_EQ(exit_code(first), 0) << first.err();
    EXPECT_EQ(tty_.read_for(300ms), shown + "\n" + plain + "\n");

    ChildOptions console = client(at(peer));
    console.stdoutFd = tty_.terminal();
    Child second;
    run(second, console, "6\n6\n7\n");
    EXPECT_EQ(exit_code(second), 0) << second.err();
    EXPECT_EQ(tty_.read_for(300ms), console_output({list().shows(shown), list().shows(plain)}));
}

TEST_F(TerminalOutputTest, ASlowReplyIsExplainedOnceOnATerminal)
{
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t i, const std::string&) {
        std::this_thread::sleep_for(i == 0 ? 2500ms : 0ms);
        return "reply-" + std::to_string(i);
    }));
    ChildOptions options = client(at(peer, {"list", "list"}));
    options.stderrFd = tty_.terminal();
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    const std::string terminal = tty_.read_for(3500ms);
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(terminal, "corvane-client: waiting for the server at " + peer.endpoint() +
                            ": connected; waiting for the reply; Ctrl-C quits\n");
}

TEST_F(TerminalOutputTest, NothingIsSaidOfASlowReplyWhenStderrIsNoTerminal)
{
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t, const std::string&) {
        std::this_thread::sleep_for(2300ms);
        return std::string("slow");
    }));
    Child child;
    run(child, client(at(peer, {"list"})));
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(child.out(), "slow\n");
    EXPECT_EQ(child.err(), "");
}

TEST_F(TerminalOutputTest, TheMenuShowsBeforeTheFirstReadWhenAPersonTypes)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    ChildOptions options = client(at(peer));
    options.stdinFd = tty_.terminal();
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    // Standard output is a pipe, yet the menu is there before anything is typed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (child.out() != console_output({}) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(child.out(), console_output({}));
    ASSERT_TRUE(tty_.type("6\n"));
    const std::string afterReply = console_output({list()});
    while (child.out() != afterReply && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(child.out(), afterReply);
    ASSERT_TRUE(tty_.type("7\n"));
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(exit_code(child), 0);
}

}  // namespace
