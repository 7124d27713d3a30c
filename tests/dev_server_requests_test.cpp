// The built corvane-dev-server's answers, log and command line, through a
// REQ socket of the test on an endpoint of its own choosing.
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

#include "dev_server.h"

#include "dev_server_fixture.h"

using namespace dev_server_test;

namespace {

// One request and the whole text its reply must have. The comparison is plain string equality, so
// the order of the JSON members and the absence of spaces between them are part of what is tested,
// not only the values.
struct Step {
    std::string request;
    std::string reply;  // exact
};

TEST_F(DevServerTest, AnswersEveryCommandThroughASession)
{
    start_server();
    // The rows are one session and depend on their order, because the server keeps its accounts
    // and its login from row to row. user2 is added before user1, yet the list shows user1 first,
    // so the listing does not follow the order of adding. The four refused addUser rows must leave
    // nothing behind: the list after them still says 2 users. A row put in or moved changes the
    // counts expected further down, such as "accounts":2 and later "accounts":1.
    const Step steps[] = {
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "logoutUser"})", R"({"status":"error","message":"nobody is logged in"})"},
        {R"({"command": "addUser", "username": "user2", "role": "operator", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})"},
        {R"({"command": "addUser", "username": "user1", "role": "admin", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" added","username":"user1","role":"admin"})"},
        {R"({"command": "addUser", "username": "user2", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"user \"user2\" already exists"})"},
        {R"({"command": "addUser", "username": "user3", "role": "root", "password": "x"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "addUser", "username": "", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"a user name must have 1 to 64 bytes"})"},
        {R"({"command": "addUser", "username": "user3", "role": "admin", "password": ""})",
         R"({"status":"error","message":"the password must not be empty"})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"2 users","users":[{"username":"user1","role":"admin"},{"username":"user2","role":"operator"}]})"},
        {R"({"command": "loginUser", "username": "user2", "password": "wrong"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "nobody", "password": "pw2"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "user2", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})"},
        {R"({"command": "getCurrentUser"})",
         R"({"status":"ok","message":"current user","username":"user2","role":"operator"})"},
        {"{\"command\": \"createValidationReport\", \"validationTime\": \"170525 "
         "02:58\",\t\t\t\t\t\t\t\t\t\t"
         "\"validationDirName\": \"20170222\"}",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":2,"currentUser":"user2"})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "admin"})",
         R"({"status":"error","message":"no user \"user2\" with role \"admin\""})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "operator"})",
         R"({"status":"ok","message":"user \"user2\" deleted"})"},
        // Deleting the logged-in user logged it out.
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "loginUser", "username": "user1", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" logged in","username":"user1","role":"admin"})"},
        {R"({"command": "logoutUser"})",
         R"({"status":"ok","message":"user \"user1\" logged out"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "20170222"})",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":1,"currentUser":null})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"1 user","users":[{"username":"user1","role":"admin"}]})"},
    };
    // A mismatch is reported and the session goes on. Since later rows build on earlier ones, one
    // wrong answer can bring others after it, and the first failure printed is the one to look at.
    for (const Step& step : steps) {
        EXPECT_EQ(exchange(step.request), step.reply) << step.request;
    }
}

