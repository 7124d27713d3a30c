// The client's command line and the environment variables that stand in for
// its options: which mode it runs in, the server's address and the reply
// time limit. Each option is one row, its variable included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint.h"

namespace command_line {

inline constexpr const char* kDefaultServer = "tcp://127.0.0.1:5559";
inline constexpr std::int64_t kDefaultMaxReplyBytes = std::int64_t{64} << 20U;  // 64 MiB
inline constexpr std::int64_t kLargestMaxReplyBytes = std::int64_t{4} << 30U;   // 4 GiB
inline constexpr std::int64_t kCheckTimeoutMs = 5000;  // check's wait when no limit is given

// Looks a variable of the environment up by its name: its value, or null
// when it is unset (an empty one counts as unset). main passes getenv; the
// tests, a table of their own.
using Environment = std::function<const char*(const char* name)>;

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

// What the bash completion offers for an option's value.
enum class ValueWords {
    kNone,           // nothing: a number, a key, or no value at all
    kEndpoint,       // the default server and the schemes
    kSecretKeyFile,  // secret certificates (NAME_secret) and directories, else any file
    kPublicKeyFile,  // any file but a secret certificate
    kAnyFile,
};

// An option as --help and the completion show it.
struct OptionText {
    std::string_view name;          // after "--"
    char letter;                    // its short form; 0: none
    std::string_view argument;      // the name of its value; empty: it takes none
    ValueWords valueWords;          // what the completion offers for the value
    std::string_view help;          // its --help text; '\n' goes on to a line of its own
    std::string_view variable;      // the variable that stands in for it; empty: none
    std::string_view variableHelp;  // the variable's text under --help's "Environment:"
};

// Every option, in --help's order.
std::vector<OptionText> option_texts();

// A variable of the environment that the client reads, as --help shows it.
struct VariableText {
    std::string_view name;
    std::string_view help;    // '\n' goes on to a line of its own
    std::string_view option;  // the long name of the option it stands in for; empty: none
};

// Every variable: the preset password's, which stands in for no option,
// then those of the options' rows, in their order.
std::vector<VariableText> variable_texts();

// --help's lines of the options, made from their rows.
std::string options_help();

// --help's lines under "Environment:", made from the same rows.
std::string environment_help();

// Parses argv with getopt_long; the options override the variables of
// environment. The command word check stands alone and sends nothing.
Parsed parse(int argc, char** argv, const Environment& environment);

}  // namespace command_line
