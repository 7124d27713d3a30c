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
inline constexpr const char* kServerKeyVariable = "CORVANE_SERVER_KEY";
inline constexpr const char* kServerKeyFileVariable = "CORVANE_SERVER_KEY_FILE";
inline constexpr const char* kClientKeyVariable = "CORVANE_CLIENT_KEY_FILE";
inline constexpr const char* kMaxReplyVariable = "CORVANE_MAX_REPLY_SIZE";
inline constexpr std::int64_t kDefaultMaxReplyBytes = std::int64_t{64} << 20U;  // 64 MiB
inline constexpr std::int64_t kLargestMaxReplyBytes = std::int64_t{4} << 30U;   // 4 GiB
inline constexpr std::int64_t kCheckTimeoutMs = 5000;  // check's wait when no limit is given

// The variables that stand in for options; null or empty when unset.
struct Environment {
    const char* server = nullptr;
    const char* timeout = nullptr;
    const char* serverKey = nullptr;
    const char* serverKeyFile = nullptr;
    const char* clientKeyFile = nullptr;
    const char* maxReplySize = nullptr;
};

using endpoint::Endpoint;

// A decimal number of seconds greater than 0 ("2", "0.5"), as milliseconds,
// rounded up so that no limit becomes 0.
std::optional<std::int64_t> parse_timeout(std::string_view text);

// A size in bytes from 1 to kLargestMaxReplyBytes: digits, then nothing or
// K, M or G (KiB, MiB, GiB, in any case).
std::optional<std::int64_t> parse_size(std::string_view text);

struct Command {
    std::size_t kind;    // index into commands::kKinds
    int userNumber = 0;  // 1 to 4 for the kinds with users
};

struct Options {
    enum class Action { kRun, kCheck, kHelp, kVersion, kGenKey, kPubKey };
    Action action = Action::kRun;
    Endpoint server;
    std::int64_t timeoutMs = -1;    // -1: wait for ever
    std::vector<Command> commands;  // empty: the interactive console
    std::string serverKey;          // the server's CURVE public key in Z85; empty: no encryption
    std::string clientKeyFile;      // the client's secret key file; empty: a fresh pair
    std::string keyFile;            // the file of --genkey or --pubkey
    std::int64_t maxReplyBytes = kDefaultMaxReplyBytes;
    bool verbose = false;
};

struct Parsed {
    std::optional<Options> options;  // empty on a usage error
    std::string error;               // the usage error, one line without its line feed
};

// An option as --help and the completion show it.
struct OptionText {
    std::string_view name;      // after "--"
    char letter;                // its short form; 0: none
    std::string_view argument;  // the name of its value; empty: it takes none
    std::string_view help;      // its --help text; '\n' goes on to a line of its own
};

// Every option, in --help's order.
std::vector<OptionText> option_texts();

// --help's lines of the options, made from their rows.
std::string options_help();

// Parses argv with getopt_long; the options override the variables of
// environment. The command word check stands alone and sends nothing.
Parsed parse(int argc, char** argv, const Environment& environment);

}  // namespace command_line
