// memory_flood: how far past --max-memory the development server's memory
// goes while 64 connections send 512 KiB parts marked "more" that never end
// and come back after each drop, with and without four clients that log in
// without pause. Starts the server it is given, prints each run's peak
// resident size (VmHWM, reset once the server has started) and asserts
// nothing.
//   memory_flood SERVER [RUNS [SECONDS]]      defaults: 6 runs of 4 s
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kFlooders = 64;                           // connections at once
constexpr std::size_t kPart = std::size_t{512} << 10;   // bytes in each part
constexpr int kLoginClients = 4;                        // REQ sockets logging in
constexpr std::chrono::milliseconds kReplyWait{2000};   // a login lost at a drop
constexpr std::chrono::milliseconds kStartWait{10000};  // for the listening line

// One row of the printed table, and the server options and load behind it. The limit is used
// twice: start_server passes it to the server, and run_once and main derive the bound of 1.5 x
// limit + 16 MiB from it.
struct Setting {
    const char* name;
    int limitMib;
    bool logins;
};

constexpr Setting kSettings[] = {
    {"--max-memory 64, logins", 64, true},
    {"--max-memory 64, no logins", 64, false},
    {"--max-memory 32, no logins", 32, false},
};

// Sends the whole buffer or reports false. The socket blocks, so a server that stops reading holds
// the caller inside send. False is how a flooder learns that its connection was dropped.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and discards exactly size bytes. The wait of 1000 ms is for each piece, not for the whole,
// and a close or a silent second gives false.
bool read_exactly(int fd, std::size_t size)
{
    char sink[64];
    while (size > 0) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 1000) != 1) {
            return false;
        }
        // Capping the read at what is left keeps bytes beyond size in the socket for the next
        // call.
        const ssize_t n = recv(fd, sink, std::min(size, sizeof sink), 0);
        if (n <= 0) {
            return false;
        }
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A raw ZMTP 3.0 REQ peer with the NULL mechanism, greeted and ready; -1
// when the server does not take it.
int zmtp_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    // The 64 greeting bytes: a ten-byte signature from 0xff to 0x7f, major version 3 at offset 10,
    // minor version 0, then the mechanism name, padded with NULs as the string already is.
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;
    greeting.replace(12, 4, "NULL");
    // The length is explicit because the literal holds NULs. 0x04 marks a command and 0x19 is its
    // body size: 1 + 5 for READY, 1 + 11 for Socket-Type, 4 for the value's length and 3 for REQ
    // make 25, or 27 with the two leading bytes.
    const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
    // The first 11 bytes end with the major version, which the server needs before it completes
    // its own greeting; the other 53 follow once its 64 have come. The last read expects a READY
    // as long as ours, as from a peer that names a three-letter socket type such as REP and
    // nothing more.
    if (!write_all(fd, greeting.data(), 11) || !read_exactly(fd, 64) ||
        !write_all(fd, greeting.data() + 11, 53) || !write_all(fd, ready.data(), ready.size()) ||
        !read_exactly(fd, 27)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one number from the process's status in /proc, or gives -1 if the process or the field is
// not there. A line "VmHWM:   65536 kB" gives 65536, since stol skips the blanks and stops at the
// unit.
long status_kib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// A running server. Whoever gets it from start_server must end and reap pid and close errFd, as
// run_once does.
struct Server {
    pid_t pid = -1;
    int port = -1;
    int errFd = -1;
};

// Starts the server on a port of the system's choice and reads the port
// from its first line.
Server start_server(const char* path, int limitMib)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the server; the copies that dup2 makes
    // as 1 and 2 lack the flag and survive execl.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::perror("memory_flood: pipe2");
        std::exit(1);
    }
    const std::string limit = std::to_string(limitMib);
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(path, path, "--endpoint", "tcp://127.0.0.1:*", "--max-memory", limit.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the parent's copied stdio buffers unflushed,
        // and the parent then sees the end of the output and reports a failed start.
        _exit(127);
    }
    // The parent must give up its writing ends, or its reads would never see the end of the output
    // when the server exits.
    close(out[1]);
    close(err[1]);
    server.errFd = err[0];
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd item{out[0], POLLIN, 0};
        char buffer[256];
        // The short poll lets the loop look at the deadline again while the server is silent.
        if (poll(&item, 1, 100) == 1) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    const std::size_t colon = text.rfind(':', text.find('\n'));
    if (colon == std::string::npos ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), server.port).ec !=
            std::errc()) {
        std::fprintf(stderr, "memory_flood: the server did not start: %s\n", text.c_str());
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        std::exit(1);
    }
    return server;
}

