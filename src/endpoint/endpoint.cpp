/*
 * Turns endpoint texts into Endpoint values and, for TCP hosts given by name, into numeric
 * addresses. parse picks the branch by scheme, tests host and port against the policy, and leaves
 * hostName set when a look-up is still needed; resolve then runs that look-up and rewrites
 * address, so it has to come between parse and the use of address. ambiguous_host and
 * unspecified_host work on the raw text: parse uses them as plain tests, and their strings can
 * explain a refusal. Look-ups share one static request and its hints, so two must not run at once.
 */
#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace endpoint {
namespace {

constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kIpc = "ipc://";
constexpr std::size_t kMaxHostName = 253;  // bytes, as DNS allows
constexpr std::size_t kMaxLabel = 63;
constexpr unsigned long kMaxPort = 65535;

// Spelled out as ASCII ranges so that the locale has no say, as it would in std::isalnum.
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host name as RFC 1123 spells it, and with underscores, which container
// and service names carry; an IPv4 address is one too.
bool is_host_name(std::string_view host)
{
    if (host.empty() || host.size() > kMaxHostName) {
        return false;
    }
    // Takes one label off the front per turn: "a.b" gives "a", then "b". Two dots in a row, as in
    // "a..b", leave an empty label, which is refused.
    while (!host.empty()) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-' || !std::all_of(label.begin(), label.end(), [](char c) {
                return is_alnum(c) || c == '-' || c == '_';
            })) {
            return false;
        }
        // The last label has no dot after it. Without this exit dot + 1 would wrap from npos to 0,
        // nothing would be removed, and the loop would never end.
        if (dot == std::string_view::npos) {
            break;
        }
        host.remove_prefix(dot + 1);
        // Has to be tested here: the loop condition would end on the empty rest and "a." would
        // pass.
        if (host.empty()) {
            return false;  // no trailing dot
        }
    }
    return true;
}

bool is_unspecified(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        // The address is in network byte order, but INADDR_ANY is all zeros, so no conversion is
        // needed.
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == INADDR_ANY;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0);
    }
    return false;
}

// The tail of a sentence: unspecified_host puts "'HOST' is " before it, resolve "it resolves to
// ADDRESS, ". A change of wording must read well after both.
constexpr const char* kUnspecifiedWhy =
    "the unspecified address, on which a server listens to take connections on every "
    "address; it names no host to connect to";

bool is_localhost(std::string_view host)
{
    constexpr std::string_view kName = "localhost";
    // Sizes are compared first because std::equal is given no end for kName and would read past it
    // for a longer host.
    return host.size() == kName.size() &&
           std::equal(host.begin(), host.end(), kName.begin(), [](char a, char b) {
               // tolower is undefined for negative values, which a plain char can hold for bytes
               // above 127.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool is_port(std::string_view port, Policy policy)
{
    if (port == "*") {
        return policy.anyPort;
    }
    const auto value = parse_decimal(port, kMaxPort);
    // parse_decimal lets 0 through, so the lower bound is kept here: "0" and "65536" are both
    // refused, "65535" passes.
    return value && *value >= 1;
}

std::optional<Endpoint> parse_ipc(std::string_view text, Policy policy)
{
    const std::string_view path = text.substr(kIpc.size());
    // The size test is >= so that a terminating null still fits in sun_path. A null inside the
    // path would end it early for code that reads it as a C string.
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::nullopt;  // none longer fits in a socket address
    }
    // A server must own its path: it can lock and name neither a path of
    // libzmq's choosing nor an abstract name.
    if (policy.loopbackOnly && (path == "*" || path.front() == '@')) {
        return std::nullopt;
    }
    Endpoint found;
    // hostName stays empty, so resolve returns at once and address remains the text as given.
    found.text = std::string(text);
    found.address = found.text;
    found.local = true;
    found.ipcPath = std::string(path);
    return found;
}

}  // namespace

std::optional<unsigned long> parse_decimal(std::string_view text, unsigned long max)
{
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    // For an unsigned value from_chars takes no sign, blank or prefix, and reports overflow as an
    // error. It stops quietly at the first other character, so "80x" is caught by at != end.
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value > max) {
        return std::nullopt;
    }
    return value;
}

