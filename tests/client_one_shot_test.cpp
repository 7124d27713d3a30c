// One-shot commands of the built corvane-client: the command words, what is
// printed of the replies, usage errors, --help and --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "client/command_line.h"
#include "client/commands.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using OneShotTest = ClientTest;

// Counts newline characters, not pieces of text: "a\nb" gives 1 and an empty text 0. A caller that
// expects 1 therefore also requires the one line to be ended.
std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An empty part is found in every text, so a check made with one would prove nothing.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The lines of --help's section that starts with the line heading, up to
// the blank line that ends it.
std::vector<std::string> help_section(const std::string& help, const std::string& heading)
{
    std::istringstream in(help);
    // Stays empty when the heading is not found, which callers notice as a wrong entry count or
    // through an emptiness check.
    std::vector<std::string> section;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Blank lines before the heading are passed over, since only one met inside the section
        // ends it. Without the test of inside, the first blank line of the help would stop the
        // search.
        if (inside && line.empty()) {
            break;
        }
        if (inside) {
            section.push_back(line);
        }
        // Set only after the push above, so the heading itself is left out of the section. The
        // line must equal the heading exactly; an indented or longer line does not open the
        // section.
        inside = inside || line == heading;
    }
    return section;
}

// The entries of a section of --help: each entry's head (the words before
// its text) and its text's lines, with the column where each text line
// starts; an entry's text starts on the line below a head too long for it.
struct HelpEntry {
    std::string head;
    // Runs parallel to columns: text[i] starts at columns[i]. Both stay empty for a head that no
    // text follows.
    std::vector<std::string> text;
    std::vector<std::size_t> columns;
};

// Rebuilds the entries from the layout alone: indentation tells a head from a continuation line,
// and two spaces in a row end the head. Each line must hold something other than spaces, which
// help_section's stop at the first empty line does not by itself ensure.
std::vector<HelpEntry> help_entries(const std::vector<std::string>& section)
{
    std::vector<HelpEntry> entries;
    for (const std::string& line : section) {
        const std::size_t start = line.find_first_not_of(' ');
        // Single spaces belong to the head. In "  add USER  Text" start is 2 and gap is 10, so the
        // head is "add USER" and the text's column is 12.
        const std::size_t gap = line.find("  ", start);
        // A head is indented by two, or is a long option without a letter, set further in but
        // before column 8. In "      --name  Text" start is 6 and the first "--" is there too, so
        // it counts as a head; a text line that merely mentions an option further along does not.
        if (start == 2 || (start < 8 && line.find("--") == start)) {
            entries.push_back({line.substr(start, gap - start), {}, {}});
            // No double space means that the head fills the line. The subtraction above then gives
            // a count far past the end, which substr cuts to the rest of the line, and the text
            // comes from the lines below.
            if (gap == std::string::npos) {
                continue;
            }
            const std::size_t column = line.find_first_not_of(' ', gap);
            entries.back().text.push_back(line.substr(column));
            entries.back().columns.push_back(column);
        } else if (!entries.empty()) {
            // A continuation line goes to the latest head as an element of its own, so comparing
            // with text_lines also checks where the lines break. Lines before the first head are
            // dropped.
            entries.back().text.push_back(line.substr(start));
            entries.back().columns.push_back(start);
        }
    }
    return entries;
}

