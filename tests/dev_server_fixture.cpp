/*
 * Watches a server child process from the outside and talks to it as a client would. One group of
 * helpers polls the child's captured output and log until a line shows or a deadline passes.
 * Another opens plain sockets and writes ZMTP bytes by hand, so that a test can declare frames
 * that it never completes. The last uses libzmq REQ sockets for ordinary requests, with or without
 * CURVE keys. A test first waits for the bound endpoint, since the port may be picked at bind
 * time, and connects after that.
 */
#include "dev_server_fixture.h"

#include "test_support.h"

#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dev_server_test {

ChildOptions server_options(std::vector<std::string> args)
{
    ChildOptions options;
    options.environment = test_support::environment_without({});
    options.args = std::move(args);
    return options;
}

std::optional<std::string> bound_endpoint(Child& server)
{
    const std::string prefix = "corvane-dev-server: listening on ";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        const std::string out = server.out();
        const std::size_t end = out.find('\n');
        // The newline must have arrived too: output read halfway through the line would give a
        // cut-off endpoint. The prefix counts only at the very start of the output.
        if (end != std::string::npos && out.rfind(prefix, 0) == 0) {
            return out.substr(prefix.size(), end - prefix.size());
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

std::string printed_after(Child& server, const std::string& label)
{
    // The leading newline ties the label to the start of a line, so the first line of output can
    // never match.
    const std::string prefix = "\ncorvane-dev-server: " + label;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = server.out();
        const std::size_t at = out.find(prefix);
        const std::size_t end =
            at == std::string::npos ? std::string::npos : out.find('\n', at + prefix.size());
        if (end != std::string::npos) {
            return out.substr(at + prefix.size(), end - at - prefix.size());
        }
        std::this_thread::sleep_for(5ms);
    }
    return "<none printed>";
}

std::string printed_public_key(Child& server)
{
    return printed_after(server, "public key: ");
}

bool logged_within(Child& server, const std::string& text, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The log is searched before the clock is checked, so even a wait of zero looks once.
    while (server.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool nothing_at(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling symlink counts as something there. Errors other
    // than ENOENT, such as a directory that may not be searched, give false.
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool zmtp_greet(int fd)
{
    // The limit stays on the socket after the greeting, so a later blocking send to a server that
    // has stopped reading gives up after 5 s instead of hanging.
    const timeval sendLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;  // version 3.0
    greeting.replace(12, 4, "NULL");
    // The length is given because the literal holds zero bytes. 0x19 is the body's 25 bytes: 6 for
    // the name READY, 12 for Socket-Type, 4 for the value's length and 3 for REQ; the two bytes
    // before them make 27.
    const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
    // The signature and major version, then the rest once the server has
    // greeted, then READY once the server has said READY.
    std::string greeted;
    std::string readied;
    if (!test_support::write_all(fd, greeting.substr(0, 11)) ||
        !test_support::read_exactly(fd, greeted, 64, 1s) ||
        !test_support::write_all(fd, greeting.substr(11) + ready) ||
        !test_support::read_exactly(fd, readied, 27, 1s)) {
        close(fd);
        return false;
    }
    return true;
}

int connect_loopback(int port, int flags)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                   !((flags & SOCK_NONBLOCK) != 0 && errno == EINPROGRESS))) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

int zmtp_connect(int port)
{
    const int fd = connect_loopback(port);
    // A failed greeting has already closed fd; closing it again here could hit a descriptor reused
    // meanwhile.
    return fd >= 0 && zmtp_greet(fd) ? fd : -1;
}

int zmtp_connect_unix(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return zmtp_greet(fd) ? fd : -1;
}

std::string frame_header(std::uint64_t size)
{
    // Byte 0 says that more follows, byte 1 is the delimiter's zero length and byte 2 marks a long
    // last frame; tests overwrite byte 2 to announce further parts. The size follows in 8 bytes,
    // highest first: 524288 becomes 00 00 00 00 00 08 00 00.
    std::string header = std::string("\x01\x00\x02", 3);
    for (int shift = 56; shift >= 0; shift -= 8) {
        header += static_cast<char>((size >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    return header;
}

bool closed_by_server(int fd, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        // Short waits keep the deadline in view. poll reports a hang-up or an error without being
        // asked, so a reset also reaches recv; data that arrives is thrown away.
        if (poll(&item, 1, 50) != 1) {
            continue;
        }
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    return false;
}

ScratchDirectory::ScratchDirectory()
{
    // mkdtemp writes the final name over the X's in place. On failure path_ stays empty, which
    // made() reports and the destructor relies on.
    std::string pattern = testing::TempDir() + "corvane-dev-keys-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

ScratchDirectory::~ScratchDirectory()
{
    if (path_.empty()) {
        return;
    }
    // Everything in it, directories after what they hold, links not followed.
    nftw(
        path_.c_str(),
        [](const char* inside, const struct stat*, int, FTW*) {
            (void)std::remove(inside);
            // Zero keeps the walk going, so one entry that cannot be removed does not spare the
            // others.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

CurvePair fresh_pair()
{
    // A key is 40 Z85 characters and a terminating zero.
    std::array<char, 41> publicKey{};
    std::array<char, 41> secretKey{};
    EXPECT_EQ(zmq_curve_keypair(publicKey.data(), secretKey.data()), 0);
    return {publicKey.data(), secretKey.data()};
}

void* new_requester(void* context, int waitMs, const std::string& serverKey,
                    const CurvePair& client)
{
    void* requester = zmq_socket(context, ZMQ_REQ);
    // Without this, zmq_ctx_term could wait for a request that was never delivered. The options
    // are set before the caller connects, as libzmq applies most of them only to later
    // connections.
    const int linger = 0;
    const int ipv6 = 1;
    zmq_setsockopt(requester, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(requester, ZMQ_IPV6, &ipv6, sizeof ipv6);
    zmq_setsockopt(requester, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
    if (!serverKey.empty()) {
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_SERVERKEY, serverKey.c_str(), 41), 0);
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_PUBLICKEY, client.publicKey.c_str(), 41), 0);
        EXPECT_EQ(zmq_setsockopt(requester, ZMQ_CURVE_SECRETKEY, client.secretKey.c_str(), 41), 0);
    }
    return requester;
}

std::string ask_list(void* requester)
{
    if (zmq_send(requester, kList.data(), kList.size(), 0) != static_cast<int>(kList.size())) {
        return "<send failed>";
    }
    std::array<char, 256> reply{};
    const int size = zmq_recv(requester, reply.data(), reply.size(), 0);
    // zmq_recv returns the message's full size even when it cut it to fit: a reply of 300 bytes
    // returns 300 with 256 stored, hence the minimum.
    return size < 0 ? std::string("<none>")
                    : std::string(reply.data(), std::min<std::size_t>(
                                                    static_cast<std::size_t>(size), reply.size()));
}

std::string list_on(void* context, const std::string& endpoint, int waitMs,
                    const std::string& serverKey, const CurvePair& client)
{
    void* requester = new_requester(context, waitMs, serverKey, client);
    const std::string reply =
        zmq_connect(requester, endpoint.c_str()) == 0 ? ask_list(requester) : "<not connected>";
    zmq_close(requester);
    return reply;
}

}  // namespace dev_server_test
