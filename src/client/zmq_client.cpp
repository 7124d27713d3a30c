// corvane-client: the operator's console for the Corvane server. Shows a
// numbered menu, reads the operator's choices from standard input, sends the
// matching JSON request over a ZeroMQ REQ socket (tcp://127.0.0.1:5559 unless
// told otherwise) and prints the server's one reply to each. Given commands
// on its command line, it sends those instead and prints only the replies.
#include <algorithm>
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
#include "client/exit_signals.h"
#include "client/number_reader.h"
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
    "Commands:\n"
    "  report       create the validation report\n"
    "  add USER     add a preset user (USER: user1 to user4, or 1 to 4)\n"
    "  delete USER  delete a preset user\n"
    "  login USER   log a preset user in\n"
    "  logout       log the current user out\n"
    "  current      show the current user\n"
    "  list         list all users\n"
    "\n"
    "Options:\n"
    "  -s, --server ENDPOINT   the server: tcp://HOST:PORT or ipc://PATH\n"
    "                          (default tcp://127.0.0.1:5559)\n"
    "  -t, --timeout SECONDS   the longest wait for each reply, such as 2 or 0.5;\n"
    "                          without it the client waits for ever\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Environment:\n"
    "  CORVANE_PASSWORD  the preset password of the add and login requests; when\n"
    "                    it is unset or empty, the client asks on the terminal\n"
    "  CORVANE_SERVER    the server, when --server is not given\n"
    "  CORVANE_TIMEOUT   the time limit, when --timeout is not given\n"
    "\n"
    "Exit status:\n"
    "  0  done: menu choice 7, the end of input at the menu, or every reply came\n"
    "  1  a messaging call failed, the input ended at a user prompt, or standard\n"
    "     output could not be written\n"
    "  2  a usage error, or no usable preset password\n"
    "  3  a reply did not come within the time limit\n";

void write_line(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
}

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
    return result;
}

int run_menu(std::FILE* in, std::FILE* out, bool inputIsTerminal, server_channel::Channel& channel,
             const request_catalogue::UserRequests& users)
{
    using number_reader::ReadResult;
    std::int32_t numberValue = 0;
    std::int32_t userNumber = 0;
    for (;;) {
        write_line(out, kMenu);
        const ReadResult menuRead = read_number(in, out, inputIsTerminal, numberValue);
        if (menuRead == ReadResult::kEndOfInput) {
            return 0;
        }
        if (menuRead == ReadResult::kNotANumber) {
            write_line(out, kNumberExpected);
            continue;
        }
        server_channel::clear(channel);

        // Every number outside the menu, negative ones included, lists the users.
        const auto choice = static_cast<std::uint32_t>(numberValue);
        if (choice == kExitRow) {
            return 0;
        }
        const commands::Kind& kind =
            commands::kKinds[choice < kExitRow ? choice : commands::kListKind];
        if (commands::needs_user(kind)) {
            write_line(out, kind.userPrompt);
            const ReadResult userRead = read_number(in, out, inputIsTerminal, userNumber);
            if (userRead == ReadResult::kEndOfInput) {
                std::fputs("corvane-client: input ended at the user number prompt; nothing sent\n",
                           stderr);
                return 1;
            }
            if (userRead == ReadResult::kNotANumber) {
                write_line(out, kNumberExpected);
                continue;
            }
            if (userNumber < 1 || userNumber > request_catalogue::kPresetUserCount) {
                userNumber = 1;
            }
        }
        write_line(out, kind.sendingText);
        server_channel::send(channel, commands::request_text(kind, users, userNumber));
        server_channel::receive_and_print(channel, out, commands::command_words(kind, userNumber));
    }
}

int run_commands(std::FILE* out, server_channel::Channel& channel,
                 const std::vector<command_line::Command>& list,
                 const request_catalogue::UserRequests& users)
{
    for (const command_line::Command& command : list) {
        const commands::Kind& kind = commands::kKinds[command.kind];
        server_channel::send(channel, commands::request_text(kind, users, command.userNumber));
        server_channel::receive_and_print_whole(channel, out);
    }
    return 0;
}

// Output that could not be written must not end in a status that says all went well.
int flush_stdout(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "corvane-client: writing standard output failed: %s\n",
                     std::strerror(errno));
        return status == 0 ? 1 : status;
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
        std::exit(1);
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
        write_line(stderr, parsed.error);
        return 2;
    }
    const command_line::Options& options = *parsed.options;
    if (options.action == command_line::Options::Action::kHelp) {
        std::fputs(kUsage, stdout);
        return flush_stdout(0);
    }
    if (options.action == command_line::Options::Action::kVersion) {
        std::puts("corvane-client " CORVANE_VERSION);
        return flush_stdout(0);
    }

    if (!options.server.local) {
        std::fprintf(stderr,
                     "corvane-client: warning: %s is not on this machine; the requests, the "
                     "preset password included, travel unencrypted\n",
                     options.server.text.c_str());
    }
    const bool interactive = options.commands.empty();
    const bool needsPassword =
        interactive || std::any_of(options.commands.begin(), options.commands.end(),
                                   [](const command_line::Command& c) {
                                       return commands::needs_password(commands::kKinds[c.kind]);
                                   });
    const request_catalogue::UserRequests users = request_catalogue::form_user_requests(
        needsPassword ? preset_password::obtain() : std::string());
    exit_signals::install();

    server_channel::Settings settings;
    settings.endpoint = options.server.text;
    settings.ipv6 = options.server.ipv6;
    settings.timeoutMs = options.timeoutMs;
    settings.noteWaiting = isatty(STDERR_FILENO) == 1;
    settings.replyToTerminal = isatty(STDOUT_FILENO) == 1;

    static server_channel::Channel channel;
    if (!interactive) {
        server_channel::open(channel, settings);
        return flush_stdout(run_commands(stdout, channel, options.commands, users));
    }
    write_line(stdout, kConnecting);
    server_channel::open(channel, settings);
    return flush_stdout(run_menu(stdin, stdout, isatty(STDIN_FILENO) == 1, channel, users));
}