bool is_loopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24U) == 127U;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            return v6.s6_addr[12] == 127U;
        }
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

std::optional<Endpoint> parse(std::string_view text, Policy policy)
{
    if (text.substr(0, kIpc.size()) == kIpc) {
        return parse_ipc(text, policy);
    }
    if (text.substr(0, kTcp.size()) != kTcp) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kTcp.size());
    // The last colon splits off the port, so those of an IPv6 address stay with the host:
    // "[::1]:5555" gives "[::1]" and "5555". Without brackets, "::1:5555" leaves "::1", which
    // is_host_name refuses.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !is_port(rest.substr(colon + 1), policy)) {
        return std::nullopt;
    }
    const std::string host(rest.substr(0, colon));
    Endpoint found;
    found.text = std::string(text);
    // "[]" is too short for this branch and falls through to is_host_name, which refuses the
    // brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        const std::string inner = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &address.sin6_addr) != 1) {
            return std::nullopt;
        }
        found.ipv6 = true;
        found.local = is_loopback(reinterpret_cast<const sockaddr*>(&address));
        if (is_unspecified(reinterpret_cast<const sockaddr*>(&address))) {
            return std::nullopt;
        }
        // A bind on an IPv4-mapped address would take IPv4 clients on an IPv6
        // socket: a server binds ::1 or an IPv4 address, plainly.
        if (policy.loopbackOnly && IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
            return std::nullopt;
        }
    } else if (!is_host_name(host) || ambiguous_host(text) || unspecified_host(text)) {
        // The two extra tests are needed because digits and dots make valid labels: "127.1" passes
        // is_host_name and, being no strict address, would otherwise be kept as a name to look up.
        return std::nullopt;
    } else if (sockaddr_in address{}; inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
        // inet_pton fills in the address alone; is_loopback reads the family to know which
        // structure it was given.
        address.sin_family = AF_INET;
        found.local = is_loopback(reinterpret_cast<const sockaddr*>(&address));
    } else if (is_localhost(host) && policy.loopbackOnly) {
        // libzmq takes the host of a bind as an interface or an address.
        found.text = "tcp://127.0.0.1:" + std::string(rest.substr(colon + 1));
        found.local = true;
    } else {
        // Under the connect policy localhost lands here too, and local stays false until resolve
        // has seen the address.
        found.hostName = host;  // to be resolved before it is used
    }
    // Also what refuses names under loopbackOnly: they reach this point with local still false.
    if (policy.loopbackOnly && !found.local) {
        return std::nullopt;
    }
    // Copied last, since the localhost branch may have replaced text. For a named host it still
    // holds the name until resolve replaces it.
    found.address = found.text;
    return found;
}

std::optional<std::string> unspecified_host(std::string_view text)
{
    if (text.substr(0, kTcp.size()) != kTcp) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kTcp.size());
    std::string host(rest.substr(0, rest.rfind(':')));
    sockaddr_storage address{};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
            return std::nullopt;
        }
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
            return std::nullopt;
        }
    }
    if (!is_unspecified(reinterpret_cast<const sockaddr*>(&address))) {
        return std::nullopt;
    }
    return "'" + host + "' is " + kUnspecifiedWhy +
           "; this machine is tcp://127.0.0.1:" + std::string(rest.substr(rest.rfind(':') + 1));
}

std::optional<std::string> ambiguous_host(std::string_view text)
{
    if (text.substr(0, kTcp.size()) != kTcp) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kTcp.size());
    const std::string host(rest.substr(0, rest.rfind(':')));
    in_addr loose{};
    in_addr strict{};
    if (inet_aton(host.c_str(), &loose) == 0 || inet_pton(AF_INET, host.c_str(), &strict) == 1) {
        return std::nullopt;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &loose, dotted, sizeof dotted);
    return "'" + host + "' is an ambiguous address: the resolver reads it as " + dotted +
           " (octal, hexadecimal or short forms); write four decimal numbers without leading "
           "zeros";
}

