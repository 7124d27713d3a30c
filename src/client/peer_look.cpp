#include "client/peer_look.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace peer_look {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kGreeting = 64;           // bytes of a ZMTP 3 greeting
constexpr std::size_t kSignatureAndMajor = 11;  // its first part, which offers nothing
constexpr std::size_t kMechanismAt = 12;        // where its mechanism name starts
constexpr std::size_t kMechanismBytes = 20;     // and how long it is, padded with zeros
constexpr std::uint8_t kCommandFlag = 0x04;     // of a frame's flags
constexpr std::uint8_t kLongFlag = 0x02;
constexpr std::size_t kMaxCommand = 4096;  // bytes of a READY read at most

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_UNSPEC;
};

// The address of endpoint.address, which holds a resolved host or a path;
// false when it is neither.
bool address_of(const endpoint::Endpoint& endpoint, Address& address)
{
    constexpr std::string_view kIpc = "ipc://";
    const std::string& text = endpoint.address;
    if (text.rfind(kIpc, 0) == 0) {
        const std::string path = text.substr(kIpc.size());
        auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
        if (path.empty() || path.size() >= sizeof un->sun_path) {
            return false;
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, path.data(), path.size());
        if (path.front() == '@') {
            un->sun_path[0] = '\0';  // an abstract name
        }
        address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                              (path.front() == '@' ? 0 : 1));
        address.family = AF_UNIX;
        return true;
    }
    constexpr std::string_view kTcp = "tcp://";
    if (text.rfind(kTcp, 0) != 0) {
        return false;
    }
    const std::string rest = text.substr(kTcp.size());
    const std::size_t colon = rest.rfind(':');
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // a look never waits for a resolver
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.size = found->ai_addrlen;
    address.family = found->ai_family;
    freeaddrinfo(found);
    return true;
}

int left_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A descriptor that ends the look when it becomes readable: the client's
// exit-signal pipe, so that a look as long as the link needs never holds up
// a Ctrl-C. Set for the length of one look.
int wakeFd = -1;

