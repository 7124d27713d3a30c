// corvane-client: the operator's console for the Corvane server. Shows a
// numbered menu, reads the operator's choices from standard input, sends the
// matching JSON request over a ZeroMQ REQ socket (tcp://127.0.0.1:5559 unless
// told otherwise) and prints the server's one reply to each. Given commands
// on its command line, it sends those instead and prints only the replies.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "client/command_line.h"
#include "client/commands.h"
#include "client/console_input.h"
#include "client/exit_signals.h"
#include "client/exit_status.h"
#include "client/number_reader.h"
#include "client/output.h"
#include "client/preset_password.h"
#include "client/server_channel.h"
#include "requests/request_catalogue.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kConnecting = "Connecting to Corvane server...";
constexpr std::string_view kMenu =
    "Enter command number to execute:\n"
    "\tEnter 0 to create validation report. \n"
    "\tEnter 1 for add user. \t\t\t\n"
    "\tEnter 2 for delete.\n"
    "\tEnter 3 for login.\n"
    "\tEnter 4 for logout. \t\t\t\n"
    "\tEnter 5 for get current user.\n"
    "\tEnter 6 for list all users.\n"
    "\tEnter 7 to exit";
constexpr std::string_view kNumberExpected = "Please enter a number.";

// Menu rows 0 to 6 are the request kinds in their table order; 7 exits.
constexpr std::uint32_t kExitRow = 7;
static_assert(commands::kKinds.size() == kExitRow, "the exit row follows the request rows");

constexpr const char* kUsage =
    "Usage: corvane-client [OPTIONS]               the interactive console\n"
    "       corvane-client [OPTIONS] COMMAND...    one-shot requests\n"
    "\n"
    "Console for the Corvane server. Without commands it shows a numbered menu,\n"
    "reads menu numbers from standard input (typed or piped), sends the chosen\n"
    "request and prints the server's reply; 7 or the end of input exits.\n"
    "With commands it sends each request in the order given and prints each\n"
    "reply whole on a line of its own, and nothing else.\n"
    "\n"
    "Commands:\n";
// Then the commands, from their table, then:
constexpr const char* kUsageOptions =
    "\n"
    "Options:\n"
    "  -s, --server ENDPOINT   the server: tcp://HOST:PORT or ipc://PATH\n"
    "                          (default tcp://127.0.0.1:5559)\n"
    "  -t, --timeout SECONDS   the longest wait for each reply, such as 2 or 0.5\n"
    "                          (at most 1000000000); without it the client waits\n"
    "                          for ever\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Environment:\n"
    "  CORVANE_PASSWORD  the preset password of the add and login requests; when\n"
    "                    it is unset or empty, the client asks on the terminal\n"
    "                    the first time one of them is chosen\n"
    "  CORVANE_SERVER    the server, when --server is not given\n"
    "  CORVANE_TIMEOUT   the time limit, when --timeout is not given\n"
    "\n"
    "Exit status:\n"
    "  0  done: menu choice 7, the end of input at the menu, or every reply came\n"
    "  1  a messaging call failed, the server's host name does not resolve,\n"
    "     standard input could not be read, the input ended at a user prompt,\n"
    "     or standard output could not be written\n"
    "  2  a usage error, or no usable preset password\n"
    "  3  a reply did not come within the time limit\n"
    "  SIGINT, SIGTERM, SIGHUP end it by that signal, after what was printed is\n"
    "  written out; SIGPIPE ends it when the reader of its output goes away\n";

using output::write_line;

// Reads one number; a signal that ends the client is acted on first, so
// that an interrupted read is never taken for input.
number_reader::ReadResult read_number(std::FILE* in, std::FILE* out, bool flushFirst,
                                      std::int32_t& value)
{
    if (flushFirst) {
        std::fflush(out);  // a person is typing: show what they answer first
    }
    const number_reader::ReadResult result = number_reader::read_number(in, value);
    exit_signals::act_on_pending();
    if (result == number_reader::ReadResult::kEndOfInput && std::ferror(in) != 0) {
        std::fflush(out);
        std::fprintf(stderr, "corvane-client: reading standard input failed: %s\n",
                     std::strerror(console_input::read_errno()));
        std::exit(exit_status::kFailed);
    }
    return result;
}

