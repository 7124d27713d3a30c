// Runs the client and the bare loops against each peer on port 5559 and
// prints the figures as Markdown tables: medians of paired, alternating runs
// with their min and max. It measures and prints; it asserts nothing.
//   bench_driver BIN_DIR BENCH_DIR [EXCHANGES [PAIRS]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.h>

// Starts each program as a child process, times it with run, and turns the samples into medians
// and paired ratios. main describes the programs and peers in one Setup, then hands one Results
// through the measuring and printing steps. Later steps read what earlier ones stored:
// print_targets needs the ratios and RSS figures that print_exchanges and print_rss fill in, and
// measure_curve needs the plain client runs of measure_exchanges. The peers share one port, so
// each is stopped before the next is started. A measured program that fails ends the whole
// benchmark with status 1.
extern char** environ;

namespace {

constexpr const char* kEndpoint = "tcp://127.0.0.1:5559";
// Separate from the PAIRS argument, which does not change it. Being even, it lets each program go
// first in half of the pairs, 15 of 30.
constexpr int kStartupPairs = 30;
constexpr long kCallgrindSmall = 1000;  // exchanges; the difference of two runs
constexpr long kCallgrindLarge = 3000;  // leaves out start-up and exit
constexpr long kCurveChain = 2000;      // requests on one encrypted connection

// What one finished child cost. The memory figure is ru_maxrss unchanged, which Linux reports in
// KiB.
struct Run {
    double wallSeconds;
    double cpuSeconds;  // user + sys
    long maxRssKiB;
};

struct Stats {
    double median, min, max;
};

// Takes its own copy because it sorts, so the caller's samples keep their run order, which ratios
// depends on. The vector must hold at least one value, since front and back are read without a
// check.
Stats stats_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count has no middle element, so the two around the middle are averaged: 1, 2, 3, 4
    // gives (2 + 3) / 2 = 2.5, while five values give values[2].
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string fmt(double value, int decimals = 2)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Gives the median with its range, such as "1.02 (0.99–1.05)", all three rounded alike.
std::string fmt(const Stats& s, int decimals = 2)
{
    return fmt(s.median, decimals) + " (" + fmt(s.min, decimals) + "–" + fmt(s.max, decimals) + ")";
}

// Starts a child without waiting for it; the caller must reap the pid with wait4 or waitpid.
// args[0] has to be a path, because posix_spawn does not search PATH. The child inherits this
// process's environment.
pid_t spawn(const std::vector<std::string>& args, const std::string& stdinPath,
            const char* stdoutPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    // Opened without O_CREAT, so stdoutPath must already exist, as /dev/null does.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // posix_spawn wants char* but does not write through it. The pointers refer to the strings
        // in args, which outlive the call.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // The argument array must end in a null pointer, or the callee would read past it.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs one program to its end and returns its cost. The wall time spans process creation, the work
// and the exit, so start-up is part of every sample.
Run run(const std::vector<std::string>& args, const std::string& stdinPath)
{
    // A steady clock, so that an adjustment of the system time during a run cannot distort the
    // difference.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, stdinPath, "/dev/null");
    int status = 0;
    rusage usage{};
    // wait4 rather than waitpid, because it also returns the resource usage of this one child
    // instead of a total over all children so far.
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    // A run that was killed by a signal or reported an error would give a meaningless time, so it
    // stops the benchmark instead of entering a median.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s ended with status %d\n", args[0].c_str(), status);
        std::exit(1);
    }
    // Joins the two parts of a timeval: 1 s and 250000 µs become 1.25.
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {std::chrono::duration<double>(end - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// Finds out whether something accepts TCP connections on the port by connecting and closing at
// once. It cannot tell which process answered, so main checks that the port is free before the
// first peer starts.
bool port_listening()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5559);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Returns once the peer accepts connections, so no measured run includes the peer's own start-up.
// The caller must pass the pid to stop_peer before starting another peer on the port.
pid_t start_peer(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, "/dev/null", "/dev/null");
    // Polls every 10 ms for at most 200 rounds, about two seconds, and leaves early as soon as a
    // connection succeeds.
    for (int i = 0; i < 200 && !port_listening(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port_listening()) {
        std::fprintf(stderr, "bench: %s did not start listening\n", args[0].c_str());
        std::exit(1);
    }
    return pid;
}

void stop_peer(pid_t pid)
{
    kill(pid, SIGTERM);
    // Waits for the process to be gone, so the next start_peer cannot mistake the old peer for the
    // new one.
    waitpid(pid, nullptr, 0);
}

// N mixed commands, the same for every program: lists, the current user,
// logouts, reports, deletes of user3 and a number outside the menu, then 7.
std::string write_input(long exchanges)
{
    // Each entry costs one exchange: "2 3" is a single delete, the command and then its user
    // number. For 8 exchanges the file holds the six entries, then 6 and 5 again, then the closing
    // 7.
    static const char* const kMix[] = {"6", "5", "4", "0", "2 3", "8"};
    char path[] = "/tmp/corvane-bench-XXXXXX";
    // mkstemp creates the file under a unique name and fills in the X's of path. The descriptor is
    // not needed, since the stream opens the file again by name. The caller removes the file.
    const int fd = mkstemp(path);
    close(fd);
    std::ofstream out(path);
    for (long i = 0; i < exchanges; ++i) {
        out << kMix[i % 6] << '\n';
    }
    // Ends the menu loop. With exchanges = 0 this is the only line, which makes the input for the
    // start-up runs.
    out << "7\n";
    return path;
}

// Wall times in ms of kStartupPairs runs of each program, taking turns at
// going first so that neither gains from the other's warm caches.
std::pair<std::vector<double>, std::vector<double>> alternating_pairs(
    const std::vector<std::string>& first, const std::vector<std::string>& second,
    const std::string& stdinPath)
{
    std::vector<double> a;
    std::vector<double> b;
    for (int i = 0; i < kStartupPairs; ++i) {
        // Whichever goes first, element i of both vectors comes from the same round, so that
        // ratios can divide neighbours in time.
        if (i % 2 == 0) {
            a.push_back(run(first, stdinPath).wallSeconds * 1e3);
            b.push_back(run(second, stdinPath).wallSeconds * 1e3);
        } else {
            b.push_back(run(second, stdinPath).wallSeconds * 1e3);
            a.push_back(run(first, stdinPath).wallSeconds * 1e3);
        }
    }
    return {a, b};
}

// Runs args under tool, which writes its summary to outFile, and returns
// the last figure that figure_of finds in the summary's lines (it returns
// -1 for a line without one).
long tool_figure(std::vector<std::string> tool, const std::string& outFile,
                 const std::vector<std::string>& args, const std::string& stdinPath,
                 long (*figure_of)(const std::string& line))
{
    // The measured program and its arguments follow the tool's own options, so the tool starts it
    // as its child. tool is taken by value for this reason.
    tool.insert(tool.end(), args.begin(), args.end());
    // Only the summary file matters here; the returned times are dropped. run has waited for the
    // tool to end, so the file is complete when it is opened.
    run(tool, stdinPath);
    std::ifstream in(outFile);
    std::string line;
    // Stays 0 if no line holds a figure.
    long figure = 0;
    while (std::getline(in, line)) {
        if (const long found = figure_of(line); found >= 0) {
            figure = found;
        }
    }
    // Removed after reading, so a later call cannot pick up this run's summary.
    std::remove(outFile.c_str());
    return figure;
}

// Counts the instructions of one whole run, start-up and exit included; per_exchange_counts takes
// those out by subtraction.
long callgrind_instructions(const std::vector<std::string>& args, const std::string& stdinPath)
{
    const std::string outFile = "/tmp/corvane-bench-callgrind.out";
    return tool_figure(
        {"/usr/bin/valgrind", "--tool=callgrind", "--vgdb=no", "--callgrind-out-file=" + outFile},
        outFile, args, stdinPath, [](const std::string& line) {
            // Either line carries the total. The rfind with position 0 tests only the start of the
            // line, so it works as a starts-with check.
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                // Parsing begins after the colon and strtol skips the blank: "summary: 123456"
                // gives 123456.
                return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
            return -1L;
        });
}

// System calls of a whole run, every thread (strace -f -c), from the
// summary's total line.
long strace_calls(const std::vector<std::string>& args, const std::string& stdinPath)
{
    char outFile[] = "/tmp/corvane-bench-strace-XXXXXX";
    // Called for the side effect of creating a unique file; strace then overwrites it through the
    // name given with -o.
    close(mkstemp(outFile));
    return tool_figure({"/usr/bin/strace", "-f", "-c", "-o", outFile}, outFile, args, stdinPath,
                       [](const std::string& line) {
                           if (line.find(" total") == std::string::npos) {
                               return -1L;
                           }
                           // "100.00 seconds usecs/call calls errors total":
                           // calls is the fourth field.
                           std::istringstream fields(line);
                           // Read only to step over the columns before calls. A line "100.00
                           // 0.004000 2 2000 10 total" gives 2000, and the errors column may be
                           // blank because it comes after.
                           std::string percent, seconds, perCall;
                           long calls = -1;
                           fields >> percent >> seconds >> perCall >> calls;
                           return calls;
                       });
}

// The programs measured and the peers they talk to.
struct Program {
    std::string name;
    std::vector<std::string> args;
};

// What is measured and how often. main fills it once and the steps then read it through const
// references.
struct Setup {
    std::string bin;       // the client's and the development server's build directory
    std::string benchBin;  // the benchmark programs'
    long exchanges = 20000;
    int pairs = 5;
    Program client, consoleLoop, bareLoop;
    Program repPeer, devServer;

    // Pointers to this object's own members, valid only as long as it lives. The order client,
    // console loop, bare loop is relied on by per_exchange_counts, which matches names to figures
    // by index.
    std::vector<const Program*> programs() const { return {&client, &consoleLoop, &bareLoop}; }
    std::vector<const Program*> peers() const { return {&repPeer, &devServer}; }
};

// The runs of the three programs against one peer.
struct PeerRuns {
    std::vector<Run> client, consoleLoop, bareLoop;

    std::vector<Run>& of(const Setup& setup, const Program& program)
    {
        // Tells the programs apart by address, not by name. The argument must therefore point into
        // this same Setup; a copy of a Program would fall through to bareLoop.
        return &program == &setup.client        ? client
               : &program == &setup.consoleLoop ? consoleLoop
                                                : bareLoop;
    }
};

// Figures gathered on the way to print_targets. Some are set by the measuring steps and some by
// the printing ones, so leaving out a table also leaves its target at zero.
struct Results {
    PeerRuns withRepPeer, withDevServer;
    Stats exchangeVsConsoleRep{}, exchangeVsConsoleDev{};
    double clientRss = 0, consoleLoopRss = 0, bareLoopRss = 0;
    Stats startRatio{}, oneShotRatio{};
    double clientInstructions = 0, consoleLoopInstructions = 0, bareLoopInstructions = 0;
    double clientCalls = 0, consoleLoopCalls = 0, bareLoopCalls = 0;
    Stats curveChainRatio{};
    Stats curveVsBare{}, curveVsPlain{}, curveOneShotRatio{};
};

// A whole decimal number from min to max, or nothing.
std::optional<long> parse_count(const char* text, long min, long max)
{
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // Requiring stop == end rejects trailing characters, so "20k" gives nothing instead of 20.
    // Empty text and values too large for a long come back as errors from from_chars.
    if (error != std::errc() || stop != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// Spreads each run's wall or CPU time over its exchanges, in µs: 0.5 s over 20000 exchanges is 25
// µs. Start-up and exit are included in that share.
std::vector<double> per_exchange(const std::vector<Run>& runs, long exchanges, bool cpu)
{
    std::vector<double> v;
    for (const Run& r : runs) {
        v.push_back((cpu ? r.cpuSeconds : r.wallSeconds) / static_cast<double>(exchanges) * 1e6);
    }
    return v;
}

// Divides run by run and then takes the median, so drift that slows both runs of a pair largely
// cancels. For 10, 12, 11 against 10, 10, 11 the ratios are 1.0, 1.2, 1.0 with median 1.0, whereas
// dividing the two medians would give 1.1. Unpaired runs at the end are ignored.
Stats ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> v;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        v.push_back(a[i] / b[i]);
    }
    return stats_of(v);
}

// Each program in turn against each peer, the order turning each round.
void measure_exchanges(const Setup& setup, const std::string& input, Results& results)
{
    for (const Program* peer : setup.peers()) {
        PeerRuns& runs = peer == &setup.repPeer ? results.withRepPeer : results.withDevServer;
        const pid_t peerPid = start_peer(peer->args);
        const auto programs = setup.programs();
        // One run of each program whose result is discarded, so that the first kept round does not
        // pay for cold caches.
        for (const Program* program : programs) {
            run(program->args, input);  // warm-up
        }
        for (int round = 0; round < setup.pairs; ++round) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                // Round 0 runs client, console loop, bare loop; round 1 starts with the console
                // loop and round 2 with the bare loop. Each program still runs once per round,
                // which keeps the vectors aligned for ratios.
                const Program& program =
                    *programs[(k + static_cast<std::size_t>(round)) % programs.size()];
                runs.of(setup, program).push_back(run(program.args, input));
            }
        }
        stop_peer(peerPid);
    }
}

// Prints a row per peer and program, and also stores the ratios to the console loop that
// print_targets judges later.
void print_exchanges(const Setup& setup, Results& results)
{
    std::printf(
        "## Time per exchange (µs)\n\n| peer | program | wall per exchange | client ÷ it | "
        "user+sys CPU per exchange |\n|---|---|---|---|---|\n");
    for (const Program* peer : setup.peers()) {
        PeerRuns& runs = peer == &setup.repPeer ? results.withRepPeer : results.withDevServer;
        const auto client = per_exchange(runs.client, setup.exchanges, false);
        for (const Program* program : setup.programs()) {
            const std::vector<Run>& mine = runs.of(setup, *program);
            const auto wall = per_exchange(mine, setup.exchanges, false);
            // For the client's own row this is the client against itself, so a dash is printed in
            // its place.
            const Stats ratio = ratios(client, wall);
            if (program == &setup.consoleLoop) {
                (peer == &setup.repPeer ? results.exchangeVsConsoleRep
                                        : results.exchangeVsConsoleDev) = ratio;
            }
            std::printf("| %s | %s | %s | %s | %s |\n", peer->name.c_str(), program->name.c_str(),
                        fmt(stats_of(wall)).c_str(),
                        program == &setup.client ? "—" : fmt(ratio, 3).c_str(),
                        fmt(stats_of(per_exchange(mine, setup.exchanges, true))).c_str());
        }
    }
}

void print_rss(const Setup& setup, Results& results)
{
    // Takes the largest value over the runs, not the median, as the question is how much memory a
    // program can reach.
    const auto peak = [](const std::vector<Run>& runs) {
        std::vector<double> v;
        for (const Run& r : runs) {
            v.push_back(static_cast<double>(r.maxRssKiB));
        }
        return stats_of(v).max;
    };
    results.clientRss = peak(results.withRepPeer.client);
    results.consoleLoopRss = peak(results.withRepPeer.consoleLoop);
    results.bareLoopRss = peak(results.withRepPeer.bareLoop);
    std::printf(
        "\n## Peak RSS (KiB), runs against the minimal REP peer\n\n| program | peak RSS | client − "
        "it |\n|---|---|---|\n");
    const std::pair<const Program*, double> rows[] = {{&setup.client, results.clientRss},
                                                      {&setup.consoleLoop, results.consoleLoopRss},
                                                      {&setup.bareLoop, results.bareLoopRss}};
    for (const auto& [program, rss] : rows) {
        std::printf("| %s | %.0f | %+.0f |\n", program->name.c_str(), rss, results.clientRss - rss);
    }
}

// Start-up to exit, and a one-shot list, each against its bare program.
void measure_start_to_exit(const Setup& setup, const std::string& exitInput, Results& results)
{
    // The client on input 7 against the bare program, which opens its socket
    // and ends without an exchange.
    const std::vector<std::string> bare0 = {setup.benchBin + "/bare_req_loop", kEndpoint, "0"};
    // Both sides need no exchange, so what is compared is process start, socket set-up and exit.
    // The peer that main started keeps listening meanwhile.
    const auto [clientStart, bareStart] = alternating_pairs(setup.client.args, bare0, exitInput);
    results.startRatio = ratios(clientStart, bareStart);
    std::printf(
        "\n## Start-up to exit (ms), %d alternating pairs\n\n| program | wall time | client ÷ it "
        "|\n|---|---|---|\n",
        kStartupPairs);
    std::printf("| corvane-client, input 7 | %s | — |\n", fmt(stats_of(clientStart), 3).c_str());
    std::printf("| bare program | %s | %s |\n", fmt(stats_of(bareStart), 3).c_str(),
                fmt(results.startRatio, 3).c_str());

    // `corvane-client list` against a bare program that connects, sends the
    // same request, prints the reply and ends.
    const auto [oneShot, bareOneShot] =
        alternating_pairs({setup.bin + "/corvane-client", "list"},
                          {setup.benchBin + "/bare_one_shot", kEndpoint}, exitInput);
    results.oneShotRatio = ratios(oneShot, bareOneShot);
    std::printf(
        "\n## One-shot list, start to exit (ms), %d alternating pairs, minimal REP peer\n\n| "
        "program | wall time | client ÷ it |\n|---|---|---|\n",
        kStartupPairs);
    std::printf("| corvane-client list | %s | — |\n", fmt(stats_of(oneShot), 3).c_str());
    std::printf("| bare one-shot program | %s | %s |\n", fmt(stats_of(bareOneShot), 3).c_str(),
                fmt(results.oneShotRatio, 3).c_str());
}

// A count per exchange of the three programs (instructions, system calls):
// the difference of two run lengths, so that start-up and exit cancel out.
// Prints a table row for each, and returns the client's, the console
// loop's and the bare loop's.
std::array<double, 3> per_exchange_counts(const Setup& setup,
                                          long (*count)(const std::vector<std::string>&,
                                                        const std::string&),
                                          const char* format)
{
    // The input length sets the number of exchanges for the client and the console loop, which
    // stop at the 7.
    const std::string small = write_input(kCallgrindSmall);
    const std::string large = write_input(kCallgrindLarge);
    const auto per_exchange_of = [&](const Program& program) {
        std::vector<std::string> smallArgs = program.args;
        std::vector<std::string> largeArgs = program.args;
        // The bare loop does not read its input, so its count is changed in the arguments instead.
        // It is the last one, as main builds the list without a key.
        if (&program == &setup.bareLoop) {
            smallArgs.back() = std::to_string(kCallgrindSmall);
            largeArgs.back() = std::to_string(kCallgrindLarge);
        }
        const long a = count(smallArgs, small);
        const long b = count(largeArgs, large);
        // If the short run counts 1500000 and the long one 3500000, the result is 2000000 / 2000 =
        // 1000 per exchange; the 500000 spent outside the loop is in both and drops out.
        return static_cast<double>(b - a) / static_cast<double>(kCallgrindLarge - kCallgrindSmall);
    };
    const std::array<double, 3> counts = {per_exchange_of(setup.client),
                                          per_exchange_of(setup.consoleLoop),
                                          per_exchange_of(setup.bareLoop)};
    const auto programs = setup.programs();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        char figure[32];
        std::snprintf(figure, sizeof figure, format, counts[i]);
        std::printf("| %s | %s | %s |\n", programs[i]->name.c_str(), figure,
                    i == 0 ? "—" : fmt(counts[0] / counts[i], 3).c_str());
    }
    std::remove(small.c_str());
    std::remove(large.c_str());
    return counts;
}

