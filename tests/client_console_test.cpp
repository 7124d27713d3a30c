// The console of the built corvane-client: what it prints and sends for what
// is typed, and how it shows replies. Sessions are rows; the expected output
// is made from their exchanges.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

using ConsoleTest = ClientTest;

// Every row gets a Child of its own, so one session cannot pass state to the next. The last number
// in most inputs is 7, which ends the console; the rows without it check that end of input is
// handled too.
TEST_F(ConsoleTest, SessionsPrintAndSendExactly)
{
    // Traced for "3 2 6 7": 3 chooses login, 2 is read as its user, 6 lists, 7 ends, so the
    // exchanges are login(2) and list(). In the out-of-range row 2147483648 is one more than a
    // 32-bit int can hold, so a number that overflows must also end up as a list and not as an
    // error.
    const Session sessions[] = {
        {"report", "0\n7\n", {report()}},
        {"add user 2", "1\n2\n7\n", {add(2)}},
        {"delete user 3", "2\n3\n7\n", {remove(3)}},
        {"login user 4", "3\n4\n7\n", {login(4)}},
        {"logout", "4\n7\n", {logout()}},
        {"current user", "5\n7\n", {current()}},
        {"list", "6\n7\n", {list()}},
        {"menu numbers out of range list the users",
         "8\n100\n-1\n2147483648\n-99999999999\n7\n",
         {list(), list(), list(), list(), list()}},
        {"user numbers out of range choose user 1",
         "1\n0\n1\n5\n1\n-3\n3\n99999999999\n7\n",
         {add(1), add(1), add(1), login(1)}},
        {"each prompt reads its own user",
         "1\n4\n2\n2\n3\n3\n2\n1\n7\n",
         {add(4), remove(2), login(3), remove(1)}},
        {"numbers on one line are read in turn", "3 2 6 7\n", {login(2), list()}},
        {"7 ends at once and sends nothing", "7\n6\n", {}},
        {"end of input at the menu", "6\n", {list()}},
        {"empty input", "", {}},
        {"end of input at a user prompt", "2\n", {input_ends_at("delete")}, 1},
        {"text at the menu is skipped with its line", "abc 0\n6\n7\n", {not_a_number(), list()}},
        {"text at a user prompt sends nothing",
         "3\nxyz 4\n5\n7\n",
         {not_a_number_for("login"), current()}},
    };
    for (const Session& session : sessions) {
        Child child;
        run_session(child, session);
    }
}

TEST_F(ConsoleTest, RepliesArePrintedWithinTheBuffer)
{
    // What is shown is the reply up to its first zero byte, and at most 500 bytes of it: 600 bytes
    // give 500. "short" comes straight after the 600-byte reply, so leftovers of a longer reply
    // would show up there. The zero-byte string needs its explicit length 5, or the constructor
    // would stop after "ab".
    const struct {
        std::string reply;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"ok", "ok"},
        {std::string(499, 'a'), std::string(499, 'a')},
        {std::string(500, 'b'), std::string(500, 'b')},
        {std::string(500, 'c') + std::string(100, 'd'), std::string(500, 'c')},
        {"short", "short"},
        {std::string("ab\0cd", 5), "ab"},
    };
    std::vector<std::string> replies;
    std::string input;
    std::vector<Exchange> exchanges;
    // One pass adds a reply, a "6" and an expected exchange, which keeps the three at the same
    // index. The peer's answer number i is therefore the one that exchange i expects.
    for (const auto& c : cases) {
        replies.push_back(c.reply);
        input += "6\n";
        exchanges.push_back(list().shows(c.shown));
    }
    Peer peer;
    // The lambda refers to replies, so that vector must outlive the peer; it is declared first and
    // destroyed last. at() throws if more requests come than there are replies, instead of reading
    // past the end.
    ASSERT_TRUE(peer.start([&](std::size_t i, const std::string&) { return replies.at(i); }));
    Child child;
    run(child, client(at(peer)), input + "7\n");
    EXPECT_EQ(child.out(), console_output(exchanges));
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(peer.requests().size(), replies.size());
}

