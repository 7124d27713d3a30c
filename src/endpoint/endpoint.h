// ZeroMQ endpoints as the client and the development server take them:
// tcp://HOST:PORT or ipc://PATH, read once, the same way, by both programs.
// What each accepts differs by its policy: the client reaches any host and
// warns about those elsewhere; the server listens on this machine only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace endpoint {

struct Policy {
    bool loopbackOnly;  // only hosts on this machine's loopback interface (a server's bind)
    bool anyPort;       // a port of * lets the system choose one
};

inline constexpr Policy kConnect = {false, false};  // where the client goes
inline constexpr Policy kBind = {true, true};       // where the development server listens

struct Endpoint {
    std::string text;      // as given, and as messages name it
    std::string address;   // what libzmq connects to or binds: text, with a name resolved
    bool ipv6 = false;     // the socket must be told to use IPv6 for the host
    bool local = false;    // ipc://, or a TCP host on this machine's loopback interface
    std::string hostName;  // a TCP host given by a name other than localhost: resolve() it
    std::string ipcPath;   // the path of an ipc:// endpoint
};

// tcp://HOST:PORT, HOST a name, a strict dotted-decimal IPv4 address or a
// bracketed IPv6 address and PORT 1 to 65535 (or * where the policy allows),
// or ipc://PATH; nothing else. A numeric host is local when it is a loopback
// address (127.x.x.x, any spelling of [::1], [::ffff:127.x.x.x]); localhost,
// in any case, is bound as 127.0.0.1 and reached by its name. Under
// loopbackOnly every other name is refused, and so are IPv4-mapped IPv6
// addresses, ipc://* (a path of
// libzmq's choosing) and abstract names; under both, ipc paths too long for
// a socket address.
std::optional<Endpoint> parse(std::string_view text, Policy policy);

// Why text is refused when its host is an IPv4 address in a form other than
// strict dotted decimal (127.1, 0x7f.0.0.1, 2130706433, 127.0.0.010), which
// the resolver would read as another address than a person may think.
std::optional<std::string> ambiguous_host(std::string_view text);

struct LookupFailure {
    std::string text;       // why, naming the host
    bool timedOut = false;  // no answer came within the time given
};

// Why text is refused as a place to connect to when its host is the
// unspecified address (0.0.0.0, [::] in any spelling): a server listens on
// it to take connections on every address, but it names no host, though
// Linux takes it for this machine.
std::optional<std::string> unspecified_host(std::string_view text);

// Looks a named host up once and keeps the address that every connection of
// the run then goes to: its first IPv4 address, else its first IPv6 one (the
// messaging library would look the name up again at each reconnect, and a
// name that changed since would take the requests elsewhere unchecked). The
// endpoint is local when that address is a loopback one. timeoutMs bounds
// the look-up (-1: the resolver's own limits).
std::optional<LookupFailure> resolve(Endpoint& endpoint, long long timeoutMs = -1);

// A loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.x.x.
bool is_loopback(const sockaddr* address);

// A decimal number from 0 to max, digits only.
std::optional<unsigned long> parse_decimal(std::string_view text, unsigned long max);

}  // namespace endpoint