// Instructions (callgrind) and system calls of every thread (strace -f)
// per exchange.
void measure_counts(const Setup& setup, Results& results)
{
    const struct {
        const char* title;
        const char* what;
        long (*count)(const std::vector<std::string>&, const std::string&);
        const char* format;
        // Where the three counts go, in the order that per_exchange_counts returns them: client,
        // console loop, bare loop.
        double* into[3];
    } measures[] = {
        {"Instructions per exchange (callgrind",
         "instructions per exchange",
         callgrind_instructions,
         "%.0f",
         {&results.clientInstructions, &results.consoleLoopInstructions,
          &results.bareLoopInstructions}},
        {"System calls per exchange (strace -f, every thread",
         "system calls per exchange",
         strace_calls,
         "%.2f",
         {&results.clientCalls, &results.consoleLoopCalls, &results.bareLoopCalls}},
    };
    for (const auto& m : measures) {
        std::printf(
            "\n## %s, %ld − %ld exchanges, minimal REP peer)\n\n| program | %s | client "
            "÷ it |\n|---|---|---|\n",
            m.title, kCallgrindLarge, kCallgrindSmall, m.what);
        const auto counts = per_exchange_counts(setup, m.count, m.format);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            *m.into[i] = counts[i];
        }
    }
}

// The same with CURVE: the client with the peer's key against the bare
// programs with CURVE, and against its own plain runs.
void measure_curve(const Setup& setup, const std::string& input, const std::string& exitInput,
                   Results& results)
{
    // A key in libzmq's text form is 40 characters, and the last byte holds the terminating null.
    char publicKey[41];
    char secretKey[41];
    zmq_curve_keypair(publicKey, secretKey);
    // The peer gets the secret key and the programs get the public one. The pair is new for each
    // benchmark run, and the plain peer must already have been stopped, as the endpoint is the
    // same.
    const pid_t peerPid = start_peer({setup.benchBin + "/rep_peer", kEndpoint, secretKey});
    const std::vector<std::string> client = {setup.bin + "/corvane-client", "-k", publicKey};
    const std::vector<std::string> bare = {setup.benchBin + "/bare_req_loop", kEndpoint,
                                           std::to_string(setup.exchanges), publicKey};
    run(client, input);  // warm-up
    run(bare, input);
    std::vector<Run> clientRuns;
    std::vector<Run> bareRuns;
    for (int round = 0; round < setup.pairs; ++round) {
        if (round % 2 == 0) {
            clientRuns.push_back(run(client, input));
            bareRuns.push_back(run(bare, input));
        } else {
            bareRuns.push_back(run(bare, input));
            clientRuns.push_back(run(client, input));
        }
    }
    const auto clientWall = per_exchange(clientRuns, setup.exchanges, false);
    const auto bareWall = per_exchange(bareRuns, setup.exchanges, false);
    results.curveVsBare = ratios(clientWall, bareWall);
    // The plain runs were made earlier in measure_exchanges, so these pairs match by index only
    // and were not taken side by side.
    results.curveVsPlain =
        ratios(clientWall, per_exchange(results.withRepPeer.client, setup.exchanges, false));
    std::vector<std::string> oneShot = client;
    oneShot.emplace_back("list");
    const auto [curveOneShot, bareOneShot] = alternating_pairs(
        oneShot, {setup.benchBin + "/bare_one_shot", kEndpoint, publicKey}, exitInput);
    results.curveOneShotRatio = ratios(curveOneShot, bareOneShot);
    // A chain of kCurveChain requests on one encrypted connection, start to
    // exit, against the bare CURVE loop's.
    const std::string chainInput = write_input(kCurveChain);
    std::vector<std::string> bareChain = bare;
    // Index 2 is the exchange count; here the key comes after it, so it is not the last argument.
    bareChain[2] = std::to_string(kCurveChain);
    std::vector<double> clientChain;
    std::vector<double> bareChainRuns;
    // Twice the usual rounds, 10 by default; the even number gives each program the first turn
    // equally often.
    for (int round = 0; round < 2 * setup.pairs; ++round) {
        const bool clientFirst = round % 2 == 0;
        const double first = run(clientFirst ? client : bareChain, chainInput).wallSeconds * 1e3;
        const double second = run(clientFirst ? bareChain : client, chainInput).wallSeconds * 1e3;
        // Puts the times back under the program they belong to, whichever ran first, so the ratio
        // always has the client on top.
        clientChain.push_back(clientFirst ? first : second);
        bareChainRuns.push_back(clientFirst ? second : first);
    }
    results.curveChainRatio = ratios(clientChain, bareChainRuns);
    std::remove(chainInput.c_str());
    stop_peer(peerPid);
    std::printf(
        "\n## CURVE, minimal REP peer with a key\n\n| measure | figure | client ÷ it |\n"
        "|---|---|---|\n");
    std::printf("| corvane-client -k, wall per exchange (µs) | %s | — |\n",
                fmt(stats_of(clientWall)).c_str());
    std::printf("| bare REQ loop with CURVE, wall per exchange (µs) | %s | %s |\n",
                fmt(stats_of(bareWall)).c_str(), fmt(results.curveVsBare, 3).c_str());
    std::printf(
        "| corvane-client plain, wall per exchange (µs) | %s | %s |\n",
        fmt(stats_of(per_exchange(results.withRepPeer.client, setup.exchanges, false))).c_str(),
        fmt(results.curveVsPlain, 3).c_str());
    std::printf("| corvane-client -k list, start to exit (ms) | %s | — |\n",
                fmt(stats_of(curveOneShot), 3).c_str());
    std::printf("| bare one-shot program with CURVE (ms) | %s | %s |\n",
                fmt(stats_of(bareOneShot), 3).c_str(), fmt(results.curveOneShotRatio, 3).c_str());
    std::printf("| corvane-client -k, %ld-request chain, start to exit (ms) | %s | — |\n",
                kCurveChain, fmt(stats_of(clientChain), 3).c_str());
    std::printf("| bare CURVE REQ loop, %ld requests (ms) | %s | %s |\n", kCurveChain,
                fmt(stats_of(bareChainRuns), 3).c_str(), fmt(results.curveChainRatio, 3).c_str());
}

