#include "client/command_line.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <array>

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

// A host name as RFC 1123 spells it; an IPv4 address is one too.
bool is_host_name(std::string_view host)
{
    if (host.empty() || host.size() > kMaxHostName) {
        return false;
    }
    while (!host.empty()) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) {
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

bool is_loopback_ipv4(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24U) == 127U;
}

std::string try_help()
{
    return "; try 'corvane-client --help'";
}

Parsed usage_error(std::string message)
{
    return {std::nullopt, "corvane-client: " + message + try_help()};
}

std::string server_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed server address '" + std::string(value) +
           "' (expected tcp://HOST:PORT or ipc://PATH)";
}

std::string timeout_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed time limit '" + std::string(value) +
           "' (expected a number of seconds greater than 0, such as 2 or 0.5)";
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
        return Endpoint{std::string(text), false, true};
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
        in6_addr address{};
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
            return std::nullopt;
        }
        return Endpoint{std::string(text), true, IN6_IS_ADDR_LOOPBACK(&address)};
    }
    if (!is_host_name(host)) {
        return std::nullopt;
    }
    const std::string hostText(host);
    return Endpoint{std::string(text), false, hostText == "localhost" || is_loopback_ipv4(hostText)};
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

Parsed parse(int argc, char** argv, const char* serverVariable, const char* timeoutVariable)
{
    static const std::array<option, 5> kLongOptions = {{
        {"server", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    }};
    Options options;
    std::optional<std::string> server;
    std::optional<std::string> timeout;
    bool help = false;
    bool version = false;

    // '+': options end at the first command word; ':': a missing argument is
    // told apart from an unknown option. The messages are the client's own.
    opterr = 0;
    optind = 0;  // a full restart of getopt's scan, so parse may be called again
    for (;;) {
        const int previous = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, "+:s:t:hV", kLongOptions.data(), nullptr);
        if (c == -1) {
            break;
        }
        const std::string word = previous < argc ? argv[previous] : "";
        switch (c) {
        case 's': server = optarg; break;
        case 't': timeout = optarg; break;
        case 'h': help = true; break;
        case 'V': version = true; break;
        case ':': return usage_error("option '" + word + "' needs a value");
        default:
            if (optopt != 0 && word.rfind("--", 0) != 0) {
                return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) +
                                   "'");
            }
            if (word.find('=') != std::string::npos) {
                const std::string name = word.substr(0, word.find('='));
                for (const option& known : kLongOptions) {
                    if (known.name != nullptr && known.has_arg == no_argument &&
                        name.size() > 2 && std::string_view(known.name).rfind(name.substr(2), 0) == 0) {
                        return usage_error("option '--" + std::string(known.name) +
                                           "' takes no value");
                    }
                }
            }
            return usage_error("unknown option '" + word.substr(0, word.find('=')) + "'");
        }
    }
    if (help) {
        options.action = Options::Action::kHelp;
        return {options, {}};
    }
    if (version) {
        options.action = Options::Action::kVersion;
        return {options, {}};
    }

    if (server) {
        const auto endpoint = parse_endpoint(*server);
        if (!endpoint) {
            return usage_error(server_error(*server, "--server"));
        }
        options.server = *endpoint;
    } else if (serverVariable != nullptr && *serverVariable != '\0') {
        const auto endpoint = parse_endpoint(serverVariable);
        if (!endpoint) {
            return usage_error(server_error(serverVariable, kServerVariable));
        }
        options.server = *endpoint;
    } else {
        options.server = *parse_endpoint(kDefaultServer);
    }

    if (timeout) {
        const auto millis = parse_timeout(*timeout);
        if (!millis) {
            return usage_error(timeout_error(*timeout, "--timeout"));
        }
        options.timeoutMs = *millis;
    } else if (timeoutVariable != nullptr && *timeoutVariable != '\0') {
        const auto millis = parse_timeout(timeoutVariable);
        if (!millis) {
            return usage_error(timeout_error(timeoutVariable, kTimeoutVariable));
        }
        options.timeoutMs = *millis;
    }

    for (int i = optind; i < argc; ++i) {
        const std::string_view word = argv[i];
        const auto kind = commands::find_kind(word);
        if (!kind) {
            return usage_error("unknown command '" + std::string(word) + "'");
        }
        Command command{*kind, 0};
        if (commands::needs_user(commands::kKinds[*kind])) {
            if (i + 1 >= argc) {
                return usage_error("'" + std::string(word) + "' needs a user (user1 to user4)");
            }
            const auto user = commands::parse_user(argv[++i]);
            if (!user) {
                return usage_error("unknown user '" + std::string(argv[i]) + "' after '" +
                                   std::string(word) + "' (user1 to user4, or 1 to 4)");
            }
            command.userNumber = *user;
        }
        options.commands.push_back(command);
    }
    return {options, {}};
}

}  // namespace command_line
