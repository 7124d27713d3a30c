// The client's command line and the environment variables that stand in for
// its options: which mode it runs in, the server's address and the reply
// time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace command_line {

inline constexpr const char* kDefaultServer = "tcp://127.0.0.1:5559";
inline constexpr const char* kServerVariable = "CORVANE_SERVER";
inline constexpr const char* kTimeoutVariable = "CORVANE_TIMEOUT";

struct Endpoint {
    std::string text;      // as libzmq takes it
    bool ipv6 = false;     // the socket must be told to use IPv6 to reach the host
    bool local = false;    // ipc://, or a TCP host on this machine's loopback interface
    std::string hostName;  // a TCP host given by name, which resolve() looks up
};

// tcp://HOST:PORT, HOST a name, a strict dotted-decimal IPv4 address or a
// bracketed IPv6 address and PORT 1 to 65535, or ipc://PATH; nothing else.
// A numeric host is local when it is a loopback address (127.x.x.x, [::1],
// [::ffff:127.x.x.x]); a named one is decided by resolve().
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Why text is refused when its host is an IPv4 address in a form other than
// strict dotted decimal (127.1, 0x7f.0.0.1, 2130706433, 127.0.0.010), which
// the resolver would read as another address than a person may think.
std::optional<std::string> ambiguous_host(std::string_view text);

// Looks a named host up once, as the messaging library will: the endpoint is
// local when every address the name has is a loopback one, and uses IPv6
// when the name has no IPv4 address. Returns why it failed, naming the host.
std::optional<std::string> resolve(Endpoint& endpoint);

// A decimal number of seconds greater than 0 ("2", "0.5"), as milliseconds,
// rounded up so that no limit becomes 0.
std::optional<std::int64_t> parse_timeout(std::string_view text);

struct Command {
    std::size_t kind;    // index into commands::kKinds
    int userNumber = 0;  // 1 to 4 for the kinds with users
};

struct Options {
    enum class Action { kRun, kHelp, kVersion };
    Action action = Action::kRun;
    Endpoint server;
    std::int64_t timeoutMs = -1;    // -1: wait for ever
    std::vector<Command> commands;  // empty: the interactive console
};

struct Parsed {
    std::optional<Options> options;  // empty on a usage error
    std::string error;               // the usage error, one line without its line feed
};

// Parses argv with getopt_long; serverVariable and timeoutVariable are the
// values of CORVANE_SERVER and CORVANE_TIMEOUT (null or empty when unset),
// which the options override.
Parsed parse(int argc, char** argv, const char* serverVariable, const char* timeoutVariable);

}  // namespace command_line
