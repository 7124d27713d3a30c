// The built corvane-client when its surroundings fail: messaging calls that
// are interrupted or fail (made to by a preloaded shim), too few descriptors,
// output that cannot be written, and standard descriptors that are closed or
// cannot be read.
#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

using FailureTest = ClientTest;
using DescriptorTest = ClientTest;

// The client with its messaging calls made to fail by the preloaded shim:
// call fails with error count times, or always when count is negative.
ChildOptions with_fault(const char* call, int error, int count)
{
    ChildOptions options;
    options.environment =
        environment_without({"CORVANE_PASSWORD", "CORVANE_SERVER", "CORVANE_TIMEOUT", "LD_PRELOAD",
                             "ZMQ_FAULT_CALL", "ZMQ_FAULT_ERRNO", "ZMQ_FAULT_COUNT"});
    options.environment.emplace_back(std::string("CORVANE_PASSWORD=") + kPassword);
    options.environment.emplace_back(std::string("LD_PRELOAD=") + ZMQ_FAULT_SHIM_PATH);
    options.environment.emplace_back(std::string("ZMQ_FAULT_CALL=") + call);
    options.environment.emplace_back("ZMQ_FAULT_ERRNO=" + std::to_string(error));
    if (count >= 0) {
        options.environment.emplace_back("ZMQ_FAULT_COUNT=" + std::to_string(count));
    }
    options.newSession = true;
    return options;
}

// A call that was interrupted, or a socket that took nothing for now, is
// tried again: the session goes on as if nothing had happened.
TEST_F(FailureTest, InterruptedCallsAndASocketThatTakesNothingAreRetried)
{
    const struct {
        const char* call;
        int error;
        std::vector<std::string> args;
    } cases[] = {
        {"zmq_send", EINTR, {}},
        {"zmq_msg_recv", EINTR, {}},
        {"poll", EINTR, {"--timeout", "5"}},  // the waits, for input, a connection and a reply
        // The client waits until the socket can take the request, then sends.
        {"zmq_send", EAGAIN, {"--timeout", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + zmq_strerror(c.error));
        ChildOptions options = with_fault(c.call, c.error, 3);
        options.args = c.args;
        Child child;
        run_session(child, {c.call, "6\n5\n7\n", {list(), current()}}, options);
    }
}

TEST_F(FailureTest, AFailedSendOrReceiveIsReportedNeverPrintedAsAReply)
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
        ChildOptions options = with_fault(c.call, c.error, -1);
        options.args = at(peer);
        Child child;
        run(child, options, "6\n6\n7\n");
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.err(), std::string("corvane-client: ") + c.call +
                                   " failed: " + zmq_strerror(c.error) + "\n");
        // Nothing past the failed exchange: no reply line and no second
        // request. The "Sending" line comes before the send, as the console
        // has always had it.
        EXPECT_EQ(child.out(), console_output({list().unanswered()}));
        EXPECT_LE(peer.requests().size(), 1U);
    }
}

TEST_F(FailureTest, TooFewDescriptorsAreOneLineAndStatus1AtEveryLimit)
{
    // libzmq aborts at some of these limits instead of failing; the client
    // must never get that far.
    Peer peer;
    ASSERT_TRUE(peer.start());
    for (long limit = 4; limit <= 20; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        for (const bool console : {false, true}) {
            ChildOptions options = client(
                at(peer, console ? std::vector<std::string>{} : std::vector<std::string>{"list"}));
            options.openFileLimit = limit;
            Child child;
            run(child, options, console ? "6\n7\n" : "");
            const int status = exit_code(child);
            if (limit < 19) {  // the standard three and the 16 the client needs
                EXPECT_EQ(status, 1);
                EXPECT_EQ(child.err(),
                          "corvane-client: too few file descriptors: the client needs 16 besides "
                          "standard input, output and error, and the open-file limit (ulimit "
                          "-n) is " +
                              std::to_string(limit) + "\n");
                EXPECT_EQ(child.out(), "");
            } else {
                EXPECT_EQ(status, 0) << child.err();
            }
        }
    }
}