// Logs in as a name nobody has, again and again: each costs one password
// hash. A REQ socket whose request was lost at a drop is made anew.
void log_in(void* context, int port, const std::atomic<bool>& stop, std::atomic<int>& replies)
{
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string request = R"({"command":"loginUser","username":"nobody","password":"wrong"})";
    while (!stop) {
        void* socket = zmq_socket(context, ZMQ_REQ);
        // Without linger 0, a request still unsent at the end would hold up zmq_ctx_term in
        // run_once.
        const int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(socket, address.c_str());
        while (!stop && zmq_send(socket, request.data(), request.size(), 0) >= 0) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            // A REQ socket may not send again before its reply has come, so after a silent wait
            // the only way on is to leave this loop and make a new socket.
            if (zmq_poll(&item, 1, kReplyWait.count()) != 1) {
                break;
            }
            char reply[512];
            if (zmq_recv(socket, reply, sizeof reply, 0) < 0) {
                break;
            }
            ++replies;
        }
        zmq_close(socket);
    }
}

// What one run showed. The peak is in whole MiB, logins counts replies received, and drops and
// resets are counted from the server's own log lines.
struct Run {
    long peakMib;
    int connections;
    int logins;
    long drops;
    long resets;
};

Run run_once(const char* path, const Setting& setting, std::chrono::seconds during)
{
    Server server = start_server(path, setting.limitMib);
    // The password hash made at start is not the flood's.
    std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5\n";
    // One ZMTP frame: flags 0x03 for "more" with a long size, the size in eight bytes with the
    // highest first, then the body. For 524288 the size bytes are 00 00 00 00 00 08 00 00, and the
    // frame is 524297 bytes long.
    std::string part("\x03", 1);
    for (int shift = 56; shift >= 0; shift -= 8) {
        part += static_cast<char>((std::uint64_t{kPart} >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    part += std::string(kPart, 'x');
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<int> logins{0};
    void* context = zmq_ctx_new();
    std::vector<std::thread> threads;
    for (int i = 0; i < kFlooders; ++i) {
        // The threads hold references to this function's locals, so they must all be joined before
        // it returns.
        threads.emplace_back([&] {
            while (!stop) {
                const int peer = zmtp_connect(server.port);
                if (peer < 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                ++connections;
                // An empty frame marked "more" is the delimiter that a REQ peer puts before its
                // message; the parts after it belong to that same message, which never gets a last
                // part.
                if (write_all(peer, "\x01\x00", 2)) {
                    // The work is in the condition: it ends when the server drops the connection
                    // or, between two parts, when stop is set.
                    while (!stop && write_all(peer, part.data(), part.size())) {
                    }
                }
                close(peer);
            }
        });
    }
    for (int i = 0; setting.logins && i < kLoginClients; ++i) {
        threads.emplace_back([&] { log_in(context, server.port, stop, logins); });
    }
    std::this_thread::sleep_for(during);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Comes after the joins because it blocks until each log_in thread has closed its socket.
    zmq_ctx_term(context);
    // Must be read while the server lives: an ended process has no memory figures left in /proc.
    const long peak = status_kib(server.pid, "VmHWM");
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    std::string err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(server.errFd, buffer, sizeof buffer)) > 0) {
        err.append(buffer, static_cast<std::size_t>(n));
    }
    close(server.errFd);
    long drops = 0;
    for (std::size_t at = 0;
         (at = err.find("dropping every connection\n", at)) != std::string::npos; ++at) {
        ++drops;
    }
    long resets = 0;
    for (std::size_t at = 0; (at = err.find(" reset)\n", at)) != std::string::npos; ++at) {
        ++resets;
    }
    // The same bound that main prints: 64 gives 112 MiB and 32 gives 64 MiB. The peak is cut to
    // whole MiB first, so 112.9 does not count as past 112.
    if (peak / 1024 > setting.limitMib * 3 / 2 + 16) {
        // What the server said about the run past the bound: its lines
        // around the highest resident size that it logged.
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < err.size();) {
            // A last line without a line feed makes find return npos, which min turns into the end
            // of the text.
            const std::size_t end = std::min(err.find('\n', at), err.size());
            lines.push_back(err.substr(at, end - at));
            at = end + 1;
        }
        std::size_t highest = 0;
        long most = -1;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t at = lines[i].find("(resident ");
            long mib = -1;
            if (at != std::string::npos) {
                // Ten is the length of "(resident ", so parsing begins at the number. Lines
                // without a reading stay at -1 and never win, and of equal readings the first is
                // kept.
                const char* begin = lines[i].data() + at + 10;
                std::from_chars(begin, lines[i].data() + lines[i].size(), mib);
            }
            if (mib > most) {
                most = mib;
                highest = i;
            }
        }
        std::fprintf(stderr,
                     "memory_flood: %s: peak %ld MiB; the server's lines around its "
                     "highest reading:\n",
                     setting.name, peak / 1024);
        // Shows up to eight lines before the highest reading and four after it. The test keeps the
        // unsigned subtraction from wrapping: index 20 starts at 12, index 5 at 0.
        for (std::size_t i = highest > 8 ? highest - 8 : 0; i < lines.size() && i < highest + 5;
             ++i) {
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
    }
    return {peak / 1024, connections.load(), logins.load(), drops, resets};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("Usage: memory_flood SERVER [RUNS [SECONDS]]\n", stderr);
        return 2;
    }
    // atoi gives 0 for text that is no number, which max raises to one run; the seconds below are
    // treated alike.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const std::chrono::seconds during(argc > 3 ? std::max(1, std::atoi(argv[3])) : 4);
    // An ignored signal stays ignored through fork and execl, so the server starts with it too: a
    // write to its standard output after start_server has closed the reading end then fails
    // instead of ending it, unless the server sets its own handling.
    signal(SIGPIPE, SIG_IGN);
    std::printf(
        "| setting | bound (1.5 x limit + 16) | peak resident per run (MiB) | worst |"
        " logins answered | drops of all | resets of the flood |\n|---|---|---|---|---|---|---|\n");
    for (const Setting& setting : kSettings) {
        std::string peaks;
        long worst = 0;
        int logins = 0;
        long drops = 0;
        long resets = 0;
        for (int i = 0; i < runs; ++i) {
            // Each run has a fresh server, so no peak carries over. The row keeps the peaks apart
            // and takes their maximum, while logins, drops and resets are sums over the runs.
            const Run run = run_once(argv[1], setting, during);
            peaks += (peaks.empty() ? "" : " ") + std::to_string(run.peakMib);
            worst = std::max(worst, run.peakMib);
            logins += run.logins;
            drops += run.drops;
            resets += run.resets;
        }
        std::printf("| %s | %d | %s | %ld | %s | %ld | %ld |\n", setting.name,
                    setting.limitMib * 3 / 2 + 16, peaks.c_str(), worst,
                    setting.logins ? std::to_string(logins).c_str() : "-", drops, resets);
        std::fflush(stdout);
    }
    return 0;
}