// Compares the stored figures with fixed limits and prints the outcome. A missed target changes
// only the table, not the exit status.
void print_targets(const Results& results)
{
    // Judged on the full value, not the printed one: a ratio of 1.0504 shows as 1.050 and still
    // misses a limit of 1.05.
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    const double instrRatio = results.clientInstructions / results.consoleLoopInstructions;
    // Measured against the bare loop, unlike the instruction and system call targets, which use
    // the console loop. It may be negative, hence the printed sign.
    const double rssDiff = results.clientRss - results.bareLoopRss;
    std::printf("\n## Targets\n\n| target | figure | limit | |\n|---|---|---|---|\n");
    const std::pair<const char*, const Stats*> perPeer[] = {
        {"minimal REP peer", &results.exchangeVsConsoleRep},
        {"corvane-dev-server", &results.exchangeVsConsoleDev}};
    for (const auto& [peer, ratio] : perPeer) {
        std::printf("| time per exchange ÷ console loop, %s | %.3f | 1.05 | %s |\n", peer,
                    ratio->median, verdict(ratio->median <= 1.05));
    }
    std::printf("| start-up ÷ bare program | %.3f | 1.10 | %s |\n", results.startRatio.median,
                verdict(results.startRatio.median <= 1.10));
    std::printf("| one-shot list ÷ bare one-shot program | %.3f | 1.10 | %s |\n",
                results.oneShotRatio.median, verdict(results.oneShotRatio.median <= 1.10));
    std::printf("| peak RSS − bare REQ loop | %+.0f KiB | 512 KiB | %s |\n", rssDiff,
                verdict(rssDiff <= 512));
    std::printf("| instructions per exchange ÷ console loop | %.3f | 1.05 | %s |\n", instrRatio,
                verdict(instrRatio <= 1.05));
    std::printf("| system calls per exchange − console loop | %+.2f | 0 | %s |\n",
                results.clientCalls - results.consoleLoopCalls,
                verdict(results.clientCalls <= results.consoleLoopCalls));
    std::printf("| CURVE: time per exchange ÷ bare CURVE REQ loop | %.3f | 1.10 | %s |\n",
                results.curveVsBare.median, verdict(results.curveVsBare.median <= 1.10));
    std::printf("| CURVE: one-shot list ÷ bare CURVE one-shot program | %.3f | 1.10 | %s |\n",
                results.curveOneShotRatio.median,
                verdict(results.curveOneShotRatio.median <= 1.10));
    std::printf("| CURVE: %ld-request chain ÷ bare CURVE REQ loop | %.3f | 1.05 | %s |\n",
                kCurveChain, results.curveChainRatio.median,
                verdict(results.curveChainRatio.median <= 1.05));
}

}  // namespace

