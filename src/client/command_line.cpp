#include "client/command_line.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "client/commands.h"

namespace command_line {
namespace {

constexpr std::size_t kMaxHostName = 253;  // bytes, as DNS allows
constexpr std::size_t kMaxLabel = 63;
constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host name as RFC 1123 spells it, and with underscores, which container
// and service names carry; an IPv4 address is one too.
bool is_host_name(std::string_view host)
{
    if (host.empty() || host.size() > kMaxHostName) {
        return false;
    }
    while (!host.empty()) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-' || !std::all_of(label.begin(), label.end(), [](char c) {
                return is_alnum(c) || c == '-' || c == '_';
            })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        host.remove_prefix(dot + 1);
        if (host.empty()) {
            return false;  // no trailing dot
        }
    }
    return true;
}

bool is_port(std::string_view port)
{
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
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

bool is_loopback_ipv4(const std::string& host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
           is_loopback(reinterpret_cast<const sockaddr*>(&address));
}

Parsed usage_error(const std::string& message)
{
    return {std::nullopt, "corvane-client: " + message + "; try 'corvane-client --help'"};
}

std::string server_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed server address '" + std::string(value) +
           "' (expected tcp://HOST:PORT or ipc://PATH)";
}

std::string timeout_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed time limit '" + std::string(value) +
           "' (expected a number of seconds greater than 0 and at most 1000000000, such as 2 or "
           "0.5)";
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text)
{
    constexpr std::string_view kTcp = "tcp://";
    constexpr std::string_view kIpc = "ipc://";
    if (text.substr(0, kIpc.size()) == kIpc) {
        if (text.size() == kIpc.size() || text.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        return Endpoint{std::string(text), false, true, {}};
    }
    if (text.substr(0, kTcp.size()) != kTcp) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kTcp.size());
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !is_port(rest.substr(colon + 1))) {
        return std::nullopt;
    }
    const std::string_view host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, inner.c_str(), &address.sin6_addr) != 1) {
            return std::nullopt;
        }
        return Endpoint{
            std::string(text), true, is_loopback(reinterpret_cast<const sockaddr*>(&address)), {}};
    }
    if (!is_host_name(host)) {
        return std::nullopt;
    }
    const std::string hostText(host);
    in_addr numeric{};
    if (inet_pton(AF_INET, hostText.c_str(), &numeric) == 1) {
        return Endpoint{std::string(text), false, is_loopback_ipv4(hostText), {}};
    }
    if (inet_aton(hostText.c_str(), &numeric) != 0) {
        return std::nullopt;  // a loose numeric form: see ambiguous_host
    }
    // A name, to be resolved before it is used.
    return Endpoint{std::string(text), false, false, hostText};
}

