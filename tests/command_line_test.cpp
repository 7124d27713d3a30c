// The command line, the server address and the time limit as the client
// parses them, without starting it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/command_line.h"
#include "client/commands.h"

namespace {

using command_line::parse_timeout;

TEST(Timeout, IsAPositiveDecimalNumberOfSeconds)
{
    const struct {
        const char* text;
        std::int64_t millis;  // -1: refused
    } cases[] = {
        {"2", 2000},
        {"0.5", 500},
        {".5", 500},
        {"1.25", 1250},
        {"0.0001", 1},
        {"0.0010", 1},
        {"3.0009", 3001},
        {"007", 7000},
        {"1000000000", 1'000'000'000'000},
        {"0", -1},
        {"0.0", -1},
        {"00.0000", -1},
        {"-1", -1},
        {"+1", -1},
        {"1.", -1},
        {".", -1},
        {"", -1},
        {"1e3", -1},
        {"2s", -1},
        {" 2", -1},
        {"1,5", -1},
        {"1.2.3", -1},
        {"1000000001", -1},
        {"99999999999999999999", -1},
        {"999999999.999", 999'999'999'999},
        {"1000000000.5", -1},
        {"1000000000.0001", -1},
        {"1000000000.000", 1'000'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto millis = parse_timeout(c.text);
        EXPECT_EQ(millis.value_or(-1), c.millis);
    }
}

// Parses words with the variables given, and notes each name looked up.
command_line::Parsed parse_with(std::initializer_list<const char*> words,
                                const std::map<std::string, std::string>& variables,
                                std::set<std::string>* lookedUp = nullptr)
{
    std::vector<std::string> storage = {"corvane-client"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const auto environment = [&](const char* name) -> const char* {
        if (lookedUp != nullptr) {
            lookedUp->insert(name);
        }
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
    return command_line::parse(static_cast<int>(storage.size()), argv.data(), environment);
}

// Parses words with CORVANE_SERVER and CORVANE_TIMEOUT as given (null: unset).
command_line::Parsed parse_words(std::initializer_list<const char*> words,
                                 const char* server = nullptr, const char* timeout = nullptr)
{
    std::map<std::string, std::string> variables;
    if (server != nullptr) {
        variables["CORVANE_SERVER"] = server;
    }
    if (timeout != nullptr) {
        variables["CORVANE_TIMEOUT"] = timeout;
    }
    return parse_with(words, variables);
}

TEST(CommandLine, OptionsBeatVariablesWhichBeatTheDefaults)
{
    const struct {
        std::initializer_list<const char*> words;
        const char* serverVariable;
        const char* timeoutVariable;
        const char* server;
        std::int64_t timeoutMs;
    } cases[] = {
        {{}, nullptr, nullptr, "tcp://127.0.0.1:5559", -1},
        {{}, "", "", "tcp://127.0.0.1:5559", -1},
        {{}, "ipc://x", "1.5", "ipc://x", 1500},
        {{"--server", "tcp://[::1]:7"}, "ipc://x", nullptr, "tcp://[::1]:7", -1},
        {{"--timeout=3"}, nullptr, "1.5", "tcp://127.0.0.1:5559", 3000},
        // An option makes a malformed variable irrelevant.
        {{"-s", "ipc://y", "-t", "2"}, "garbage", "garbage", "ipc://y", 2000},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_words(c.words, c.serverVariable, c.timeoutVariable);
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->server.text, c.server);
        EXPECT_EQ(parsed.options->timeoutMs, c.timeoutMs);
        EXPECT_TRUE(parsed.options->commands.empty());
    }
}

TEST(CommandLine, CommandWordsNameTheTableRowsAndUsers)
{
    const auto parsed = parse_words({"-t", "1", "--", "report", "add", "user2", "delete", "4",
                                     "login", "1", "logout", "current", "list"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const std::vector<std::pair<std::string, int>> expected = {
        {"report", 0}, {"add", 2},     {"delete", 4}, {"login", 1},
        {"logout", 0}, {"current", 0}, {"list", 0},
    };
    ASSERT_EQ(parsed.options->commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const command_line::Command& command = parsed.options->commands[i];
        EXPECT_EQ(commands::kKinds.at(command.kind).word, expected[i].first);
        EXPECT_EQ(command.userNumber, expected[i].second);
        // The menu row of a command word is the same row of the same table.
        EXPECT_EQ(command.kind, i);
    }
}

TEST(CommandLine, HelpAndVersionNeedNothingElseToBeRight)
{
    const auto help = parse_words({"--help", "bogus"}, "garbage");
    ASSERT_TRUE(help.options) << help.error;
    EXPECT_EQ(help.options->action, command_line::Options::Action::kHelp);
    const auto version = parse_words({"-V"});
    ASSERT_TRUE(version.options);
    EXPECT_EQ(version.options->action, command_line::Options::Action::kVersion);
    // Parsing again starts afresh.
    const auto again = parse_words({"list"});
    ASSERT_TRUE(again.options) << again.error;
    EXPECT_EQ(again.options->action, command_line::Options::Action::kRun);
    EXPECT_EQ(again.options->commands.size(), 1U);
}

}  // namespace

// A malformed address gets what it most likely meant, and only ever an
// address that would itself be taken.
TEST(CommandLine, AnAddressOfferedForATypoIsOneThatWouldBeTaken)
{
    const struct {
        const char* server;
        const char* hint;
    } cases[] = {
        {"tcp:/127.0.0.1:5559", "(did you mean tcp://127.0.0.1:5559?)"},
        {"tcp:127.0.0.1:5559", "(did you mean tcp://127.0.0.1:5559?)"},
        {"ipc:/run/corvane.sock", "(did you mean ipc:///run/corvane.sock?)"},
        {"127.0.0.1:5559", "(did you mean tcp://127.0.0.1:5559?)"},
        {"LocalHost:7", "(did you mean tcp://LocalHost:7?)"},
        {"localhost:5559", "(did you mean tcp://localhost:5559?)"},
        {"tcp:/127.0.0.1", "(expected tcp://HOST:PORT or ipc://PATH)"},
        {"host:port", "(expected tcp://HOST:PORT or ipc://PATH)"},
        {"http://127.0.0.1:5559", "(expected tcp://HOST:PORT or ipc://PATH)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_words({"--server", c.server, "list"});
        ASSERT_FALSE(parsed.options) << c.server;
        EXPECT_NE(parsed.error.find(std::string("'") + c.server + "' " + c.hint), std::string::npos)
            << parsed.error;
        const std::string_view hint = c.hint;
        constexpr std::string_view kMeant = "(did you mean ";
        if (hint.substr(0, kMeant.size()) == kMeant) {
            const std::string meant(hint.substr(kMeant.size(), hint.size() - kMeant.size() - 2));
            const auto again = parse_words({"--server", meant.c_str(), "list"});
            EXPECT_TRUE(again.options) << meant << ": " << again.error;
        }
    }
}

// Options are taken wherever they are before a "--", as GNU tools take
// them; after it every word is a command's.
TEST(CommandLine, OptionsGoAnywhereBeforeTheEndOfOptions)
{
    const struct {
        std::initializer_list<const char*> words;
        const char* server;
        std::int64_t timeoutMs;
        std::size_t commands;
        const char* error;  // a part of the usage error; nullptr: taken
    } cases[] = {
        {{"list", "--timeout", "2"}, "tcp://127.0.0.1:5559", 2000, 1, nullptr},
        {{"add", "2", "-t", "1.5", "list", "--server=ipc://x"}, "ipc://x", 1500, 2, nullptr},
        {{"login", "-s", "ipc://y", "user3"}, "ipc://y", -1, 1, nullptr},
        // An option's value is its own, even one that looks like "--".
        {{"-s", "--", "list"}, nullptr, 0, 0, "malformed server address '--'"},
        {{"--", "list", "--timeout", "2"}, nullptr, 0, 0, "unknown command '--timeout'"},
        {{"list", "--", "-t"}, nullptr, 0, 0, "unknown command '-t'"},
        {{"list", "--bogus"}, nullptr, 0, 0, "unknown option '--bogus'"},
        {{"check", "-t", "1"}, "tcp://127.0.0.1:5559", 1000, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_words(c.words);
        if (c.error != nullptr) {
            ASSERT_FALSE(parsed.options) << *c.words.begin();
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
            continue;
        }
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->server.text, c.server);
        EXPECT_EQ(parsed.options->timeoutMs, c.timeoutMs);
        EXPECT_EQ(parsed.options->commands.size(), c.commands);
    }
    // POSIXLY_CORRECT, which stops GNU getopt at the first word, changes
    // nothing.
    setenv("POSIXLY_CORRECT", "1", 1);
    const auto posix = parse_words({"list", "--timeout", "2"});
    unsetenv("POSIXLY_CORRECT");
    ASSERT_TRUE(posix.options) << posix.error;
    EXPECT_EQ(posix.options->timeoutMs, 2000);
}

// Each option's row makes its getopt entry and its help line: each long
// name (and letter) is taken, one with a value asks for it, and --help
// shows each.
TEST(CommandLine, EachOptionRowIsTakenAndShown)
{
    const std::string help = command_line::options_help();
    for (const command_line::OptionText& option : command_line::option_texts()) {
        const std::string name = "--" + std::string(option.name);
        SCOPED_TRACE(name);
        EXPECT_NE(help.find(name), std::string::npos);
        if (option.argument.empty()) {
            const std::string withValue = name + "=x";
            EXPECT_NE(parse_words({withValue.c_str()}).error.find("takes no value"),
                      std::string::npos);
        } else {
            EXPECT_NE(parse_words({name.c_str()}).error.find("option '" + name + "' needs a value"),
                      std::string::npos);
            if (option.letter != 0) {
                const std::string letter = std::string("-") + option.letter;
                EXPECT_NE(parse_words({letter.c_str()}).error.find("needs a value"),
                          std::string::npos);
                EXPECT_NE(help.find(letter + ", " + name + " " + std::string(option.argument)),
                          std::string::npos);
            }
        }
    }
}

namespace {

const std::string kSomeKey = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";

// Every variable of the rows is read, and only those: a variable in a row
// is all it takes for the client to look for it.
TEST(CommandLine, ReadsTheVariableOfEachRow)
{
    std::set<std::string> lookedUp;
    // With a server key, every variable matters, the client key's too.
    const auto parsed = parse_with({"list"}, {{"CORVANE_SERVER_KEY", kSomeKey}}, &lookedUp);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->serverKey, kSomeKey);
    std::set<std::string> rowVariables;
    for (const command_line::OptionText& option : command_line::option_texts()) {
        if (!option.variable.empty()) {
            rowVariables.emplace(option.variable);
        }
    }
    EXPECT_EQ(lookedUp, rowVariables);
    // --help lists each, with the password's, which stands in for no option.
    const std::string help = command_line::environment_help();
    for (const command_line::VariableText& variable : command_line::variable_texts()) {
        EXPECT_EQ(help.find("  " + std::string(variable.name) + " "), help.find(variable.name) - 2)
            << variable.name;
        if (!variable.option.empty()) {
            EXPECT_EQ(rowVariables.count(std::string(variable.name)), 1U) << variable.name;
        }
    }
}

// A malformed value is named by where it came from: the option's name when
// the option gave it, else the variable's, from the same row.
TEST(CommandLine, AMalformedValueNamesTheOptionOrTheVariableOfItsRow)
{
    const struct {
        const char* option;
        const char* value;
        const char* error;  // what follows the name in the usage error
    } cases[] = {
        {"server", "garbage", ": malformed server address 'garbage'"},
        {"timeout", "soon", ": malformed time limit 'soon'"},
        {"max-reply-size", "big", ": malformed size 'big'"},
        {"server-key", "short", ": malformed server key: 5 characters"},
        {"server-key-file", "/nonexistent/server.key", ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::string variable;
        for (const command_line::OptionText& option : command_line::option_texts()) {
            if (option.name == c.option) {
                variable = option.variable;
            }
        }
        ASSERT_FALSE(variable.empty());
        const auto fromVariable = parse_with({"list"}, {{variable, c.value}});
        ASSERT_FALSE(fromVariable.options);
        EXPECT_EQ(fromVariable.error.rfind("corvane-client: " + variable + c.error, 0), 0U)
            << fromVariable.error;
        const std::string option = std::string("--") + c.option;
        const auto fromOption =
            parse_with({option.c_str(), c.value, "list"}, {{variable, c.value}});
        ASSERT_FALSE(fromOption.options);
        EXPECT_EQ(fromOption.error.rfind("corvane-client: " + option + c.error, 0), 0U)
            << fromOption.error;
    }
    // The two key variables together are as the two options.
    const auto both =
        parse_with({"list"}, {{"CORVANE_SERVER_KEY", kSomeKey}, {"CORVANE_SERVER_KEY_FILE", "/x"}});
    ASSERT_FALSE(both.options);
    EXPECT_NE(both.error.find("CORVANE_SERVER_KEY and CORVANE_SERVER_KEY_FILE are both set"),
              std::string::npos)
        << both.error;
    // The client key's variable is taken only with a server key.
    const auto clientKey = parse_with({"list"}, {{"CORVANE_CLIENT_KEY_FILE", "/x"}});
    ASSERT_TRUE(clientKey.options) << clientKey.error;
    EXPECT_EQ(clientKey.options->clientKeyFile, "");
    const auto withKey =
        parse_with({"-k", kSomeKey.c_str(), "list"}, {{"CORVANE_CLIENT_KEY_FILE", "/x"}});
    ASSERT_TRUE(withKey.options) << withKey.error;
    EXPECT_EQ(withKey.options->clientKeyFile, "/x");
}

}  // namespace
