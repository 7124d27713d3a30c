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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kEndpoint = "tcp://127.0.0.1:5559";
constexpr int kStartupPairs = 30;
constexpr long kCallgrindSmall = 1000;  // exchanges; the difference of two runs
constexpr long kCallgrindLarge = 3000;  // leaves out start-up and exit

struct Run {
    double wallSeconds;
    double cpuSeconds;  // user + sys
    long maxRssKiB;
};

struct Stats {
    double median, min, max;
};

Stats stats_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string fmt(double value, int decimals = 2)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string fmt(const Stats& s, int decimals = 2)
{
    return fmt(s.median, decimals) + " (" + fmt(s.min, decimals) + "–" + fmt(s.max, decimals) + ")";
}

pid_t spawn(const std::vector<std::string>& args, const std::string& stdinPath,
            const char* stdoutPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Run run(const std::vector<std::string>& args, const std::string& stdinPath)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, stdinPath, "/dev/null");
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s ended with status %d\n", args[0].c_str(), status);
        std::exit(1);
    }
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {std::chrono::duration<double>(end - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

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

pid_t start_peer(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, "/dev/null", "/dev/null");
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
    waitpid(pid, nullptr, 0);
}

// N mixed commands, the same for every program: lists, the current user,
// logouts, reports, deletes of user3 and a number outside the menu, then 7.
std::string write_input(long exchanges)
{
    static const char* const kMix[] = {"6", "5", "4", "0", "2 3", "8"};
    char path[] = "/tmp/corvane-bench-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    std::ofstream out(path);
    for (long i = 0; i < exchanges; ++i) {
        out << kMix[i % 6] << '\n';
    }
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

long callgrind_instructions(const std::vector<std::string>& args, const std::string& stdinPath)
{
    const std::string outFile = "/tmp/corvane-bench-callgrind.out";
    std::vector<std::string> full = {"/usr/bin/valgrind", "--tool=callgrind",
                                     "--callgrind-out-file=" + outFile};
    full.insert(full.end(), args.begin(), args.end());
    run(full, stdinPath);
    std::ifstream in(outFile);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            total = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    std::remove(outFile.c_str());
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_driver BIN_DIR BENCH_DIR [EXCHANGES [PAIRS]]\n");
        return 2;
    }
    const std::string bin = argv[1];
    const std::string benchBin = argv[2];
    const long exchanges = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 20000;
    const int pairs = argc > 4 ? std::atoi(argv[4]) : 5;
    if (port_listening()) {
        std::fprintf(stderr, "bench: TCP port 5559 is taken by another process; stop it first\n");
        return 1;
    }
    setenv("CORVANE_PASSWORD", "bench-password", 1);

    const std::string input = write_input(exchanges);
    const std::string exitInput = write_input(0);
    const std::string exchangesText = std::to_string(exchanges);
    struct Program {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Program> programs = {
        {"corvane-client", {bin + "/corvane-client"}},
        {"console loop", {benchBin + "/console_loop", kEndpoint}},
        {"bare REQ loop", {benchBin + "/bare_req_loop", kEndpoint, exchangesText}},
    };
    const std::vector<Program> peers = {
        {"minimal REP peer", {benchBin + "/rep_peer", kEndpoint}},
        {"corvane-dev-server", {bin + "/corvane-dev-server"}},
    };

    std::printf(
        "Benchmark of corvane-client, %ld exchanges per run, %d alternating runs of each "
        "program, %u cores; medians with (min–max).\n\n",
        exchanges, pairs, std::thread::hardware_concurrency());

    std::map<std::string, std::map<std::string, std::vector<Run>>> runs;  // peer, program
    for (const Program& peer : peers) {
        const pid_t peerPid = start_peer(peer.args);
        for (const Program& program : programs) {
            run(program.args, input);  // warm-up
        }
        for (int round = 0; round < pairs; ++round) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const Program& program =
                    programs[(k + static_cast<std::size_t>(round)) % programs.size()];
                runs[peer.name][program.name].push_back(run(program.args, input));
            }
        }
        stop_peer(peerPid);
    }

    const auto per_exchange = [&](const std::vector<Run>& r, auto field) {
        std::vector<double> v;
        for (const Run& x : r) v.push_back(field(x) / static_cast<double>(exchanges) * 1e6);
        return v;
    };
    const auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> v;
        for (std::size_t i = 0; i < a.size(); ++i) v.push_back(a[i] / b[i]);
        return stats_of(v);
    };
    const auto wall = [](const Run& r) { return r.wallSeconds; };
    const auto cpu = [](const Run& r) { return r.cpuSeconds; };

    std::map<std::string, Stats> targetExchange;
    std::printf(
        "## Time per exchange (µs)\n\n| peer | program | wall per exchange | client ÷ it | "
        "user+sys CPU per exchange |\n|---|---|---|---|---|\n");
    for (const Program& peer : peers) {
        const auto client = per_exchange(runs[peer.name]["corvane-client"], wall);
        for (const Program& program : programs) {
            const auto mine = per_exchange(runs[peer.name][program.name], wall);
            const Stats ratio = ratios(client, mine);
            if (program.name != "corvane-client") {
                targetExchange[peer.name + " / " + program.name] = ratio;
            }
            std::printf("| %s | %s | %s | %s | %s |\n", peer.name.c_str(), program.name.c_str(),
                        fmt(stats_of(mine)).c_str(),
                        program.name == "corvane-client" ? "—" : fmt(ratio, 3).c_str(),
                        fmt(stats_of(per_exchange(runs[peer.name][program.name], cpu))).c_str());
        }
    }

    std::printf(
        "\n## Peak RSS (KiB), runs against the minimal REP peer\n\n| program | peak RSS | client − "
        "it |\n|---|---|---|\n");
    std::map<std::string, double> rss;
    for (const Program& program : programs) {
        std::vector<double> v;
        for (const Run& r : runs["minimal REP peer"][program.name])
            v.push_back(static_cast<double>(r.maxRssKiB));
        rss[program.name] = stats_of(v).max;
    }
    for (const Program& program : programs) {
        std::printf("| %s | %.0f | %+.0f |\n", program.name.c_str(), rss[program.name],
                    rss["corvane-client"] - rss[program.name]);
    }

    // Start-up to exit: the client on input 7 against the bare program, which
    // opens its socket and ends without an exchange.
    const pid_t peerPid = start_peer(peers[0].args);
    const std::vector<std::string> bare0 = {benchBin + "/bare_req_loop", kEndpoint, "0"};
    const auto [clientStart, bareStart] = alternating_pairs(programs[0].args, bare0, exitInput);
    const Stats startRatio = ratios(clientStart, bareStart);
    std::printf(
        "\n## Start-up to exit (ms), %d alternating pairs\n\n| program | wall time | client ÷ it "
        "|\n|---|---|---|\n",
        kStartupPairs);
    std::printf("| corvane-client, input 7 | %s | — |\n", fmt(stats_of(clientStart), 3).c_str());
    std::printf("| bare program | %s | %s |\n", fmt(stats_of(bareStart), 3).c_str(),
                fmt(startRatio, 3).c_str());

    // One-shot: `corvane-client list` from start to exit against a bare
    // program that connects, sends the same request, prints the reply and ends.
    const auto [oneShot, bareOneShot] = alternating_pairs(
        {bin + "/corvane-client", "list"}, {benchBin + "/bare_one_shot", kEndpoint}, exitInput);
    const Stats oneShotRatio = ratios(oneShot, bareOneShot);
    std::printf(
        "\n## One-shot list, start to exit (ms), %d alternating pairs, minimal REP peer\n\n| "
        "program | wall time | client ÷ it |\n|---|---|---|\n",
        kStartupPairs);
    std::printf("| corvane-client list | %s | — |\n", fmt(stats_of(oneShot), 3).c_str());
    std::printf("| bare one-shot program | %s | %s |\n", fmt(stats_of(bareOneShot), 3).c_str(),
                fmt(oneShotRatio, 3).c_str());

    // Instructions per exchange: the difference of two run lengths, so that
    // start-up and exit cancel out.
    const std::string small = write_input(kCallgrindSmall);
    const std::string large = write_input(kCallgrindLarge);
    std::printf(
        "\n## Instructions per exchange (callgrind, %ld − %ld exchanges, minimal REP peer)\n\n| "
        "program | instructions per exchange | client ÷ it |\n|---|---|---|\n",
        kCallgrindLarge, kCallgrindSmall);
    std::map<std::string, double> instructions;
    for (const Program& program : programs) {
        std::vector<std::string> smallArgs = program.args;
        std::vector<std::string> largeArgs = program.args;
        if (program.name == "bare REQ loop") {
            smallArgs.back() = std::to_string(kCallgrindSmall);
            largeArgs.back() = std::to_string(kCallgrindLarge);
        }
        const long a = callgrind_instructions(smallArgs, small);
        const long b = callgrind_instructions(largeArgs, large);
        instructions[program.name] =
            static_cast<double>(b - a) / static_cast<double>(kCallgrindLarge - kCallgrindSmall);
    }
    for (const Program& program : programs) {
        std::printf(
            "| %s | %.0f | %s |\n", program.name.c_str(), instructions[program.name],
            program.name == "corvane-client"
                ? "—"
                : fmt(instructions["corvane-client"] / instructions[program.name], 3).c_str());
    }
    stop_peer(peerPid);

    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    const double instrRatio = instructions["corvane-client"] / instructions["console loop"];
    const double rssDiff = rss["corvane-client"] - rss["bare REQ loop"];
    std::printf("\n## Targets\n\n| target | figure | limit | |\n|---|---|---|---|\n");
    for (const Program& peer : peers) {
        const Stats& s = targetExchange[peer.name + " / console loop"];
        std::printf("| time per exchange ÷ console loop, %s | %.3f | 1.05 | %s |\n",
                    peer.name.c_str(), s.median, verdict(s.median <= 1.05));
    }
    std::printf("| start-up ÷ bare program | %.3f | 1.10 | %s |\n", startRatio.median,
                verdict(startRatio.median <= 1.10));
    std::printf("| one-shot list ÷ bare one-shot program | %.3f | 1.10 | %s |\n",
                oneShotRatio.median, verdict(oneShotRatio.median <= 1.10));
    std::printf("| peak RSS − bare REQ loop | %+.0f KiB | 512 KiB | %s |\n", rssDiff,
                verdict(rssDiff <= 512));
    std::printf("| instructions per exchange ÷ console loop | %.3f | 1.10 | %s |\n", instrRatio,
                verdict(instrRatio <= 1.10));

    for (const std::string& path : {input, exitInput, small, large}) {
        std::remove(path.c_str());
    }
    return 0;
}
