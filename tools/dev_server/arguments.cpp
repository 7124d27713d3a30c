/*
 * Turns the server's command line into an Arguments, or into an exit status when the server is not
 * to start. parse_arguments sets the defaults, walks the options with getopt_long and hands those
 * that carry a value to take_value, which checks and stores it. Both return -1 to mean "go on";
 * the first mistake ends the parse through usage_error with status 2. Rules between options are
 * checked after the walk, so the order on the command line does not matter. getopt_long keeps its
 * place in global variables that are not reset here, so a process can parse one command line.
 */
#include "arguments.h"

#include <getopt.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "keys/key_file.h"

#ifndef CORVANE_VERSION
// Has to be a string literal, not a variable: --version joins it to the program's name at compile
// time.
#define CORVANE_VERSION "unknown"
#endif

namespace dev_server {
namespace {

using endpoint::parse_decimal;

constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:5559";
// A std::size_t, so that MiB turn into bytes in that type: 256 * 1048576 is 268435456.
constexpr std::size_t kMib = std::size_t{1} << 20;
constexpr unsigned long kDefaultMaxMemoryMib = 256;     // MiB
constexpr unsigned long kLeastMaxMemoryMib = 32;        // MiB
constexpr unsigned long kMostMaxMemoryMib = 1UL << 20;  // MiB (1 TiB)
// The limits in the error messages are built from these constants, but the help text spells its
// numbers out, so a change here needs one in kUsage too.
constexpr unsigned long kMostAccounts = 100'000'000;

// What is wrong with an endpoint the server cannot bind, as its user would
// be told: its port, its path, or its host.
std::string what_is_wrong(const std::string& value)
{
    // Called once endpoint::parse has refused the value, so it decides nothing: it only picks the
    // words that follow the quoted value. A case that no test below recognises gets the general
    // sentence at the end.
    constexpr std::string_view kTcp = "tcp://";
    constexpr std::string_view kIpc = "ipc://";
    const std::string_view text = value;
    // substr stops at the end of the text, so a value shorter than the prefix just compares
    // unequal.
    if (text.substr(0, kTcp.size()) == kTcp) {
        const std::string_view rest = text.substr(kTcp.size());
        // The last colon, since an IPv6 host has colons of its own: [::1]:5559 gives 5559. With
        // the port left out, [::1] gives "1]", which is no number, and the message is about the
        // port.
        const std::size_t colon = rest.rfind(':');
        const std::string_view port =
            colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (colon != std::string_view::npos && port != "*" &&
            parse_decimal(port, 65535).value_or(0) == 0) {
            return "has no port the server can bind: give one from 1 to 65535, or * for one the "
                   "system chooses";
        }
    } else if (text.substr(0, kIpc.size()) == kIpc) {
        const std::string_view path = text.substr(kIpc.size());
        // sun_path must also hold the closing NUL: on Linux it has 108 bytes, so a path of 107
        // still fits and one of 108 is refused.
        if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            return "has a path of " + std::to_string(path.size()) +
                   " bytes, and a socket's path has at most " +
                   std::to_string(sizeof(sockaddr_un{}.sun_path) - 1);
        }
        // The empty path is tested first because front() on an empty view is undefined.
        if (path.empty() || path == "*" || path.front() == '@') {
            return "names no path of the server's own (an abstract name or * cannot be locked "
                   "or removed): give ipc://PATH";
        }
    }
    return "is not a loopback endpoint (tcp://127.x.x.x:PORT, tcp://localhost:PORT, "
           "tcp://[::1]:PORT or ipc://PATH)";
}

constexpr const char* kUsage =
    "Usage: corvane-dev-server [-e ENDPOINT] [--max-accounts N] [--max-memory MIB]\n"
    "                          [--key-file FILE [--allow-client-key KEY]...\n"
    "                          [--allow-client-keys DIR]]\n"
    "       corvane-dev-server -h | --help | -V | --version\n"
    "\n"
    "A development stand-in for the Corvane server, not a replacement for it.\n"
    "Answers the requests of corvane-client on a ZeroMQ REP socket, keeping\n"
    "accounts in memory until it stops; passwords are kept only as salted hashes.\n"
    "\n"
    "  -e, --endpoint ENDPOINT    bind this loopback endpoint instead of\n"
    "                             tcp://127.0.0.1:5559: tcp://127.x.x.x:PORT,\n"
    "                             tcp://localhost:PORT, tcp://[::1]:PORT (PORT 1\n"
    "                             to 65535, or * for a free one), or ipc://PATH\n"
    "                             (held with a lock on PATH.lock while it runs)\n"
    "      --max-accounts N       hold at most N accounts (default 10000, at most\n"
    "                             100000000)\n"
    "      --max-memory MIB       when the memory in use passes MIB mebibytes (32\n"
    "                             to 1048576, default 256), reset the connections\n"
    "                             that hold it (or drop every one)\n"
    "      --key-file FILE        speak CURVE only, with the secret key in FILE,\n"
    "                             a secret certificate (or the key alone) that\n"
    "                             only its owner may use; when FILE does not\n"
    "                             exist and is named NAME_secret, a new pair is\n"
    "                             made: FILE (mode 0600) and NAME, the public\n"
    "                             certificate to give to clients\n"
    "      --allow-client-key KEY\n"
    "                             with --key-file: let in the client whose\n"
    "                             public key (40 characters of Z85) is KEY, once\n"
    "                             per key; others are refused and logged\n"
    "      --allow-client-keys DIR\n"
    "                             with --key-file: let in the clients whose\n"
    "                             public certificates are in DIR, read again\n"
    "                             within 2 s of a change; with --allow-client-key\n"
    "                             too, either list lets a client in\n"
    "  -h, --help                 show this help and exit\n"
    "  -V, --version              show the version and exit\n"
    "\n"
    "A connection that completes no request for 20 s is closed; libzmq clients\n"
    "connect again by themselves.\n"
    "\n"
    "Prints the bound endpoint (and with a key, its public key and the path of\n"
    "its public certificate, when one is beside FILE) on standard output, and\n"
    "one log line per request on standard error; a log that cannot be written\n"
    "does not stop it. SIGINT, SIGTERM or SIGHUP stop it.\n"
    "Exit status: 0 when stopped by a signal; 1 when the endpoint cannot be\n"
    "bound, the key file cannot be used, or messaging fails; 2 for a bad\n"
    "argument.\n";

// Returns the status so that a caller can report and leave in one statement. The message comes
// without its full stop, which the format adds.
int usage_error(const std::string& message)
{
    std::fprintf(stderr,
                 "corvane-dev-server: %s. Try 'corvane-dev-server --help' for more information.\n",
                 message.c_str());
    return 2;
}

// Values for options with no short letter. They start above every character code, so getopt_long's
// result cannot be confused with 'e' (101), ':' or '?'.
enum LongOnly {
    kMaxAccountsOption = 1000,
    kMaxMemoryOption,
    kKeyFileOption,
    kAllowClientKeyOption,
    kAllowClientKeysOption
};

// The row of zeros ends the table, as getopt_long is given no length; the 9 counts it, so a new
// option needs a larger size.
const std::array<option, 9> kLongOptions = {{
    {"endpoint", required_argument, nullptr, 'e'},
    {"max-accounts", required_argument, nullptr, kMaxAccountsOption},
    {"max-memory", required_argument, nullptr, kMaxMemoryOption},
    {"key-file", required_argument, nullptr, kKeyFileOption},
    {"allow-client-key", required_argument, nullptr, kAllowClientKeyOption},
    {"allow-client-keys", required_argument, nullptr, kAllowClientKeysOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

// Takes the value of an option into arguments; returns the exit status of a
// bad value, or -1.
int take_value(int option, const std::string& value, Arguments& arguments, bool& endpointGiven)
{
    // A second --endpoint, --key-file or --allow-client-keys is an error, a second --max-accounts
    // or --max-memory replaces the first, and --allow-client-key adds up.
    switch (option) {
    case 'e':
        if (endpointGiven) {
            return usage_error("--endpoint given twice ('" + value + "')");
        }
        // A flag of its own is needed because bindPoint already holds the default and cannot tell
        // whether the user gave one.
        endpointGiven = true;
        arguments.bindPoint = endpoint::parse(value, endpoint::kBind);
        if (!arguments.bindPoint) {
            return usage_error("--endpoint: '" + value + "' " + what_is_wrong(value));
        }
        return -1;
    case kMaxAccountsOption:
        if (const auto count = parse_decimal(value, kMostAccounts)) {
            arguments.maxAccounts = *count;
            return -1;
        }
        return usage_error("--max-accounts: '" + value + "' is not a number from 0 to " +
                           std::to_string(kMostAccounts));
    case kMaxMemoryOption:
        // parse_decimal only bounds the number from above, so the least value is checked apart: 31
        // parses and is still refused.
        if (const auto mib = parse_decimal(value, kMostMaxMemoryMib);
            mib && *mib >= kLeastMaxMemoryMib) {
            arguments.maxMemory = *mib * kMib;
            return -1;
        }
        return usage_error("--max-memory: '" + value + "' is not a number of MiB from " +
                           std::to_string(kLeastMaxMemoryMib) + " to " +
                           std::to_string(kMostMaxMemoryMib));
    case kKeyFileOption:
        if (arguments.keyFile) {
            return usage_error("--key-file given twice ('" + value + "')");
        }
        // An empty name would still fill the optional, and so pass for a key file in the checks
        // that end parse_arguments.
        if (value.empty()) {
            return usage_error("--key-file: the file name is empty");
        }
        arguments.keyFile = value;
        return -1;
    case kAllowClientKeyOption:
        if (!key_file::is_key_text(value)) {
            return usage_error("--allow-client-key: '" + value +
                               "' is not a public key (40 characters of Z85); a file of public "
                               "certificates goes in a directory for --allow-client-keys DIR, "
                               "and corvane-client --pubkey FILE prints the key of one");
        }
        arguments.allowedKeys.push_back(value);
        return -1;
    case kAllowClientKeysOption:
        if (arguments.allowedKeysDirectory) {
            return usage_error("--allow-client-keys given twice ('" + value + "')");
        }
        if (value.empty()) {
            return usage_error("--allow-client-keys: the directory name is empty");
        }
        arguments.allowedKeysDirectory = value;
        return -1;
    // Reached only if an option that takes a value is added to the table without a case here.
    default: return usage_error("unknown option");
    }
}

}  // namespace

int parse_arguments(int argc, char** argv, Arguments& arguments)
{
    // The defaults go in before any option is read, so that options overwrite them. When a status
    // other than -1 is returned, arguments may be half filled.
    arguments.bindPoint = endpoint::parse(kDefaultEndpoint, endpoint::kBind);
    arguments.maxMemory = kDefaultMaxMemoryMib * kMib;
    opterr = 0;  // the messages are the server's own
    bool endpointGiven = false;
    for (;;) {
        // Kept because getopt_long moves optind on: for a lone --bogus, at still finds the word
        // when optind is already past it.
        const int at = optind;
        // The leading colon makes a missing value come back as ':' instead of '?', which gives it
        // a message of its own.
        const int c = getopt_long(argc, argv, ":e:hV", kLongOptions.data(), nullptr);
        if (c == -1) {
            break;
        }
        const std::string word = at < argc ? argv[at] : "";
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::puts("corvane-dev-server " CORVANE_VERSION); return 0;
        case ':': return usage_error("option '" + word + "' needs a value");
        // Cut at the equals sign, so --bogus=5 is reported as --bogus; without one, find gives
        // npos and the whole word stays.
        case '?': return usage_error("unknown option '" + word.substr(0, word.find('=')) + "'");
        default:
            if (const int status = take_value(c, value, arguments, endpointGiven); status >= 0) {
                return status;
            }
        }
    }
    // getopt_long leaves the words that are not options from optind on, and the server takes none.
    if (optind < argc) {
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    }
    // Checked here and not in take_value, so that --allow-client-key may come before --key-file.
    if (!arguments.allowedKeys.empty() && !arguments.keyFile) {
        return usage_error("--allow-client-key needs --key-file");
    }
    if (arguments.allowedKeysDirectory && !arguments.keyFile) {
        return usage_error("--allow-client-keys needs --key-file");
    }
    return -1;
}

}  // namespace dev_server