// Waits for events on fd until the deadline; false when it passed first, or
// when wakeFd woke.
bool wait(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd items[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(items, 2, left_ms(deadline));
        if (ready > 0) {
            return items[1].revents == 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads until into holds count bytes; false when the peer closed, failed
// or the time ran out (closed: whether the peer ended the connection).
bool read_exactly(int fd, std::string& into, std::size_t count, Clock::time_point deadline,
                  bool* closed = nullptr)
{
    while (into.size() < count) {
        char chunk[256];
        const std::size_t want = std::min(sizeof chunk, count - into.size());
        const ssize_t n = recv(fd, chunk, want, 0);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait(fd, POLLIN, deadline)) {
                return false;
            }
        } else {
            if (closed != nullptr) {
                *closed = true;
            }
            return false;
        }
    }
    return true;
}

// The rest of a ZMTP 3.0 greeting after the signature and major version:
// the minor version, the NULL mechanism, as-server 0 and the filler.
std::string rest_of_null_greeting()
{
    std::string bytes(kGreeting - kSignatureAndMajor, '\0');
    std::memcpy(&bytes[kMechanismAt - kSignatureAndMajor], "NULL", 4);
    return bytes;
}

// The Socket-Type property of a READY command's body, if it has one.
std::string socket_type_of(const std::string& body)
{
    std::size_t at = 0;
    if (body.empty() || static_cast<unsigned char>(body[0]) + 1U > body.size()) {
        return {};
    }
    if (body.compare(1, static_cast<unsigned char>(body[0]), "READY") != 0) {
        return {};
    }
    at = 1U + static_cast<unsigned char>(body[0]);
    while (at < body.size()) {
        const std::size_t nameSize = static_cast<unsigned char>(body[at]);
        if (at + 1 + nameSize + 4 > body.size()) {
            return {};
        }
        const std::string name = body.substr(at + 1, nameSize);
        at += 1 + nameSize;
        std::size_t valueSize = 0;
        for (int i = 0; i < 4; ++i) {
            valueSize = (valueSize << 8U) | static_cast<unsigned char>(body[at + i]);
        }
        at += 4;
        if (at + valueSize > body.size()) {
            return {};
        }
        if (name == "Socket-Type") {
            return body.substr(at, valueSize);
        }
        at += valueSize;
    }
    return {};
}

// A ZMTP 2.0 socket type's name, from its number in the greeting.
std::string zmtp2_socket_type(unsigned char type)
{
    static constexpr std::array<const char*, 11> kNames = {
        "PAIR", "PUB", "SUB", "REQ", "REP", "DEALER", "ROUTER", "PULL", "PUSH", "XPUB", "XSUB"};
    return type < kNames.size() ? kNames.at(type) : "number " + std::to_string(type);
}

// A plain ZMTP 3 peer's socket type: this end finishes its greeting as a
// NULL one, and the peer sends its READY without waiting for this end's
// (which would have it close at once when the two types do not match).
void read_socket_type(int fd, Finding& finding, Clock::time_point deadline)
{
    if (!send_all(fd, rest_of_null_greeting(), deadline)) {
        return;
    }
    std::string head;
    if (!read_exactly(fd, head, 2, deadline) ||
        (static_cast<unsigned char>(head[0]) & kCommandFlag) == 0) {
        return;
    }
    std::size_t size = static_cast<unsigned char>(head[1]);
    if ((static_cast<unsigned char>(head[0]) & kLongFlag) != 0) {
        if (!read_exactly(fd, head, 9, deadline)) {
            return;
        }
        size = 0;
        for (std::size_t i = 1; i < 9; ++i) {
            size = (size << 8U) | static_cast<unsigned char>(head[i]);
        }
    }
    std::string body;
    if (size <= kMaxCommand && read_exactly(fd, body, size, deadline)) {
        finding.socketType = socket_type_of(body);
    }
}

void read_peer(int fd, Finding& finding, Clock::time_point deadline)
{
    // The signature (0xFF, eight bytes, 0x7F) and major version 3.
    std::string ours(kSignatureAndMajor, '\0');
    ours[0] = '\xff';
    ours[9] = '\x7f';
    ours[10] = '\x03';
    std::string theirs;
    const bool started = send_all(fd, ours, deadline);
    const Clock::time_point sentAt = Clock::now();
    bool closed = false;
    const bool whole = started && read_exactly(fd, theirs, kSignatureAndMajor, deadline, &closed);
    if (whole) {
        finding.answeredMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt).count();
    } else if (theirs.empty()) {
        finding.closedAtOnce = closed || !started;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(theirs[i]); };
    if ((!theirs.empty() && byte(0) != 0xFFU) || (theirs.size() > 9 && (byte(9) & 1U) != 1U)) {
        finding.speaks = Speaks::kForeign;
        // What it sent, to be shown: a few more bytes if they are there.
        char more[kForeignShown];
        const std::size_t room = theirs.size() < kForeignShown ? kForeignShown - theirs.size() : 0;
        const ssize_t n = room > 0 ? recv(fd, more, room, MSG_DONTWAIT) : 0;
        finding.firstBytes = theirs + std::string(more, n > 0 ? static_cast<std::size_t>(n) : 0);
        return;
    }
    if (!whole) {
        return;
    }
    if (byte(10) < 3U) {
        finding.speaks = Speaks::kZmtp2;
        if (read_exactly(fd, theirs, kSignatureAndMajor + 1, deadline)) {
            finding.socketType = zmtp2_socket_type(byte(kSignatureAndMajor));
        }
        return;
    }
    finding.speaks = Speaks::kZmtp3;
    if (!read_exactly(fd, theirs, kGreeting, deadline)) {
        return;
    }
    const std::string named = theirs.substr(kMechanismAt, kMechanismBytes);
    finding.mechanism = named.substr(0, named.find('\0'));
    if (finding.mechanism == "NULL") {
        read_socket_type(fd, finding, deadline);
    }
}

}  // namespace

Finding look(const endpoint::Endpoint& endpoint, Clock::time_point deadline, int stopFd)
{
    wakeFd = stopFd;
    Finding finding;
    Address address;
    if (!address_of(endpoint, address)) {
        finding.connectErrno = EADDRNOTAVAIL;
        return finding;
    }
    const int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        finding.connectErrno = errno;
        return finding;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
        if (errno != EINPROGRESS) {
            finding.connectErrno = errno;
            close(fd);
            return finding;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait(fd, POLLOUT, deadline)) {
            finding.connectErrno = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            finding.connectErrno = error != 0 ? error : errno;
        }
        if (finding.connectErrno != 0) {
            close(fd);
            return finding;
        }
    }
    read_peer(fd, finding, deadline);
    close(fd);
    return finding;
}

}  // namespace peer_look