// A word as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
    });
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The one-shot command that prints a cut console reply of kind whole, when
// repeating its request changes nothing at the server; empty otherwise.
std::string rerun_command(const commands::Kind& kind, const command_line::Endpoint& server)
{
    if (!kind.onlyReads) {
        return {};
    }
    std::string command = "corvane-client ";
    if (server.text != command_line::kDefaultServer) {
        command += "--server " + shell_word(server.text) + " ";
    }
    return command + std::string(kind.word);
}

// The add and login requests carry the preset password, which is asked for
// the first time one of them is chosen, so that a script that needs none runs
// without it.
const request_catalogue::UserRequests& user_requests(bool withPassword)
{
    static request_catalogue::UserRequests users = request_catalogue::form_user_requests({});
    static bool havePassword = false;
    if (withPassword && !havePassword) {
        users = request_catalogue::form_user_requests(preset_password::obtain());
        havePassword = true;
    }
    return users;
}

std::string seconds_text(std::int64_t millis)
{
    std::string text = std::to_string(millis / 1000);
    if (millis % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis % 1000));
        std::string digits = fraction;
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += digits;
    }
    return text;
}

[[noreturn]] void end_without_reply(const server_channel::Settings& settings)
{
    // What was printed before is kept; the request just sent may have reached
    // the server, so nothing more is sent and the exit does not wait for it.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "corvane-client: no reply from %s within %s s; the request may or may not "
                 "have been carried out\n",
                 settings.endpoint.c_str(), seconds_text(settings.timeoutMs).c_str());
    std::exit(exit_status::kNoReply);
}

// The stderr line for a console reply that was not shown whole.
void note_cut(const server_channel::ConsoleReply& reply, const std::string& rerunCommand)
{
    // Repeating a request is suggested only where it changes nothing.
    const std::string whole = rerunCommand.empty()
                                  ? std::string("one-shot commands print replies whole")
                                  : "'" + rerunCommand + "' prints it whole";
    std::fprintf(stderr, "corvane-client: the reply had %zu bytes, %zu shown, %zu cut%s; %s\n",
                 reply.size, reply.shown, reply.size - reply.shown,
                 reply.cutAtZero ? " at a zero byte" : "", whole.c_str());
}

int run_menu(std::FILE* in, std::FILE* out, bool inputIsTerminal, server_channel::Channel& channel,
             const command_line::Endpoint& server)
{
    using number_reader::ReadResult;
    std::int32_t numberValue = 0;
    std::int32_t userNumber = 0;
    for (;;) {
        write_line(out, kMenu);
        const ReadResult menuRead = read_number(in, out, inputIsTerminal, numberValue);
        if (menuRead == ReadResult::kEndOfInput) {
            return exit_status::kDone;
        }
        if (menuRead == ReadResult::kNotANumber) {
            write_line(out, kNumberExpected);
            continue;
        }
        server_channel::clear(channel);

        // Every number outside the menu, negative ones included, lists the users.
        const auto choice = static_cast<std::uint32_t>(numberValue);
        if (choice == kExitRow) {
            return exit_status::kDone;
        }
        const commands::Kind& kind =
            commands::kKinds[choice < kExitRow ? choice : commands::kListKind];
        const request_catalogue::UserRequests& users = user_requests(kind.carriesPassword);
        if (commands::needs_user(kind)) {
            write_line(out, kind.userPrompt);
            const ReadResult userRead = read_number(in, out, inputIsTerminal, userNumber);
            if (userRead == ReadResult::kEndOfInput) {
                std::fputs("corvane-client: input ended at the user number prompt; nothing sent\n",
                           stderr);
                return exit_status::kFailed;
            }
            if (userRead == ReadResult::kNotANumber) {
                write_line(out, kNumberExpected);
                continue;
            }
            if (userNumber < 1 || userNumber > request_catalogue::kPresetUserCount) {
                userNumber = 1;
            }
        }
        // The "Sending" line follows the send, which does not wait: the line
        // then never claims a request that a signal stopped, and nothing is
        // sent once a signal has come, even one that came while the line
        // waited for a slow reader.
        server_channel::send(channel, commands::request_text(kind, users, userNumber));
        write_line(out, kind.sendingText);
        const auto reply = server_channel::receive_and_print(channel, out);
        if (!reply) {
            end_without_reply(channel.settings);
        }
        if (reply->shown < reply->size) {
            note_cut(*reply, rerun_command(kind, server));
        }
    }
}

