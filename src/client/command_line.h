// The client's command line and the environment variables that stand in for
// its options: which mode it runs in, the server's address and the reply
// time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint.h"

namespace command_line {

inline constexpr const char* kDefaultServer = "tcp://127.0.0.1:5559";
inline constexpr const char* kServerVariable = "CORVANE_SERVER";
inline constexpr const char* kTimeoutVariable = "CORVANE_TIMEOUT";

using endpoint::Endpoint;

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
