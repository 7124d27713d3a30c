// The server's log where it fails to take lines, as on a full disk: a write
// cut short, then writes that fail, then space again. The log must hold
// whole lines only, and a note must count every line it lost.
#include "dev_server_fixture.h"

#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>

namespace dev_server_test {
namespace {

const std::regex kRequestLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ listAllUsers - ok)");
const std::regex kNoteLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\d+) log lines? (was|were) dropped while the log could not be written)");
const std::string kNoteEnd = " dropped while the log could not be written\n";

// What a log holds: its request lines, the lines its notes count, and the
// lines that are neither (cut, glued together, or holding zero bytes).
struct LogCount {
    std::size_t requests = 0;
    unsigned long long counted = 0;
    std::size_t notes = 0;
    std::vector<std::string> strays;
};

LogCount count_lines(const std::string& log)
{
    LogCount count;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch note;
        if (std::regex_match(line, kRequestLine)) {
            ++count.requests;
        } else if (std::regex_match(line, note, kNoteLine)) {
            ++count.notes;
            count.counted += std::stoull(note[1].str());
        } else {
            count.strays.push_back(line);
        }
    }
    if (!log.empty() && log.back() != '\n') {
        count.strays.push_back("<no newline at the end>");
    }
    return count;
}

// Every request is in the log as a whole line, or counted in a note; some
// were lost when lossy.
void expect_whole_and_counted(const std::string& log, std::size_t requests, bool lossy = true)
{
    const LogCount count = count_lines(log);
    EXPECT_TRUE(count.strays.empty()) << "not a whole line: \"" << count.strays.front() << "\"\n"
                                      << log;
    if (lossy) {
        EXPECT_GT(count.counted, 0U) << "no line was lost, so nothing was tested\n" << log;
    }
    EXPECT_EQ(count.requests + count.counted, requests)
        << count.requests << " logged and " << count.counted << " counted\n"
        << log;
}

constexpr int kRequestsWhileFull = 300;  // about 11 KiB of lines
constexpr int kRequestsAfter = 5;

// A file in which the log has no room beyond a size, as on a full disk: the
// write that reaches it is cut short and the ones after it fail (RLIMIT_FSIZE,
// EFBIG), until the test lifts the limit of the running server.
struct FullFileCase {
    const char* name;
    int openFlags;  // besides O_WRONLY | O_CREAT
    long room;      // bytes, the file size limit
};

void PrintTo(const FullFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullLogFileTest : public DevServerTest, public ::testing::WithParamInterface<FullFileCase> {};

INSTANTIATE_TEST_SUITE_P(DevServerLog, FullLogFileTest,
                         ::testing::Values(FullFileCase{"Truncated", O_TRUNC, 4000},
                                           FullFileCase{"Appended", O_APPEND, 4000},
                                           // Not even the first line fits whole.
                                           FullFileCase{"RoomForPartOfALine", O_TRUNC, 20}),
                         [](const ::testing::TestParamInfo<FullFileCase>& info) {
                             return info.param.name;
                         });

TEST_P(FullLogFileTest, KeepsWholeLinesAndCountsTheLostOnes)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY) {
        GTEST_SKIP() << "the file size limit cannot be lifted again here";
    }
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.made());
    const std::string path = scratch / "log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | GetParam().openFlags, 0600);
    ASSERT_GE(fd, 0);
    ChildOptions options = server_options({});
    options.stderrFd = fd;
    options.fileSizeLimit = GetParam().room;
    start_server("tcp://127.0.0.1:*", {}, options);
    close(fd);
    for (int i = 0; i < kRequestsWhileFull; ++i) {
        ASSERT_EQ(exchange(kList), kEmptyList) << "request " << i + 1 << " got no reply";
    }
    EXPECT_LE(file_text(path).size(), static_cast<std::size_t>(GetParam().room));

    // Space again: the server tells of what it lost without another line
    // to write, then logs on.
    const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server_.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0) << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (file_text(path).find(kNoteEnd) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(file_text(path).find(kNoteEnd), std::string::npos) << "no note once space came back";
    for (int i = 0; i < kRequestsAfter; ++i) {
        ASSERT_EQ(exchange(kList), kEmptyList);
    }
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    const std::string log = file_text(path);
    expect_whole_and_counted(log, kRequestsWhileFull + kRequestsAfter);
    EXPECT_EQ(count_lines(log).notes, 1U) << log;
}

// A pipe (or terminal) cannot be cut back: a line that it took part of is
// finished first once it takes bytes again. The preloaded shim cuts the
// first write to the log short and fails the calls after it with ENOSPC.
struct FailingPipeCase {
    const char* name;
    int failingCalls;  // the short write among them
    int shortBytes;    // what the short write takes of the line
    bool lossy;        // lines behind the cut one are lost (else it may be all)
};

void PrintTo(const FailingPipeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailingLogPipeTest : public DevServerTest,
                           public ::testing::WithParamInterface<FailingPipeCase> {};

INSTANTIATE_TEST_SUITE_P(DevServerLog, FailingLogPipeTest,
                         ::testing::Values(FailingPipeCase{"CutInTheStamp", 20, 10, true},
                                           FailingPipeCase{"CutBeforeTheNewline", 20, 38, true},
                                           FailingPipeCase{"OneFailureAfterTheCut", 2, 10, false}),
                         [](const ::testing::TestParamInfo<FailingPipeCase>& info) {
                             return info.param.name;
                         });

TEST_P(FailingLogPipeTest, FinishesTheCutLineAndCountsTheLostOnes)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ChildOptions options = server_options({});
    options.environment.insert(options.environment.end(),
                               {"LD_PRELOAD=" ZMQ_FAULT_SHIM_PATH, "ZMQ_FAULT_CALL=write",
                                "ZMQ_FAULT_ERRNO=" + std::to_string(ENOSPC),
                                "ZMQ_FAULT_COUNT=" + std::to_string(GetParam().failingCalls),
                                "ZMQ_FAULT_SHORT=" + std::to_string(GetParam().shortBytes)});
    options.stderrFd = ends[1];
    start_server("tcp://127.0.0.1:*", {}, options);
    close(ends[1]);
    // Each request's line is one more write that fails, until they pass.
    constexpr int kRequests = 100;  // a pipe's worth of lines, and more than the failing calls
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(exchange(kList), kEmptyList) << "request " << i + 1 << " got no reply";
    }
    server_.signal(SIGTERM);
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        pollfd ready{ends[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "the log did not end";
            break;
        }
        char buffer[65536];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        log.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    expect_whole_and_counted(log, kRequests, GetParam().lossy);
}

}  // namespace
}  // namespace dev_server_test