// Checks the arguments and the port before anything is started, then runs the steps in the order
// that their shared results require.
int main(int argc, char** argv)
{
    Setup setup;
    // The argument is read only if present. A malformed or out-of-range one leaves the optional
    // empty, which leads to the usage text below. The lower bound of 1 keeps the division per
    // exchange from dividing by zero.
    std::optional<long> exchanges = argc > 3 ? parse_count(argv[3], 1, 100'000'000) : 20000;
    // At least one pair, because stats_of needs a value to work on.
    std::optional<long> pairs = argc > 4 ? parse_count(argv[4], 1, 1000) : 5;
    if (argc < 3 || argc > 5 || !exchanges || !pairs) {
        std::fprintf(stderr,
                     "usage: bench_driver BIN_DIR BENCH_DIR [EXCHANGES [PAIRS]]\n"
                     "  EXCHANGES 1 to 100000000 (default 20000), PAIRS 1 to 1000 (default 5)\n");
        return 2;
    }
    setup.bin = argv[1];
    setup.benchBin = argv[2];
    setup.exchanges = *exchanges;
    setup.pairs = static_cast<int>(*pairs);
    setup.client = {"corvane-client", {setup.bin + "/corvane-client"}};
    setup.consoleLoop = {"console loop", {setup.benchBin + "/console_loop", kEndpoint}};
    setup.bareLoop = {"bare REQ loop",
                      {setup.benchBin + "/bare_req_loop", kEndpoint, std::to_string(*exchanges)}};
    setup.repPeer = {"minimal REP peer", {setup.benchBin + "/rep_peer", kEndpoint}};
    setup.devServer = {"corvane-dev-server", {setup.bin + "/corvane-dev-server"}};
    // start_peer would take a foreign listener for its own peer, and the figures would then
    // describe the wrong server.
    if (port_listening()) {
        std::fprintf(stderr, "bench: TCP port 5559 is taken by another process; stop it first\n");
        return 1;
    }
    // Must come before the first child is started, since spawn passes on the environment as it is
    // at that moment. The value is the one console_loop forms its requests with.
    setenv("CORVANE_PASSWORD", "bench-password", 1);

    const std::string input = write_input(setup.exchanges);
    const std::string exitInput = write_input(0);
    std::printf(
        "Benchmark of corvane-client, %ld exchanges per run, %d alternating runs of each "
        "program, %u cores; medians with (min–max).\n\n",
        setup.exchanges, setup.pairs, std::thread::hardware_concurrency());

    Results results;
    measure_exchanges(setup, input, results);
    print_exchanges(setup, results);
    print_rss(setup, results);
    // measure_start_to_exit and measure_counts do not start a peer themselves, so one plain REP
    // peer serves both.
    const pid_t peerPid = start_peer(setup.repPeer.args);
    measure_start_to_exit(setup, exitInput, results);
    measure_counts(setup, results);
    // Frees the port for the keyed peer that measure_curve starts.
    stop_peer(peerPid);
    measure_curve(setup, input, exitInput, results);
    print_targets(results);

    std::remove(input.c_str());
    std::remove(exitInput.c_str());
    return 0;
}
