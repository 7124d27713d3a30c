// The programs that a test starts through test_support::Child end with the
// test however the test ends. A stand-in test (child_process_standin) starts
// one and is killed with SIGKILL, as CTest ends a test at its time limit, so
// that no destructor of the stand-in runs; the program must be gone after.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;

namespace {

// How long a program may take to go once its test was killed; the kernel
// sends the signal as the test ends, so this only bounds the wait.
constexpr auto kGoneWithin = 10s;
constexpr unsigned kWatchdogSeconds = 50;  // below the CTest time limit of 60 s

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::arm_watchdog(kWatchdogSeconds);
        // The stand-in's child comes to this process when the stand-in dies,
        // rather than to the machine's init (which need not reap it): its end
        // is then seen by waitpid, and a child that stays is ended here.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    }
    void TearDown() override { test_support::arm_watchdog(0); }
};

// The first word of the command line of process pid; empty once it has gone.
std::string program_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

// The process id that the stand-in prints, once it has printed it.
std::optional<pid_t> printed_pid(Child& standin)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && standin.running()) {
        const std::string out = standin.out();
        if (out.find('\n') != std::string::npos) {
            return static_cast<pid_t>(std::stol(out));
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// True once the child pid runs program: it has passed its exec.
bool runs(pid_t pid, const std::string& program)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (program_of(pid) == program) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct Case {
    const char* name;
    std::vector<std::string> standinArgs;  // what the stand-in is told to start
    bool waitsForPeer;                     // the program's request reaches the peer first
};

TEST_F(ChildProcessTest, AProgramEndsWithTheTestThatStartedItWhenThatTestIsKilled)
{
    // A peer that takes the client's request and never answers: the client
    // would wait for it forever.
    test_support::Peer silent;
    ASSERT_TRUE(silent.start([](std::size_t, const std::string&) { return std::nullopt; }));
    const Case cases[] = {
        {"a client waiting for its reply",
         {CORVANE_CLIENT_PATH, "--server", silent.endpoint(), "list"},
         true},
        // Out of the test's process group, where no kill of the group reaches.
        {"a server in a session of its own",
         {"--new-session", CORVANE_DEV_SERVER_PATH, "--endpoint", "tcp://127.0.0.1:*"},
         false},
    };
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options;
        options.args = c.standinArgs;
        options.environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
        Child standin;
        ASSERT_TRUE(standin.start(CHILD_PROCESS_STANDIN_PATH, options));
        const std::optional<pid_t> started = printed_pid(standin);
        ASSERT_TRUE(started) << "the stand-in printed no process id: " << standin.err();
        const pid_t pid = *started;
        const std::string program =
            c.standinArgs[0] == "--new-session" ? c.standinArgs[1] : c.standinArgs[0];
        ASSERT_TRUE(runs(pid, program))
            << "process " << pid << " runs '" << program_of(pid) << "', not " << program;
        if (c.waitsForPeer) {
            ++requests;
            ASSERT_TRUE(silent.wait_for_requests(requests, 10s));
        }

        standin.signal(SIGKILL);
        ASSERT_TRUE(standin.wait(10s));
        ASSERT_TRUE(WIFSIGNALED(standin.status()) && WTERMSIG(standin.status()) == SIGKILL)
            << "status " << standin.status();

        // The program is this process's child now: its end is seen here.
        int status = 0;
        pid_t reaped = 0;
        const auto deadline = std::chrono::steady_clock::now() + kGoneWithin;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (reaped == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << program << " (process " << pid << ") still ran "
                          << std::chrono::duration_cast<std::chrono::seconds>(kGoneWithin).count()
                          << " s after the test that started it was killed";
            continue;
        }
        ASSERT_EQ(reaped, pid) << std::strerror(errno);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
}

// The signal that ends a child follows the thread that started it: a child
// started from a thread that ends would be killed with it, so only the main
// thread starts children.
TEST_F(ChildProcessTest, OnlyTheMainThreadStartsAChild)
{
    ChildOptions options;
    options.args = {"-c", "exit 3"};
    Child offMain;
    bool started = true;
    std::thread([&] { started = offMain.start("/bin/sh", options); }).join();
    EXPECT_FALSE(started);
    Child onMain;
    ASSERT_TRUE(onMain.start("/bin/sh", options));
    ASSERT_TRUE(onMain.wait(10s));
    EXPECT_EQ(test_support::exit_code(onMain), 3);
}

}  // namespace