// The input is written in two steps with stdin left open between them. A client that reads whole
// lines per number would sit waiting after "3 2" and send nothing.
TEST_F(ConsoleTest, NumbersOnOneLineNeedNoSecondLine)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client(at(peer))));
    child.write_stdin("3 2\n");
    // The 7 is written only after this wait, so the request cannot have been set off by the second
    // line. A failure here does not leave the test, which still ends the client in the usual way.
    EXPECT_TRUE(peer.wait_for_requests(1, 5s)) << "the client waited for another line";
    child.write_stdin("7\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_EQ(peer.requests(), std::vector<std::string>{login_request(2)});
    EXPECT_EQ(child.out(), console_output({login(2)}));
}

TEST_F(ConsoleTest, StartsBeforeTheServerAndItsFirstRequestWaitsForIt)
{
    // A port that was free a moment ago, where nobody listens yet.
    Peer placeholder;
    ASSERT_TRUE(placeholder.start());
    const std::string endpoint = placeholder.endpoint();
    // Stopping the placeholder gives the port up, so that the real peer below can bind the same
    // endpoint.
    placeholder.stop();

    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client({"--server", endpoint})));
    child.write_stdin("6\n7\n");
    child.close_stdin();
    // This gives a client that would quit without a server the time to do so before running() is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child.running()) << "the client gave up without a server: " << child.err();

    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, endpoint));
    ASSERT_TRUE(child.wait(kChildTimeout)) << "the client did not end; it printed:\n"
                                           << child.out() << "\nand on stderr:\n"
                                           << child.err();
    EXPECT_EQ(exit_code(child), 0) << child.err();
    // Exactly one request must arrive: waiting for the server must not make the client send it
    // twice.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{kListRequest});
    EXPECT_EQ(child.out(), console_output({list()}));
}

TEST_F(ConsoleTest, AMultipartReplyShowsItsFirstPartAndStaysInStep)
{
    Peer peer;
    // The extra parts belong to the reply with index 0. With its first part "reply-0" that reply
    // has 3 parts, which gives the 3 and the 2 in the message below.
    peer.add_parts(0, {"second", "third"});
    ASSERT_TRUE(peer.start());
    Child oneShot;
    run(oneShot, client(at(peer, {"list", "current"})));
    EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
    // "reply-1" on the second line shows that the dropped parts were really taken off the socket.
    // Left unread, "second" would have been printed as the answer to the next command.
    EXPECT_EQ(oneShot.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(oneShot.err(),
              "corvane-client: the reply had 3 parts; the 2 after the first were dropped\n");

    Peer again;
    again.add_parts(0, {"second"});
    ASSERT_TRUE(again.start());
    Child console;
    run(console, client(at(again)), "6\n5\n7\n");
    EXPECT_EQ(exit_code(console), 0) << console.err();
    EXPECT_EQ(console.out(), console_output({list(), current()}));
    EXPECT_EQ(console.err(),
              "corvane-client: the reply had 2 parts; the 1 after the first were dropped\n");
}

TEST_F(ConsoleTest, AConsoleReplyCutShortIsAnnouncedWithASafeWayToSeeItWhole)
{
    // The zero byte is at index 10 of 10 + 1 + 589 = 600 bytes. The cut counts the zero byte
    // itself, so 10 are shown and 590 cut.
    const std::string zeroAt10 =
        std::string(10, 'z') + std::string(1, '\0') + std::string(589, 'y');
    // The note names a command to repeat only for list and current; add and logout get the general
    // hint. A reply of exactly 500 bytes is whole, so its note is empty.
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
        ASSERT_TRUE(peer.start([&](std::size_t, const std::string&) { return c.reply; }));
        Child child;
        run(child, client(at(peer)), c.input + "7\n");
        EXPECT_EQ(exit_code(child), 0) << child.err();
        // Standard output is as it always was; only stderr tells.
        EXPECT_NE(child.out().find(reply_line(c.shown)), std::string::npos) << child.out();
        std::string note = c.note;
        if (const std::size_t at = note.find("{server}"); at != std::string::npos) {
            // The 8 is the length of "{server}". The endpoint is known only once the peer has
            // started, so it is filled in here, on a copy because the case is const.
            note.replace(at, 8, peer.endpoint());
        }
        // An empty note means that stderr must stay empty altogether.
        EXPECT_EQ(child.err(), note.empty() ? "" : "corvane-client: the reply had " + note + "\n");
    }
}

}  // namespace
