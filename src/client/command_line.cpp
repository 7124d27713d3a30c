#include "client/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <utility>

#include "client/commands.h"
#include "client/preset_password.h"
#include "keys/key_file.h"

namespace command_line {
namespace {

constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

Parsed usage_error(const std::string& message)
{
    return {std::nullopt, "corvane-client: " + message + "; try 'corvane-client --help'"};
}

// An address that value most likely meant, or nothing: a scheme whose
// slashes are wrong (tcp:/HOST:PORT, ipc:PATH), or HOST:PORT with none.
std::optional<std::string> meant_address(std::string_view value)
{
    for (const std::string_view scheme : {"tcp:", "ipc:"}) {
        if (value.size() > scheme.size() && value.substr(0, scheme.size()) == scheme &&
            value.substr(scheme.size(), 2) != "//") {
            std::string_view rest = value.substr(scheme.size());
            if (scheme == "tcp:") {
                rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
            }
            return std::string(scheme) + "//" + std::string(rest);
        }
    }
    const std::size_t colon = value.rfind(':');
    // The host as it was typed: the client takes tcp://localhost:PORT too.
    if (value.find("://") == std::string_view::npos && colon != std::string_view::npos &&
        colon > 0 && colon + 1 < value.size()) {
        return "tcp://" + std::string(value);
    }
    return std::nullopt;
}

// What a malformed address most likely lacks, as a person would be told.
std::string server_hint(std::string_view value)
{
    if (value.find_first_of(" \t\n") != std::string_view::npos) {
        return "it holds a space";
    }
    constexpr std::string_view kTcp = "tcp://";
    if (value.substr(0, kTcp.size()) == kTcp) {
        const std::string_view rest = value.substr(kTcp.size());
        const std::size_t colon = rest.rfind(':');
        const bool bracketed = !rest.empty() && rest.front() == '[';
        if (colon == std::string_view::npos || (bracketed && rest.back() == ']')) {
            return "the port is missing: tcp://HOST:PORT";
        }
        return "expected tcp://HOST:PORT or ipc://PATH";
    }
    // Only an address that would itself be taken is offered.
    if (const auto meant = meant_address(value);
        meant && endpoint::parse(*meant, endpoint::kConnect)) {
        return "did you mean " + *meant + "?";
    }
    return "expected tcp://HOST:PORT or ipc://PATH";
}

std::string server_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed server address '" + std::string(value) + "' (" +
           server_hint(value) + ")";
}

std::string timeout_error(std::string_view value, std::string_view from)
{
    return std::string(from) + ": malformed time limit '" + std::string(value) +
           "' (expected a number of seconds greater than 0 and at most 1000000000, such as 2 or "
           "0.5)";
}

}  // namespace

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
    if (total <= 0 || total > kMaxTimeoutSeconds * 1000) {
        return std::nullopt;
    }
    return total;
}

std::optional<std::int64_t> parse_size(std::string_view text)
{
    const std::size_t digits = static_cast<std::size_t>(
        std::find_if_not(text.begin(), text.end(), is_digit) - text.begin());
    std::string unit(text.substr(digits));
    std::transform(unit.begin(), unit.end(), unit.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    static constexpr std::pair<const char*, unsigned> kUnits[] = {
        {"", 0}, {"K", 10}, {"KIB", 10}, {"M", 20}, {"MIB", 20}, {"G", 30}, {"GIB", 30}};
    const auto* found = std::find_if(std::begin(kUnits), std::end(kUnits),
                                     [&](const auto& u) { return unit == u.first; });
    if (digits == 0 || digits > 12 || found == std::end(kUnits)) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text.substr(0, digits)) {
        value = value * 10 + (c - '0');
    }
    if (value == 0 || value > (kLargestMaxReplyBytes >> found->second)) {
        return std::nullopt;
    }
    return value << found->second;
}