TEST_F(DevServerTest, AnswersEveryMalformedInputAndTheNextRequest)
{
    start_server();
    // No row here may change the server's state, for the empty list is asked for after each of
    // them. The string with a zero byte gives its length, 5, since it would otherwise end at that
    // first byte. kMaxRequestSize + 1 is the smallest request that is too large, while 60000
    // brackets stay below the limit of 65536, so they reach the JSON parser and must come back as
    // an error in spite of their depth.
    const Step steps[] = {
        {"", R"({"status":"error","message":"request is not valid JSON"})"},
        {"not json", R"({"status":"error","message":"request is not valid JSON"})"},
        {std::string("\x00\xff\xfe{\x01", 5),
         R"({"status":"error","message":"request is not valid JSON"})"},
        {"{\"command\": \"listAllUsers\", \"x\": \"\xff\"}",
         R"({"status":"error","message":"request is not valid JSON"})"},
        {R"(["command"])", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"("listAllUsers")", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"({})", R"({"status":"error","message":"member \"command\" is missing"})"},
        {R"({"command": 7})",
         R"({"status":"error","message":"member \"command\" is not a string"})"},
        {R"({"command": "dropTables"})", R"({"status":"error","message":"unknown command"})"},
        {R"({"command": "addUser", "username": "u", "role": "admin"})",
         R"({"status":"error","message":"member \"password\" is missing"})"},
        {R"({"command": "addUser", "username": ["u"], "role": "admin", "password": "p"})",
         R"({"status":"error","message":"member \"username\" is not a string"})"},
        {R"({"command": "loginUser", "username": "u", "password": null})",
         R"({"status":"error","message":"member \"password\" is not a string"})"},
        {R"({"command": "deleteUser", "username": "u", "role": "guest"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 24:00", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "17052 02:58", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "../etc"})",
         R"({"status":"error","message":"validationDirName must be eight digits"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58"})",
         R"({"status":"error","message":"member \"validationDirName\" is missing"})"},
        {std::string(dev_server::kMaxRequestSize + 1, ' '),
         R"({"status":"error","message":"request too large: more than 65536 bytes"})"},
        {std::string(60000, '['), R"({"status":"error","message":"request is not valid JSON"})"},
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
        {std::string(1 << 20, '{'),
         R"({"status":"error","message":"request too large: more than 65536 bytes"})"},
    };
    // Each bad request is followed by a good one on the same socket. That shows two things at
    // once: the server is still running and in step with its client, and the refused request added
    // no account. Only the first 80 bytes go into a failure message, since one row is a mebibyte
    // long.
    for (const Step& step : steps) {
        EXPECT_EQ(exchange(step.request), step.reply) << step.request.substr(0, 80);
        EXPECT_EQ(exchange(kList), kEmptyList) << "after " << step.request.substr(0, 80);
    }
    // Each part would be a valid request alone, so the refusal can only come from there being two
    // of them. The list request after it must get its own answer, which shows that no second part
    // was left over to be taken for a request.
    EXPECT_EQ(exchange(std::vector<std::string>{kList, kList}),
              R"({"status":"error","message":"a request must be one single-part message"})");
    EXPECT_EQ(exchange(kList), kEmptyList);
    // After all these inputs a normal stop must still give status 0.
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
}

TEST_F(DevServerTest, LogsEachRequestWithoutItsPassword)
{
    start_server();
    // The wrong password sent below is this one with "not-" before it. Both contain "Pw-77", so
    // one search of the output covers the account's password and the one from the failed login.
    const std::string password = "Unique-Pw-77";
    const std::vector<std::pair<std::string, std::string>> steps = {
        {R"({"command": "addUser", "username": "user2", "role": "operator", "password": ")" +
             password + "\"}",
         R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})"},
        {R"({"command": "loginUser", "username": "user2", "password": "not-)" + password + "\"}",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "user2", "password": ")" + password + "\"}",
         R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})"},
    };
    // The middle login must fail and the last must succeed, so the log gets one "error" line
    // between two "ok" lines.
    for (const auto& [request, reply] : steps) {
        EXPECT_EQ(exchange(request), reply);
    }
    server_.signal(SIGINT);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);

    // The log is read only after the server has ended, so no line can still be on its way when the
    // lines are counted.
    const std::string log = server_.err();
    EXPECT_EQ(log.find("Pw-77"), std::string::npos) << log;
    EXPECT_EQ(server_.out().find("Pw-77"), std::string::npos);
    std::vector<std::string> lines;
    // Cuts the log at its line feeds. Text after the last line feed would not become a line, so an
    // entry that was cut short shows up as a missing one in the count below.
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    // This has to end the test when it fails: the loop below runs over the lines found and uses
    // the same index for the three expected texts, so a fourth line would read past the array.
    ASSERT_EQ(lines.size(), 3U) << log;
    // Each text starts with the space that follows the time stamp. The user name stands in quotes,
    // and the status is the one that the reply carried.
    const char* const expected[] = {R"( addUser "user2" ok)", R"( loginUser "user2" error)",
                                    R"( loginUser "user2" ok)"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // 2026-12-18T13:38:02Z, then the command, the user and the status.
        EXPECT_EQ(lines[i].size(), 20 + std::strlen(expected[i])) << lines[i];
        // The stamp takes characters 0 to 19, with the Z at index 19, and the rest starts at 20.
        // For the first line the rest has 19 characters, so the whole line must have 39. The time
        // itself is not compared, as it differs from run to run.
        EXPECT_EQ(lines[i].substr(20), expected[i]);
        EXPECT_EQ(lines[i][19], 'Z') << lines[i];
    }
}