TEST_F(FailureTest, AMessagingFailureNamesTheCallAndEndsWithStatus1)
{
    // A descriptor limit the client's check passes, and a socket that fails.
    Peer peer;
    ASSERT_TRUE(peer.start());
    ChildOptions options = with_fault("zmq_socket", EMFILE, -1);
    options.args = at(peer);
    Child child;
    run(child, options, "6\n7\n");
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_NE(child.err().find("zmq_socket failed: Too many open files"), std::string::npos)
        << child.err();
    EXPECT_EQ(child.out().find("Received"), std::string::npos) << child.out();
}

TEST_F(FailureTest, OutputThatCannotBeWrittenIsAFailure)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    ChildOptions options = client(at(peer));
    options.stdoutPath = "/dev/full";
    Child child;
    run(child, options, "7\n");
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_NE(child.err().find("standard output"), std::string::npos) << child.err();
}

TEST_F(FailureTest, NoRequestThatChangesSomethingLeavesOnceOutputHasFailed)
{
    // As under a supervisor that ignores SIGPIPE: a write to a reader that
    // has gone fails, and the client must stop at the first such failure.
    std::string deletes;
    for (int i = 0; i < 3000; ++i) {
        deletes += "2\n1\n";
    }
    const struct {
        const char* name;
        std::vector<std::string> commands;
        std::string input;
        std::size_t sent;  // requests the server may see
    } cases[] = {
        {"console", {}, deletes, 0},
        {"one-shot", {"delete", "user1", "delete", "user2"}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(peer.start());
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);  // nobody reads
        ChildOptions options = client(at(peer, c.commands));
        options.stdoutFd = out[1];
        options.ignoreSigpipe = true;
        Child child;
        ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
        close(out[1]);
        child.write_stdin(c.input);
        child.close_stdin();
        ASSERT_TRUE(child.wait(kChildTimeout));
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.err(), "corvane-client: writing standard output failed: Broken pipe\n");
        // The one-shot's first reply is what fails to be written.
        EXPECT_EQ(peer.requests().size(), c.sent);
    }
}

TEST_F(DescriptorTest, AReadErrorOnStandardInputIsNotItsEnd)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ChildOptions options = client(at(peer));
    options.stdinFd = directory;
    Child child;
    run(child, options);
    close(directory);
    EXPECT_EQ(exit_code(child), 1);
    EXPECT_EQ(child.out(), console_output({}));
    EXPECT_EQ(child.err(), "corvane-client: reading standard input failed: Is a directory\n");
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DescriptorTest, ClosedStandardDescriptorsAtStart)
{
    Peer peer;
    ASSERT_TRUE(peer.start());
    {
        SCOPED_TRACE("standard output closed");
        ChildOptions options = client(at(peer));
        options.closeStdout = true;
        Child child;
        run(child, options, "6\n7\n");
        EXPECT_EQ(exit_code(child), 1);
        EXPECT_EQ(child.err(), "corvane-client: standard output is closed; nothing sent\n");
    }
    {
        SCOPED_TRACE("standard input closed: the end of input");
        ChildOptions options = client(at(peer));
        options.closeStdin = true;
        Child child;
        run(child, options);
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.out(), console_output({}));
    }
    {
        SCOPED_TRACE("standard error closed");
        // A multipart reply makes the client write to stderr, which must not
        // be a descriptor of the messaging library's.
        Peer parts;
        parts.add_parts(0, {"more"});
        ASSERT_TRUE(parts.start());
        ChildOptions options = client(at(parts, {"list", "current"}));
        options.closeStderr = true;
        Child child;
        run(child, options);
        EXPECT_EQ(exit_code(child), 0);
        EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
        EXPECT_EQ(child.err(), "");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