// A row's help text as --help breaks it into lines.
std::vector<std::string> text_lines(std::string_view text)
{
    std::vector<std::string> lines;
    // The stream needs a string of its own, hence the copy of the view. A newline at the very end
    // adds no empty line, and an empty text gives no lines at all.
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The columns of a section's texts are one column.
void expect_one_column(const std::vector<HelpEntry>& entries, const std::string& section)
{
    // A fatal assertion leaves only this helper; the calling test goes on with the failure
    // recorded. The first entry's first text line then sets the column for the whole section.
    ASSERT_FALSE(entries.empty()) << section;
    for (const HelpEntry& entry : entries) {
        for (const std::size_t column : entry.columns) {
            EXPECT_EQ(column, entries.front().columns.front()) << section << ": " << entry.head;
        }
    }
}

TEST_F(OneShotTest, SendsEachCommandAndPrintsOnlyTheReplies)
{
    // A user may be given as a word or as a bare number, and both forms lead to the same kind of
    // request. The last case puts six commands, nine words in all, into one run, which must send
    // six requests in that order.
    const struct {
        std::vector<std::string> commands;
        std::vector<std::string> requests;
    } cases[] = {
        {{"report"}, {kReportRequest}},
        {{"add", "user2"}, {add_request(2)}},
        {{"add", "1"}, {add_request(1)}},
        {{"delete", "user3"}, {delete_request(3)}},
        {{"delete", "4"}, {delete_request(4)}},
        {{"login", "user4"}, {login_request(4)}},
        {{"logout"}, {kLogoutRequest}},
        {{"current"}, {kCurrentRequest}},
        {{"list"}, {kListRequest}},
        {{"add", "3", "login", "user3", "current", "list", "logout", "delete", "3"},
         {add_request(3), login_request(3), kCurrentRequest, kListRequest, kLogoutRequest,
          delete_request(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands[0] + " ... (" + std::to_string(c.commands.size()) + " words)");
        // A new peer for each case keeps the recorded requests to that case's own and starts the
        // reply numbers at 0 again.
        Peer peer;
        ASSERT_TRUE(peer.start());
        Child child;
        run(child, client(at(peer, c.commands)));
        EXPECT_EQ(exit_code(child), 0) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_EQ(peer.requests(), c.requests);
        std::string expected;
        // Two requests give "reply-0\nreply-1\n": the replies in order, one newline after each,
        // and nothing else.
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            expected += "reply-" + std::to_string(i) + "\n";
        }
        EXPECT_EQ(child.out(), expected);
    }
}

TEST_F(OneShotTest, RepliesGoOutWholeAndUnchangedOnAPipe)
{
    // Longer than the console's buffer, empty, with a zero byte, with
    // control bytes and a C1 control: a pipe gets exactly the bytes sent.
    const std::vector<std::string> replies = {
        std::string(700, 'x') + "end",
        "",
        std::string("a\0b", 3),
        "\x1b]0;title\x07 \x1b[2J \xc2\x9b tab\tend",
    };
    Peer peer;
    // The reply is picked by the request's index, so the four list commands below must match the
    // four replies. With at(), a fifth request would throw rather than read past the vector.
    ASSERT_TRUE(peer.start([&](std::size_t i, const std::string&) { return replies.at(i); }));
    Child child;
    run(child, client(at(peer, {"list", "list", "list", "list"})));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    std::string expected;
    for (const std::string& reply : replies) {
        // The newline is added whatever the reply holds, so the empty reply shows up as a bare
        // newline. The strings carry their lengths, so the comparison goes on past the zero byte.
        expected += reply + "\n";
    }
    EXPECT_EQ(child.out(), expected);
    EXPECT_EQ(child.err(), "");
}

TEST_F(OneShotTest, UsageErrorsNameTheWordAtFaultAndSendNothing)
{
    // Every address below that a client could reach, were it to take it,
    // leads to the peer.
    Peer peer;
    ASSERT_TRUE(peer.start());
    const std::string port = peer.endpoint().substr(peer.endpoint().rfind(':') + 1);
    // Cases whose fault lies elsewhere get this address, so a request sent by mistake would reach
    // the peer and be recorded.
    const std::string server = "CORVANE_SERVER=" + peer.endpoint();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string named;  // what the one stderr line must hold
    } cases[] = {
        {{"bogus"}, {server}, "unknown command 'bogus'"},
        {{"list", "secret"}, {server}, "unknown command 'secret'"},
        {{"add"}, {server}, "'add' needs a user"},
        {{"login", "user5"}, {server}, "unknown user 'user5'"},
        {{"delete", "0"}, {server}, "unknown user '0'"},
        {{"add", "user"}, {server}, "unknown user 'user'"},
        {{"--bogus"}, {server}, "unknown option '--bogus'"},
        {{"--bogus=1", "list"}, {server}, "unknown option '--bogus'"},
        {{"-x", "list"}, {server}, "unknown option '-x'"},
        {{"--help=yes"}, {server}, "option '--help' takes no value"},
        {{"--server"}, {server}, "option '--server' needs a value"},
        // After "--" an option is a command word.
        {{"--", "list", "--server", peer.endpoint()}, {server}, "unknown command '--server'"},
        {{"--server", "http://127.0.0.1:" + port, "list"}, {}, "'http://127.0.0.1:" + port + "'"},
        {{"--server=tcp://127.0.0.1", "list"}, {}, "'tcp://127.0.0.1'"},
        {{"--server", "tcp://127.0.0.1:0", "list"}, {}, "'tcp://127.0.0.1:0'"},
        {{"--server", "tcp://127.0.0.1:65536", "list"}, {}, "'tcp://127.0.0.1:65536'"},
        {{"--server", "tcp://[::1:" + port, "list"}, {}, "'tcp://[::1:" + port + "'"},
        {{"--server", "tcp://[nothost]:" + port, "list"}, {}, "'tcp://[nothost]:" + port + "'"},
        {{"--server", "tcp://eth0;127.0.0.1:" + port, "list"},
         {},
         "'tcp://eth0;127.0.0.1:" + port + "'"},
        {{"--server", "ipc://", "list"}, {}, "'ipc://'"},
        {{"--server", "tcp://127.0.0.010:" + port, "list"}, {}, "reads it as 127.0.0.8 "},
        {{"list"},
         {"CORVANE_SERVER=tcp://127.1:" + port},
         "CORVANE_SERVER: '127.1' is an ambiguous"},
        // The usual typos get what they most likely meant.
        {{"list"},
         {"CORVANE_SERVER=localhost:" + port},
         "CORVANE_SERVER: malformed server address 'localhost:" + port +
             "' (did you mean tcp://localhost:" + port + "?)"},
        {{"--server", "127.0.0.1:5559", "list"},
         {},
         "--server: malformed server address '127.0.0.1:5559' (did you mean "
         "tcp://127.0.0.1:5559?)"},
        {{"--server", "tcp://localhost", "list"},
         {},
         "--server: malformed server address 'tcp://localhost' (the port is missing: "
         "tcp://HOST:PORT)"},
        {{"--server", "tcp://127.0.0.1 :5559", "list"},
         {},
         "--server: malformed server address 'tcp://127.0.0.1 :5559' (it holds a space)"},
        // A key in double quotes loses what follows a $: the count shows it.
        {{"-k", "short", "add", "2"},
         {server},
         "--server-key: malformed server key: 5 characters arrived, where the server's public "
         "key is 40 characters of Z85; on a command line, put it in single quotes ('KEY'), or "
         "give the file that holds it with --server-key-file"},
        {{"--server-key", std::string(40, '"'), "list"}, {server}, "--server-key: malformed"},
        {{"list"},
         {server, "CORVANE_SERVER_KEY=" + std::string(41, 'a')},
         "CORVANE_SERVER_KEY: malformed server key"},
        {{"--client-key", "/nonexistent", "list"}, {server}, "--client-key needs the server's key"},
        {{"check", "list"}, {server}, "'check' stands alone"},
        {{"list", "check"}, {server}, "'check' stands alone"},
        {{"--genkey", "/nonexistent", "list"}, {server}, "--genkey stands alone"},
        {{"--timeout", "0", "list"}, {server}, "'0'"},
        {{"--timeout", "-1", "list"}, {server}, "'-1'"},
        {{"--timeout", "0.000", "list"}, {server}, "'0.000'"},
        {{"--timeout", "2s", "list"}, {server}, "'2s'"},
        {{"--timeout", "1.", "list"}, {server}, "'1.'"},
        {{"-t", "", "list"}, {server}, "''"},
        {{"list"},
         {server, "CORVANE_TIMEOUT=soon"},
         "CORVANE_TIMEOUT: malformed time limit 'soon'"},
    };
    for (const auto& c : cases) {
        // The second word is read only when there is one, but the first is read regardless, so a
        // new case needs at least one argument.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // No password in the environment and no terminal: a usage error must
        // come before any attempt to get one.
        Child child;
        run(child, client(c.args, c.environment));
        EXPECT_EQ(exit_code(child), 2);
        EXPECT_EQ(child.out(), "");
        // Exactly one line, so neither a second message nor a usage text may follow the error.
        EXPECT_EQ(lines(child.err()), 1U) << child.err();
        EXPECT_TRUE(contains(child.err(), c.named)) << child.err();
        EXPECT_TRUE(contains(child.err(), "--help")) << child.err();
        EXPECT_FALSE(contains(child.err(), "password")) << child.err();
    }
    // That nothing arrives cannot be waited for, so a late request gets 100 ms to turn up. One
    // check after the loop covers all cases, as they share the peer.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.requests().empty());
}

// --help's commands, options and variables are the client's rows, each
// whole and in their order, their texts in one column a section.
void expect_help_holds_the_rows(const std::string& help)
{
    const std::vector<HelpEntry> commands = help_entries(help_section(help, "Commands:"));
    // One more than the table, because "check" is listed last without being a row of kKinds. The
    // assertion also guards the indexing below: on a wrong count the function returns, and the
    // later sections go unchecked.
    ASSERT_EQ(commands.size(), commands::kKinds.size() + 1) << help;
    for (std::size_t i = 0; i < commands::kKinds.size(); ++i) {
        const commands::Kind& kind = commands::kKinds.at(i);
        EXPECT_EQ(commands[i].head,
                  std::string(kind.word) + (commands::needs_user(kind) ? " USER" : ""));
        EXPECT_EQ(commands[i].text, text_lines(kind.summary)) << kind.word;
    }
    // Only the head of "check" is compared, since no row holds its text; the column check below
    // still takes that text in.
    EXPECT_EQ(commands.back().head, "check");
    expect_one_column(commands, "Commands:");

    const std::vector<command_line::OptionText> rows = command_line::option_texts();
    const std::vector<HelpEntry> options = help_entries(help_section(help, "Options:"));
    ASSERT_EQ(options.size(), rows.size()) << help;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A letter of 0 means that the option has only its long name. Letter 'h' with name "help"
        // and no argument gives "-h, --help"; without a letter the head starts at "--", which
        // matches because help_entries drops the indentation.
        std::string head = rows[i].letter != 0 ? std::string("-") + rows[i].letter + ", " : "";
        head += "--" + std::string(rows[i].name);
        head += rows[i].argument.empty() ? "" : " " + std::string(rows[i].argument);
        EXPECT_EQ(options[i].head, head);
        EXPECT_EQ(options[i].text, text_lines(rows[i].help)) << head;
    }
    expect_one_column(options, "Options:");

    const std::vector<command_line::VariableText> variables = command_line::variable_texts();
    const std::vector<HelpEntry> environment = help_entries(help_section(help, "Environment:"));
    ASSERT_EQ(environment.size(), variables.size()) << help;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        EXPECT_EQ(environment[i].head, variables[i].name);
        EXPECT_EQ(environment[i].text, text_lines(variables[i].help)) << variables[i].name;
        // A variable's text names the option it stands in for.
        if (!variables[i].option.empty()) {
            EXPECT_TRUE(
                contains(std::string(variables[i].help), "--" + std::string(variables[i].option)))
                << variables[i].name;
        }
    }
    expect_one_column(environment, "Environment:");
    // This section need only exist and hold at least one line; its wording is not compared.
    EXPECT_FALSE(help_section(help, "Exit status:").empty()) << help;
}

TEST_F(OneShotTest, HelpAndVersionGoToStandardOutput)
{
    const struct {
        const char* arg;
        bool help;  // else the version
    } cases[] = {
        {"--help", true},
        {"-h", true},
        {"--version", false},
        {"-V", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Child child;
        run(child, client({c.arg}));
        EXPECT_EQ(exit_code(child), 0);
        EXPECT_EQ(child.err(), "");
        const std::string out = child.out();
        if (c.help) {
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means that the output begins with this text.
            EXPECT_EQ(out.rfind("Usage: corvane-client", 0), 0U) << out;
            expect_help_holds_the_rows(out);
        } else {
            EXPECT_EQ(out.rfind("corvane-client ", 0), 0U) << out;
            EXPECT_EQ(lines(out), 1U) << out;
        }
    }
}

}  // namespace