namespace {

struct RawOptions {
    std::optional<std::string> server;
    std::optional<std::string> timeout;
    std::optional<std::string> serverKey;
    std::optional<std::string> serverKeyFile;
    std::optional<std::string> clientKeyFile;
    std::optional<std::string> genKey;
    std::optional<std::string> pubKey;
    std::optional<std::string> maxReplySize;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Where an option's value goes: a text, or a flag that it sets.
struct Target {
    std::optional<std::string> RawOptions::*text = nullptr;
    bool RawOptions::*flag = nullptr;
};

// One row an option: its name, its letter, its value's name and what the
// completion offers for it, its help, the variable that stands in for it
// with its help, and where its value goes. The getopt table, --help's
// options and environment, the variables read and the bash completion's
// words and cases are all made from these rows; an option is its row, its
// use and its entry in the manual (which the manual's test holds to the
// rows).
struct Row {
    OptionText text;
    Target target;
};

const std::array<Row, 11> kRows = {{
    {{"server", 's', "ENDPOINT", ValueWords::kEndpoint,
      "the server: tcp://HOST:PORT or ipc://PATH\n(default tcp://127.0.0.1:5559)", "CORVANE_SERVER",
      "the server, when --server is not given"},
     {&RawOptions::server}},
    {{"server-key", 'k', "KEY", ValueWords::kNone,
      "the server's CURVE public key (40 characters of\nZ85): encrypt, and have the server "
      "prove its key",
      "CORVANE_SERVER_KEY", "the server's key, when --server-key is not given"},
     {&RawOptions::serverKey}},
    {{"server-key-file", 0, "FILE", ValueWords::kPublicKeyFile,
      "the server's public key from FILE: the 40\ncharacters, or its public certificate",
      "CORVANE_SERVER_KEY_FILE",
      "the file of the server's key, when neither\n--server-key nor --server-key-file is given"},
     {&RawOptions::serverKeyFile}},
    {{"client-key", 0, "FILE", ValueWords::kSecretKeyFile,
      "this client's CURVE secret key: its secret\ncertificate (NAME_secret) or the key alone, "
      "in a\nfile only its owner may read (default: a new key\neach run); it needs the "
      "server's key",
      "CORVANE_CLIENT_KEY_FILE",
      "the client's key file, when --client-key is not\ngiven (taken only with a server key)"},
     {&RawOptions::clientKeyFile}},
    {{"genkey", 0, "FILE", ValueWords::kAnyFile,
      "write a new key pair as certificates, FILE (the\npublic one) and FILE_secret (mode "
      "0600); print\nthe public key, and exit",
      "", ""},
     {&RawOptions::genKey}},
    {{"pubkey", 0, "FILE", ValueWords::kSecretKeyFile,
      "print the public key of the key file or\ncertificate FILE, and exit", "", ""},
     {&RawOptions::pubKey}},
    {{"timeout", 't', "SECONDS", ValueWords::kNone,
      "the longest wait for each connection and reply,\nthe name's look-up included, such as 2 "
      "or 0.5 (at\nmost 1000000000); without it the client waits for\never, but notices a "
      "server's host that vanished\nwithin about 25 s",
      "CORVANE_TIMEOUT", "the time limit, when --timeout is not given"},
     {&RawOptions::timeout}},
    {{"max-reply-size", 0, "SIZE", ValueWords::kNone,
      "the largest reply taken in, such as 512K, 256M or\n1G (default 64M); a larger one is "
      "refused",
      "CORVANE_MAX_REPLY_SIZE", "the reply size limit, when --max-reply-size is not\ngiven"},
     {&RawOptions::maxReplySize}},
    {{"verbose", 'v', "", ValueWords::kNone, "tell stderr of each step, with the ms since start",
      "", ""},
     {nullptr, &RawOptions::verbose}},
    {{"help", 'h', "", ValueWords::kNone, "show this help and exit", "", ""},
     {nullptr, &RawOptions::help}},
    {{"version", 'V', "", ValueWords::kNone, "show the version and exit", "", ""},
     {nullptr, &RawOptions::version}},
}};

// The one variable that stands in for no option: the preset password is
// never taken from the command line.
constexpr VariableText kPasswordVariable = {
    preset_password::kEnvironmentVariable,
    "the preset password of the add and login requests;\nwhen it is unset or empty, the client "
    "asks on the\nterminal the first time one of them is chosen",
    ""};

// The row whose value goes to text.
const Row& row_of(std::optional<std::string> RawOptions::*text)
{
    const auto* found = std::find_if(kRows.begin(), kRows.end(),
                                     [&](const Row& row) { return row.target.text == text; });
    return *found;
}

// The value of a row's variable, or null where it has none or it is unset
// or empty.
const char* variable_value(const Row& row, const Environment& environment)
{
    if (row.text.variable.empty() || !environment) {
        return nullptr;
    }
    const char* value = environment(std::string(row.text.variable).c_str());
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The value getopt_long returns for row i: its letter, or a number past
// every character for an option with none.
int option_value(std::size_t i)
{
    return kRows[i].text.letter != 0 ? kRows[i].text.letter : 1000 + static_cast<int>(i);
}

// getopt_long's table and letters, from the rows.
struct GetoptTable {
    GetoptTable()
    {
        // '+': getopt stops at each command word; ':': a missing argument
        // is told apart from an unknown option.
        letters = "+:";
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            const OptionText& text = kRows[i].text;
            names.emplace_back(text.name);
            if (text.letter != 0) {
                letters += text.letter;
                if (!text.argument.empty()) {
                    letters += ':';
                }
            }
        }
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            longOptions.push_back({names[i].c_str(),
                                   kRows[i].text.argument.empty() ? no_argument : required_argument,
                                   nullptr, option_value(i)});
        }
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
    std::vector<std::string> names;
    std::vector<option> longOptions;
    std::string letters;
};

const GetoptTable& getopt_table()
{
    static const GetoptTable table;
    return table;
}

// The error for what getopt_long refused: word is the argument it was at.
std::string option_error(const std::string& word)
{
    if (optopt != 0 && word.rfind("--", 0) != 0) {
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    const std::string name = word.substr(0, word.find('='));
    if (name.size() < word.size() && name.size() > 2) {
        for (const Row& known : kRows) {
            if (known.text.argument.empty() && known.text.name.rfind(name.substr(2), 0) == 0) {
                return "option '--" + std::string(known.text.name) + "' takes no value";
            }
        }
    }
    return "unknown option '" + name + "'";
}

// The options, wherever they are before a "--", as GNU tools take them;
// the other words, the commands, in order into words.
std::optional<std::string> scan_options(int argc, char** argv, RawOptions& raw,
                                        std::vector<std::string>& words)
{
    // getopt stops at each command word, which is taken here, and the scan
    // goes on after it (whatever POSIXLY_CORRECT says). The messages are
    // the client's own.
    const GetoptTable& table = getopt_table();
    opterr = 0;
    optind = 0;  // a full restart of getopt's scan, so parse may be called again
    for (;;) {
        const int at = optind == 0 ? 1 : optind;
        const int c =
            getopt_long(argc, argv, table.letters.c_str(), table.longOptions.data(), nullptr);
        if (c == -1) {
            if (optind == at + 1 && std::string_view(argv[at]) == "--") {
                // After "--", every word is a command's.
                words.insert(words.end(), argv + optind, argv + argc);
                return std::nullopt;
            }
            if (optind >= argc) {
                return std::nullopt;
            }
            words.emplace_back(argv[optind]);
            ++optind;
            continue;
        }
        const std::string word = at < argc ? argv[at] : "";
        if (c == ':') {
            return "option '" + word + "' needs a value";
        }
        std::size_t i = 0;
        while (i < kRows.size() && option_value(i) != c) {
            ++i;
        }
        if (i == kRows.size()) {
            return option_error(word);
        }
        const Target& target = kRows[i].target;
        if (target.text != nullptr) {
            raw.*target.text = optarg;
        } else {
            raw.*target.flag = true;
        }
    }
}

// A setting as given: the option's value, else the variable's (unless it is
// unset or empty), with the name of where it came from for its error.
struct Given {
    std::string text;
    std::string from;
};

// The setting of the option whose value goes to text, from its row.
std::optional<Given> given(const RawOptions& raw, std::optional<std::string> RawOptions::*text,
                           const Environment& environment)
{
    const Row& row = row_of(text);
    if (raw.*text) {
        return Given{*(raw.*text), "--" + std::string(row.text.name)};
    }
    if (const char* value = variable_value(row, environment)) {
        return Given{value, std::string(row.text.variable)};
    }
    return std::nullopt;
}

std::optional<std::string> pick_server(const RawOptions& raw, const Environment& environment,
                                       Endpoint& server)
{
    const Given setting =
        given(raw, &RawOptions::server, environment)
            .value_or(
                Given{kDefaultServer, std::string(row_of(&RawOptions::server).text.variable)});
    const auto parsed = endpoint::parse(setting.text, endpoint::kConnect);
    if (!parsed) {
        if (setting.text.find_first_of(" \t\n") != std::string::npos) {
            return server_error(setting.text, setting.from);
        }
        if (auto why = endpoint::ambiguous_host(setting.text)) {
            return setting.from + ": " + *why;
        }
        if (auto why = endpoint::unspecified_host(setting.text)) {
            return setting.from + ": " + *why;
        }
        return server_error(setting.text, setting.from);
    }
    server = *parsed;
    return std::nullopt;
}

std::optional<std::string> pick_timeout(const RawOptions& raw, const Environment& environment,
                                        std::int64_t& timeoutMs)
{
    const auto setting = given(raw, &RawOptions::timeout, environment);
    if (!setting) {
        return std::nullopt;  // no limit
    }
    const auto millis = parse_timeout(setting->text);
    if (!millis) {
        return timeout_error(setting->text, setting->from);
    }
    timeoutMs = *millis;
    return std::nullopt;
}

std::optional<std::string> pick_max_reply(const RawOptions& raw, const Environment& environment,
                                          std::int64_t& bytes)
{
    const auto setting = given(raw, &RawOptions::maxReplySize, environment);
    if (!setting) {
        return std::nullopt;
    }
    const auto size = parse_size(setting->text);
    if (!size) {
        return setting->from + ": malformed size '" + setting->text +
               "' (expected bytes from 1 to 4G, such as 1048576, 512K or 256M)";
    }
    bytes = *size;
    return std::nullopt;
}

// The server's key: with one given, it must be a key.
std::optional<std::string> pick_server_key(const RawOptions& raw, const Environment& environment,
                                           std::string& key)
{
    if (raw.serverKey && raw.serverKeyFile) {
        return std::string("give --server-key or --server-key-file, not both");
    }
    // An option beats either variable; the two variables together are as
    // the two options.
    const Row& keyRow = row_of(&RawOptions::serverKey);
    const Row& fileRow = row_of(&RawOptions::serverKeyFile);
    const bool fromFile =
        raw.serverKeyFile || (!raw.serverKey && variable_value(fileRow, environment) != nullptr);
    if (fromFile) {
        if (!raw.serverKeyFile && variable_value(keyRow, environment) != nullptr) {
            return std::string(keyRow.text.variable) + " and " +
                   std::string(fileRow.text.variable) + " are both set; give one";
        }
        const Given file = *given(raw, &RawOptions::serverKeyFile, environment);
        // A pipe too (--server-key-file <(...)), which keeps the key off
        // the command line.
        const key_file::Result result = key_file::read_public(file.text, /*pipeTaken=*/true);
        if (!result.keys) {
            return file.from + ": " + result.error;
        }
        key = result.keys->publicKey;
        return std::nullopt;
    }
    const auto setting = given(raw, &RawOptions::serverKey, environment);
    if (!setting) {
        return std::nullopt;  // no encryption
    }
    if (!key_file::is_key_text(setting->text)) {
        // Z85 holds $ & * < > [ ] { } # ! ?, which a shell reads in double
        // quotes or none: a key pasted so arrives cut or changed.
        return setting->from + ": malformed server key: " + std::to_string(setting->text.size()) +
               " characters arrived, where the server's public key is 40 characters of Z85; "
               "on a command line, put it in single quotes ('KEY'), or give the file that "
               "holds it with --server-key-file";
    }
    key = setting->text;
    return std::nullopt;
}

std::optional<std::string> scan_commands(const std::vector<std::string>& words,
                                         std::vector<Command>& list, bool& check)
{
    if (!words.empty() && words.front() == "check") {
        if (words.size() > 1) {
            return "'check' stands alone; '" + words[1] + "' after it";
        }
        check = true;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "check") {
            return "'check' stands alone; it cannot follow '" + words.front() + "'";
        }
        const auto kind = commands::find_kind(word);
        if (!kind) {
            return "unknown command '" + word + "'";
        }
        Command command{*kind, 0};
        if (commands::needs_user(commands::kKinds.at(*kind))) {
            if (i + 1 >= words.size()) {
                return "'" + word + "' needs a user (user1 to user4)";
            }
            const std::string& user = words[++i];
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

namespace {

// The server, the time limit and the keys, each from its option, else its
// variable, else its default.
std::optional<std::string> pick_settings(const RawOptions& raw, const Environment& environment,
                                         Options& options)
{
    if (auto error = pick_server(raw, environment, options.server)) {
        return error;
    }
    if (auto error = pick_timeout(raw, environment, options.timeoutMs)) {
        return error;
    }
    if (auto error = pick_server_key(raw, environment, options.serverKey)) {
        return error;
    }
    if (auto error = pick_max_reply(raw, environment, options.maxReplyBytes)) {
        return error;
    }
    if (raw.clientKeyFile && options.serverKey.empty()) {
        return "--client-key needs the server's key (--server-key or --server-key-file)";
    }
    if (!options.serverKey.empty()) {
        // The variable is taken only where it can be used: with a server key.
        options.clientKeyFile =
            given(raw, &RawOptions::clientKeyFile, environment).value_or(Given{}).text;
    }
    return std::nullopt;
}

// --genkey FILE or --pubkey FILE, which stand alone.
Parsed key_file_action(const RawOptions& raw, bool moreWords)
{
    if ((raw.genKey && raw.pubKey) || moreWords) {
        return usage_error(std::string(raw.genKey ? "--genkey" : "--pubkey") +
                           " stands alone, without commands or another key file");
    }
    Options options;
    options.action = raw.genKey ? Options::Action::kGenKey : Options::Action::kPubKey;
    options.keyFile = raw.genKey ? *raw.genKey : *raw.pubKey;
    return {options, {}};
}

}  // namespace

std::vector<OptionText> option_texts()
{
    std::vector<OptionText> texts;
    texts.reserve(kRows.size());
    for (const Row& row : kRows) {
        texts.push_back(row.text);
    }
    return texts;
}

std::vector<VariableText> variable_texts()
{
    std::vector<VariableText> texts = {kPasswordVariable};
    for (const Row& row : kRows) {
        if (!row.text.variable.empty()) {
            texts.push_back({row.text.variable, row.text.variableHelp, row.text.name});
        }
    }
    return texts;
}

namespace {

// One entry of --help: left, then help from column on (on the lines below
// when left is too long for it), each of its lines indented to column.
std::string help_entry(const std::string& left, std::string_view help, std::size_t column)
{
    std::string entry = left;
    entry += left.size() + 2 <= column ? std::string(column - left.size(), ' ')
                                       : "\n" + std::string(column, ' ');
    for (const char c : help) {
        entry += c;
        if (c == '\n') {
            entry += std::string(column, ' ');
        }
    }
    return entry + '\n';
}

}  // namespace

std::string options_help()
{
    constexpr std::size_t kHelpColumn = 26;
    std::string help;
    for (const Row& row : kRows) {
        const OptionText& text = row.text;
        std::string left = text.letter != 0 ? std::string("  -") + text.letter + ", " : "      ";
        left += "--" + std::string(text.name);
        if (!text.argument.empty()) {
            left += " " + std::string(text.argument);
        }
        help += help_entry(left, text.help, kHelpColumn);
    }
    return help;
}

std::string environment_help()
{
    // The texts start two columns after the longest name.
    const std::vector<VariableText> variables = variable_texts();
    std::size_t longest = 0;
    for (const VariableText& variable : variables) {
        longest = std::max(longest, variable.name.size());
    }
    std::string help;
    for (const VariableText& variable : variables) {
        help += help_entry("  " + std::string(variable.name), variable.help, longest + 4);
    }
    return help;
}

Parsed parse(int argc, char** argv, const Environment& environment)
{
    RawOptions raw;
    Options options;
    std::vector<std::string> words;
    if (auto error = scan_options(argc, argv, raw, words)) {
        return usage_error(*error);
    }
    if (raw.help || raw.version) {
        options.action = raw.help ? Options::Action::kHelp : Options::Action::kVersion;
        return {options, {}};
    }
    if (raw.genKey || raw.pubKey) {
        return key_file_action(raw, !words.empty());
    }
    if (auto error = pick_settings(raw, environment, options)) {
        return usage_error(*error);
    }
    options.verbose = raw.verbose;
    bool check = false;
    if (auto error = scan_commands(words, options.commands, check)) {
        return usage_error(*error);
    }
    if (check) {
        options.action = Options::Action::kCheck;
    }
    return {options, {}};
}

}  // namespace command_line