int run_commands(std::FILE* out, server_channel::Channel& channel,
                 const std::vector<command_line::Command>& list,
                 const request_catalogue::UserRequests& users)
{
    for (const command_line::Command& command : list) {
        const commands::Kind& kind = commands::kKinds[command.kind];
        server_channel::send(channel, commands::request_text(kind, users, command.userNumber));
        if (!server_channel::receive_and_print_whole(channel, out)) {
            end_without_reply(channel.settings);
        }
    }
    return exit_status::kDone;
}

// Output that could not be written must not end in a status that says all went well.
int flush_stdout(int status)
{
    if (!output::flush(stdout)) {
        std::fprintf(stderr, "corvane-client: writing standard output failed: %s\n",
                     output::failure_text());
        return status == exit_status::kDone ? exit_status::kFailed : status;
    }
    return status;
}

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A standard descriptor closed at start would be taken by the next one the
// client opens, the messaging library's among them, and console text would
// go into it. Input and error are put on /dev/null; without standard output
// there is nowhere for replies to go.
void check_standard_descriptors()
{
    const bool inputClosed = is_closed(STDIN_FILENO);
    const bool outputClosed = is_closed(STDOUT_FILENO);
    const bool errorClosed = is_closed(STDERR_FILENO);
    // Opened lowest first, each lands on the lowest closed number.
    if (inputClosed) {
        (void)::open("/dev/null", O_RDONLY);
    }
    if (outputClosed) {
        (void)::open("/dev/null", O_WRONLY);
    }
    if (errorClosed) {
        (void)::open("/dev/null", O_WRONLY);
    }
    if (outputClosed) {
        std::fputs("corvane-client: standard output is closed; nothing sent\n", stderr);
        std::exit(exit_status::kFailed);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    check_standard_descriptors();
    const command_line::Parsed parsed =
        command_line::parse(argc, argv, std::getenv(command_line::kServerVariable),
                            std::getenv(command_line::kTimeoutVariable));
    if (!parsed.options) {
        std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return exit_status::kUsage;
    }
    const command_line::Options& options = *parsed.options;
    if (options.action == command_line::Options::Action::kHelp) {
        std::fputs(kUsage, stdout);
        std::fputs(commands::help_lines().c_str(), stdout);
        std::fputs(kUsageOptions, stdout);
        return flush_stdout(exit_status::kDone);
    }
    if (options.action == command_line::Options::Action::kVersion) {
        std::puts("corvane-client " CORVANE_VERSION);
        return flush_stdout(exit_status::kDone);
    }

    command_line::Endpoint server = options.server;
    if (auto error = endpoint::resolve(server)) {
        std::fprintf(stderr, "corvane-client: %s\n", error->c_str());
        return exit_status::kFailed;
    }
    if (!server.local) {
        std::fprintf(stderr,
                     "corvane-client: warning: %s is not on this machine; the requests, the "
                     "preset password included, travel unencrypted\n",
                     server.text.c_str());
    }
    const bool interactive = options.commands.empty();
    // One-shot commands get the password before anything is sent, so that a
    // run never stops half-way for want of it. The prompt sets its own signal
    // handlers, and the client's come after it.
    const request_catalogue::UserRequests& users = user_requests(
        !interactive && std::any_of(options.commands.begin(), options.commands.end(),
                                    [](const command_line::Command& c) {
                                        return commands::kKinds[c.kind].carriesPassword;
                                    }));
    exit_signals::install();

    server_channel::Settings settings;
    settings.endpoint = server.text;
    settings.ipv6 = server.ipv6;
    settings.timeoutMs = options.timeoutMs;
    settings.noteWaiting = isatty(STDERR_FILENO) == 1;
    settings.replyToTerminal = isatty(STDOUT_FILENO) == 1;

    static server_channel::Channel channel;
    if (!interactive) {
        server_channel::open(channel, settings);
        exit_signals::open_wake_pipe();
        return flush_stdout(run_commands(stdout, channel, options.commands, users));
    }
    write_line(stdout, kConnecting);
    server_channel::open(channel, settings);
    exit_signals::open_wake_pipe();
    std::FILE* input = console_input::open(STDIN_FILENO);
    if (input == nullptr) {
        std::fprintf(stderr, "corvane-client: fopencookie failed: %s\n", std::strerror(errno));
        return flush_stdout(exit_status::kFailed);
    }
    return flush_stdout(run_menu(input, stdout, isatty(STDIN_FILENO) == 1, channel, server));
}