namespace {

// One look-up at a time, kept in static storage: one that timed out may
// still be running in the resolver's own thread when the client exits.
gaicb gLookup{};
// Static as well, because the queued request keeps a pointer to it after look_up has returned.
addrinfo gHints{};

// getaddrinfo for host, waiting at most timeoutMs; EAI_AGAIN with timedOut
// set when no answer came in time.
int look_up(const std::string& host, long long timeoutMs, addrinfo*& found, bool& timedOut)
{
    gHints = addrinfo{};
    gHints.ai_family = AF_UNSPEC;
    // With one socket type asked for, the resolver does not list each address once per type.
    gHints.ai_socktype = SOCK_STREAM;
    if (timeoutMs < 0) {
        // The blocking call: it leaves timedOut alone, so the caller sees the resolver's own
        // status.
        return getaddrinfo(host.c_str(), nullptr, &gHints, &found);
    }
    gLookup = gaicb{};
    gLookup.ar_name = host.c_str();
    gLookup.ar_request = &gHints;
    gaicb* list[1] = {&gLookup};
    if (const int status = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); status != 0) {
        return status;
    }
    // Fixed once, so that early wake-ups do not lengthen the wait, and on the steady clock, which
    // setting the system time does not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // gai_suspend returns early on a signal and, in some versions, with
    // other codes than its manual gives: the request's own state decides.
    while (gai_error(&gLookup) == EAI_INPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            // The flag tells this case from an EAI_AGAIN of the resolver's own. The request is not
            // cancelled, and found is left untouched.
            timedOut = true;
            return EAI_AGAIN;
        }
        timespec wait{};
        // Split because tv_nsec must stay below one second: 1'500'000'000 ns becomes 1 s and
        // 500'000'000 ns.
        wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
        (void)gai_suspend(list, 1, &wait);
    }
    // The list passes to the caller, who releases it with freeaddrinfo.
    found = gLookup.ar_result;
    return gai_error(&gLookup);
}

}  // namespace

std::optional<LookupFailure> resolve(Endpoint& endpoint, long long timeoutMs)
{
    // Numeric hosts and ipc paths were settled by parse; returning nothing means success.
    if (endpoint.hostName.empty()) {
        return std::nullopt;
    }
    addrinfo* found = nullptr;
    bool timedOut = false;
    const int status = look_up(endpoint.hostName, timeoutMs, found, timedOut);
    // Tested before status, which is EAI_AGAIN here and would be reported as a failure of the
    // resolver.
    if (timedOut) {
        return LookupFailure{"the server's host name '" + endpoint.hostName +
                                 "' could not be looked up within the time limit",
                             true};
    }
    if (status != 0 || found == nullptr) {
        return LookupFailure{
            "cannot resolve the server's host '" + endpoint.hostName +
                "': " + (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status)),
            false};
    }
    const addrinfo* chosen = nullptr;
    // Two passes over the list, each stopping at its first match: for an IPv6 entry followed by
    // two IPv4 ones, the first IPv4 entry is chosen.
    for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next) {
        chosen = a->ai_family == AF_INET ? a : nullptr;
    }
    for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next) {
        chosen = a->ai_family == AF_INET6 ? a : nullptr;
    }
    char numeric[NI_MAXHOST] = {};
    const bool named =
        chosen != nullptr && getnameinfo(chosen->ai_addr, chosen->ai_addrlen, numeric,
                                         sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0;
    // Covers both a list with neither family in it and an address that could not be written as a
    // number.
    if (!named) {
        freeaddrinfo(found);
        return LookupFailure{
            "cannot resolve the server's host '" + endpoint.hostName + "': no IP address", false};
    }
    if (is_unspecified(chosen->ai_addr)) {
        freeaddrinfo(found);
        return LookupFailure{"cannot use the server's host '" + endpoint.hostName +
                                 "': it resolves to " + numeric + ", " + kUnspecifiedWhy,
                             false};
    }
    // The endpoint is changed from here on, after the last failure return, so a failed look-up
    // leaves it as it was. chosen points into the list, so these reads come before freeaddrinfo.
    endpoint.local = is_loopback(chosen->ai_addr);
    endpoint.ipv6 = chosen->ai_family == AF_INET6;
    freeaddrinfo(found);
    const std::string port = endpoint.text.substr(endpoint.text.rfind(':') + 1);
    endpoint.address = std::string(kTcp) + (endpoint.ipv6 ? "[" : "") + numeric +
                       (endpoint.ipv6 ? "]" : "") + ":" + port;
    return std::nullopt;
}

}  // namespace endpoint