std::optional<std::string> ambiguous_host(std::string_view text)
{
    if (text.substr(0, 6) != "tcp://") {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(6);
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

std::optional<std::string> resolve(Endpoint& endpoint)
{
    if (endpoint.hostName.empty()) {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(endpoint.hostName.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return "cannot resolve the server's host '" + endpoint.hostName +
               "': " + (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
    }
    bool allLoopback = true;
    bool anyIpv4 = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        allLoopback = allLoopback && is_loopback(a->ai_addr);
        anyIpv4 = anyIpv4 || a->ai_family == AF_INET;
    }
    freeaddrinfo(found);
    endpoint.local = allLoopback;
    // The messaging library takes the first address its own look-up gives;
    // IPv6 is turned on only for a name that has no IPv4 address at all.
    endpoint.ipv6 = !anyIpv4;
    return std::nullopt;
}

std::optional<std::int64_t> parse_timeout(std::string_view text)
{
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || !std::all_of(whole.begin(), whole.end(), is_digit) ||
        !std::all_of(fraction.begin(), fraction.end(), is_digit) ||
        (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    for (char c : whole) {
        seconds = seconds * 10 + (c - '0');
        if (seconds > kMaxTimeoutSeconds) {
            return std::nullopt;
        }
    }
    // Milliseconds from the first three decimals; any further non-zero digit
    // rounds up.
    std::int64_t millis = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    if (fraction.size() > 3 &&
        std::any_of(fraction.begin() + 3, fraction.end(), [](char c) { return c != '0'; })) {
        ++millis;
    }
    const std::int64_t total = seconds * 1000 + millis;
    if (total <= 0) {
        return std::nullopt;
    }
    return total;
}

namespace {

struct RawOptions {
    std::optional<std::string> server;
    std::optional<std::string> timeout;
    bool help = false;
    bool version = false;
};

const std::array<option, 5> kLongOptions = {{
    {"server", required_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

// The error for what getopt_long refused: word is the argument it was at.
std::string option_error(const std::string& word)
{
    if (optopt != 0 && word.rfind("--", 0) != 0) {
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    const std::string name = word.substr(0, word.find('='));
    if (name.size() < word.size() && name.size() > 2) {
        for (const option& known : kLongOptions) {
            if (known.name != nullptr && known.has_arg == no_argument &&
                std::string_view(known.name).rfind(name.substr(2), 0) == 0) {
                return "option '--" + std::string(known.name) + "' takes no value";
            }
        }
    }
    return "unknown option '" + name + "'";
}

// The options before the commands; leaves optind at the first command word.
std::optional<std::string> scan_options(int argc, char** argv, RawOptions& raw)
{
    // '+': options end at the first command word; ':': a missing argument is
    // told apart from an unknown option. The messages are the client's own.
    opterr = 0;
    optind = 0;  // a full restart of getopt's scan, so parse may be called again
    for (;;) {
        const int at = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, "+:s:t:hV", kLongOptions.data(), nullptr);
        if (c == -1) {
            return std::nullopt;
        }
        const std::string word = at < argc ? argv[at] : "";
        switch (c) {
        case 's': raw.server = optarg; break;
        case 't': raw.timeout = optarg; break;
        case 'h': raw.help = true; break;
        case 'V': raw.version = true; break;
        case ':': return "option '" + word + "' needs a value";
        default: return option_error(word);
        }
    }
}

// The option's value, else the variable's, else the default.
std::optional<std::string> pick_server(const RawOptions& raw, const char* variable,
                                       Endpoint& server)
{
    const bool fromOption = raw.server.has_value();
    const bool fromVariable = !fromOption && variable != nullptr && *variable != '\0';
    const std::string text = fromOption ? *raw.server : fromVariable ? variable : kDefaultServer;
    const auto endpoint = parse_endpoint(text);
    if (!endpoint) {
        if (auto why = ambiguous_host(text)) {
            return std::string(fromOption ? "--server" : kServerVariable) + ": " + *why;
        }
        return server_error(text, fromOption ? "--server" : kServerVariable);
    }
    server = *endpoint;
    return std::nullopt;
}

std::optional<std::string> pick_timeout(const RawOptions& raw, const char* variable,
                                        std::int64_t& timeoutMs)
{
    const bool fromOption = raw.timeout.has_value();
    if (!fromOption && (variable == nullptr || *variable == '\0')) {
        return std::nullopt;  // no limit
    }
    const std::string text = fromOption ? *raw.timeout : variable;
    const auto millis = parse_timeout(text);
    if (!millis) {
        return timeout_error(text, fromOption ? "--timeout" : kTimeoutVariable);
    }
    timeoutMs = *millis;
    return std::nullopt;
}

std::optional<std::string> scan_commands(int first, int argc, char** argv,
                                         std::vector<Command>& list)
{
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        const auto kind = commands::find_kind(word);
        if (!kind) {
            return "unknown command '" + word + "'";
        }
        Command command{*kind, 0};
        if (commands::needs_user(commands::kKinds.at(*kind))) {
            if (i + 1 >= argc) {
                return "'" + word + "' needs a user (user1 to user4)";
            }
            const std::string user = argv[++i];
            const auto number = commands::parse_user(user);
            if (!number) {
                std::string error = "unknown user '";
                error += user;
                error += "' after '";
                error += word;
                error += "' (user1 to user4, or 1 to 4)";
                return error;
            }
            command.userNumber = *number;
        }
        list.push_back(command);
    }
    return std::nullopt;
}

}  // namespace

Parsed parse(int argc, char** argv, const char* serverVariable, const char* timeoutVariable)
{
    RawOptions raw;
    Options options;
    if (auto error = scan_options(argc, argv, raw)) {
        return usage_error(*error);
    }
    if (raw.help || raw.version) {
        options.action = raw.help ? Options::Action::kHelp : Options::Action::kVersion;
        return {options, {}};
    }
    if (auto error = pick_server(raw, serverVariable, options.server)) {
        return usage_error(*error);
    }
    if (auto error = pick_timeout(raw, timeoutVariable, options.timeoutMs)) {
        return usage_error(*error);
    }
    if (auto error = scan_commands(optind, argc, argv, options.commands)) {
        return usage_error(*error);
    }
    return {options, {}};
}

}  // namespace command_line