TEST_F(DevServerTest, APortThatIsTakenEndsWithStatus1AndNamesTheEndpoint)
{
    start_server();
    Child second;
    // The second server gets the endpoint that the first one has bound, with its real port number,
    // so the two are certain to collide.
    ASSERT_TRUE(second.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", endpoint_})));
    ASSERT_TRUE(second.wait(kTimeout));
    EXPECT_EQ(exit_code(second), 1);
    // The whole of standard error is compared: one line with the endpoint and the system's reason,
    // and nothing before or after it.
    EXPECT_EQ(second.err(),
              "corvane-dev-server: cannot bind " + endpoint_ + ": Address already in use\n");
    EXPECT_EQ(exchange(kList), kEmptyList) << "the first server must go on serving";
}

TEST_F(DevServerTest, CommandLine)
{
    // Begins with the full stop that ends the message before it, so the table below holds each
    // message without its final stop.
    const std::string tryHelp = ". Try 'corvane-dev-server --help' for more information.\n";
    const std::string notLoopback =
        "' is not a loopback endpoint (tcp://127.x.x.x:PORT, tcp://localhost:PORT, "
        "tcp://[::1]:PORT or ipc://PATH)";
    const std::string noPort =
        "' has no port the server can bind: give one from 1 to 65535, or * for one the system "
        "chooses";
    const std::string noPath =
        "' names no path of the server's own (an abstract name or * cannot be locked or "
        "removed): give ipc://PATH";
    // A null stdoutHas means that standard output is not looked at; an empty stderrLine means that
    // standard error must be empty. Some rows sit just past a limit: port 65536, 31 and 1048577
    // MiB, 100000001 accounts. "/run/" and 120 letters make the 125 bytes that the path message
    // names. Of the two long digit keys, the first has 41 characters and so fails by its length;
    // the second has the right 40 but ends in a quote, which Z85 does not contain.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* stdoutHas;
        std::string stderrLine;  // all of standard error, without the suffix
    } cases[] = {
        {{"--help"}, 0, "not a replacement", ""},
        {{"-h"}, 0, "not a replacement", ""},
        {{"--version"}, 0, "corvane-dev-server ", ""},
        // Words for what is wrong, not only that it is.
        {{"--endpoint", "tcp://127.0.0.1:0"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.0.0.1:0' has no port the server can bind: give one from 1 to "
         "65535, or * for one the system chooses"},
        {{"--endpoint", "tcp://127.0.0.1:65536"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.0.0.1:65536' has no port the server can bind: give one from 1 "
         "to 65535, or * for one the system chooses"},
        {{"--endpoint", "ipc:///run/" + std::string(120, 'p')},
         2,
         nullptr,
         "--endpoint: 'ipc:///run/" + std::string(120, 'p') +
             "' has a path of 125 bytes, and a socket's path has at most 107"},
        {{"--endpoint", "ipc://@abstract"},
         2,
         nullptr,
         "--endpoint: 'ipc://@abstract' names no path of the server's own (an abstract name or * "
         "cannot be locked or removed): give ipc://PATH"},
        {{"--endpoint", "tcp://0.0.0.0:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://0.0.0.0:5559" + notLoopback},
        {{"--endpoint", "tcp://192.168.1.1:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://192.168.1.1:5559" + notLoopback},
        {{"-e", "tcp://127.0.0.1:99999"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.0.0.1:99999" + noPort},
        {{"--endpoint=tcp://127.0.0.1:0"}, 2, nullptr, "--endpoint: 'tcp://127.0.0.1:0" + noPort},
        {{"--endpoint", "tcp://127.evil.example:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://127.evil.example:5559" + notLoopback},
        {{"--endpoint", "tcp://localhost.evil.example:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://localhost.evil.example:5559" + notLoopback},
        {{"--endpoint", "tcp://[::2]:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://[::2]:5559" + notLoopback},
        {{"--endpoint", "tcp://[::ffff:127.0.0.1]:5559"},
         2,
         nullptr,
         "--endpoint: 'tcp://[::ffff:127.0.0.1]:5559" + notLoopback},
        {{"--endpoint", "ipc://"}, 2, nullptr, "--endpoint: 'ipc://" + noPath},
        // libzmq would make up a path of its own, and no file named * may be touched.
        {{"--endpoint", "ipc://*"}, 2, nullptr, "--endpoint: 'ipc://*" + noPath},
        {{"--endpoint", "tcp://127.0.0.1:*", "--endpoint", "tcp://127.0.0.2:*"},
         2,
         nullptr,
         "--endpoint given twice ('tcp://127.0.0.2:*')"},
        {{"--max-accounts", "many"},
         2,
         nullptr,
         "--max-accounts: 'many' is not a number from 0 to 100000000"},
        {{"--max-accounts", "-1"},
         2,
         nullptr,
         "--max-accounts: '-1' is not a number from 0 to 100000000"},
        {{"--max-accounts", "100000001"},
         2,
         nullptr,
         "--max-accounts: '100000001' is not a number from 0 to 100000000"},
        {{"--max-memory", "31"},
         2,
         nullptr,
         "--max-memory: '31' is not a number of MiB from 32 to 1048576"},
        {{"--max-memory", "256M"},
         2,
         nullptr,
         "--max-memory: '256M' is not a number of MiB from 32 to 1048576"},
        {{"--max-memory", "1048577"},
         2,
         nullptr,
         "--max-memory: '1048577' is not a number of MiB from 32 to 1048576"},
        {{"--max-accounts"}, 2, nullptr, "option '--max-accounts' needs a value"},
        {{"--endpoint"}, 2, nullptr, "option '--endpoint' needs a value"},
        {{"--bogus"}, 2, nullptr, "unknown option '--bogus'"},
        {{"-x"}, 2, nullptr, "unknown option '-x'"},
        {{"serve"}, 2, nullptr, "unexpected argument 'serve'"},
        {{"--key-file", "k", "--allow-client-key", "0123456789012345678901234567890123456789!"},
         2,
         nullptr,
         "--allow-client-key: '0123456789012345678901234567890123456789!' is not a public key "
         "(40 characters of Z85); a file of public certificates goes in a directory for "
         "--allow-client-keys DIR, and corvane-client --pubkey FILE prints the key of one"},
        {{"--key-file", "k", "--allow-client-key", "012345678901234567890123456789012345678\""},
         2,
         nullptr,
         "--allow-client-key: '012345678901234567890123456789012345678\"' is not a public key "
         "(40 characters of Z85); a file of public certificates goes in a directory for "
         "--allow-client-keys DIR, and corvane-client --pubkey FILE prints the key of one"},
        // A file given where a key belongs is pointed to what takes one.
        {{"--key-file", "k", "--allow-client-key", "clients/alice.key"},
         2,
         nullptr,
         "--allow-client-key: 'clients/alice.key' is not a public key (40 characters of Z85); a "
         "file of public certificates goes in a directory for --allow-client-keys DIR, and "
         "corvane-client --pubkey FILE prints the key of one"},
        {{"--allow-client-key", "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID"},
         2,
         nullptr,
         "--allow-client-key needs --key-file"},
        {{"--key-file", "a", "--key-file", "b"}, 2, nullptr, "--key-file given twice ('b')"},
        {{"--key-file"}, 2, nullptr, "option '--key-file' needs a value"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure by its last argument. This needs at least one argument in
        // each row, since back() on an empty vector is undefined.
        SCOPED_TRACE(c.args.back());
        Child child;
        ASSERT_TRUE(child.start(CORVANE_DEV_SERVER_PATH, server_options(c.args)));
        ASSERT_TRUE(child.wait(kTimeout));
        // The status is 0 for help and version and 2 for a command line that is refused, which
        // sets it apart from the 1 of a server that cannot bind.
        EXPECT_EQ(exit_code(child), c.status);
        if (c.stdoutHas != nullptr) {
            EXPECT_NE(child.out().find(c.stdoutHas), std::string::npos) << child.out();
        }
        // With "-x" the whole of standard error must be "corvane-dev-server: unknown option '-x'"
        // followed by the hint. Comparing all of it also catches a second message or a stray
        // warning.
        EXPECT_EQ(child.err(),
                  c.stderrLine.empty() ? "" : "corvane-dev-server: " + c.stderrLine + tryHelp);
    }
}

TEST_F(DevServerTest, AccountsStopAtTheLimitGiven)
{
    // With a limit of 1 the first account fits and the second is the first one too many, so both
    // sides of the limit are tested with two requests.
    start_server("tcp://127.0.0.1:*", {"--max-accounts", "1"});
    EXPECT_EQ(
        exchange(R"({"command": "addUser", "username": "a", "role": "admin", "password": "p"})"),
        R"({"status":"ok","message":"user \"a\" added","username":"a","role":"admin"})");
    EXPECT_EQ(
        exchange(R"({"command": "addUser", "username": "b", "role": "admin", "password": "p"})"),
        R"({"status":"error","message":"no room for another account: the limit is 1"})");
}

TEST_F(DevServerTest, LogLinesShowUserNamesInPlainAscii)
{
    start_server();
    // U+202E turns the text after it around on a terminal; U+009B starts a
    // control sequence; invalid UTF-8 is refused before it is logged.
    exchange(R"({"command": "deleteUser", "username": "a\u202eb\u009bc\u00e9", "role": "admin"})");
    // The two characters \n in this raw string are a JSON escape, so the name the server gets
    // holds a real line feed. If it were logged as it is, one request would make two log lines.
    exchange(R"({"command": "deleteUser", "username": "line\nbreak", "role": "admin"})");
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    const std::string log = server_.err();
    // Neither user exists, so both requests end in "error", and each still gets its log line. The
    // log must show the characters as escapes again, also the accented letter, which is printable
    // but not ASCII.
    EXPECT_NE(log.find(R"(deleteUser "a\u202eb\u009bc\u00e9" error)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(deleteUser "line\nbreak" error)"), std::string::npos) << log;
    // Checks the log byte by byte. The cast matters where char is signed: there a byte of 0x80 or
    // more would be negative, and the number printed for it would be wrong.
    for (char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int{byte};
    }
}

}  // namespace

// A stop that comes while a request is handled ends the server after its
// reply has gone out and its client has taken it: corvane-client, which
// waits for whole connections only, loses a reply that it has not taken
// when the connection ends. Each round stops the server right after it has
// received the request.
TEST(DevServerStop, AStopWhileARequestIsHandledLetsItsClientTakeTheReply)
{
    // A plain TEST has no SetUp of a fixture, so the watchdog is started here and switched off at
    // the end.
    test_support::arm_watchdog(kWatchdogSeconds);
    // What happens between the stop and the reply depends on timing, so one good round would prove
    // little. Each round has a new server on a port the system chooses.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildOptions options = server_options({"--endpoint", "tcp://127.0.0.1:*"});
        // The two variables go into the server's environment only; the client's is built
        // separately below.
        options.environment.insert(options.environment.end(), {"LD_PRELOAD=" ZMQ_FAULT_SHIM_PATH,
                                                               "ZMQ_RAISE_AFTER=zmq_msg_recv"});
        Child server;
        ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, options));
        const std::optional<std::string> bound = bound_endpoint(server);
        ASSERT_TRUE(bound) << server.err();
        ChildOptions clientOptions;
        // The names listed are taken out so that settings from the shell running the tests cannot
        // send the client to another server or make it use a key. The password then goes back in
        // with a value of the test's own.
        clientOptions.environment =
            test_support::environment_without({"CORVANE_PASSWORD", "CORVANE_SERVER",
                                               "CORVANE_SERVER_KEY", "CORVANE_SERVER_KEY_FILE"});
        clientOptions.environment.push_back("CORVANE_PASSWORD=pw");
        clientOptions.newSession = true;
        clientOptions.args = {"--server", *bound, "--timeout", "10", "add", "2"};
        Child client;
        ASSERT_TRUE(client.start(CORVANE_CLIENT_PATH, clientOptions));
        ASSERT_TRUE(client.wait(kTimeout));
        // Status 0 and the text of the reply together show that the client took its answer before
        // the connection ended.
        EXPECT_EQ(exit_code(client), 0) << client.err();
        EXPECT_NE(client.out().find(R"("message":"user \"user2\" added")"), std::string::npos)
            << client.out();
        // The test sends no signal in this loop. The stop raised inside the server is the only
        // thing that ends it, so a wait that runs out here means that the stop was lost.
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 0) << server.err();
        // The log line shows that the request was carried out, not just answered, before the
        // server ended.
        EXPECT_NE(server.err().find("addUser \"user2\" ok"), std::string::npos) << server.err();
    }
    test_support::arm_watchdog(0);
}
