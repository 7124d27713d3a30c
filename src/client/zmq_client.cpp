// corvane-client: the operator's console for the Corvane server. Shows a
// numbered menu, reads the operator's choices from standard input, sends the
// matching JSON request over a ZeroMQ REQ socket (tcp://127.0.0.1:5559 unless
// told otherwise) and prints the server's one reply to each. Given commands
// on its command line, it sends those instead and prints only the replies.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include "client/command_line.h"
#include "client/commands.h"
#include "client/console_input.h"
#include "client/exit_signals.h"
#include "client/exit_status.h"
#include "client/number_reader.h"
#include "client/output.h"
#include "client/preset_password.h"
#include "client/server_channel.h"
#include "keys/key_file.h"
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
    "  check        connect and finish the handshake; send nothing\n"
    "\n"
    "Options:\n";
// Then the options, from their rows, then:
constexpr const char* kUsageAfterOptions =
    "\n"
    "Environment:\n";
// Then the variables, from the same rows, then:
constexpr const char* kUsageAfterEnvironment =
    "\n"
    "Exit status:\n"
    "  0  done: menu choice 7, the end of input at the menu, every reply came,\n"
    "     or check connected\n"
    "  1  a messaging call failed, too few file descriptors (ulimit -n), the\n"
    "     server's host name does not resolve, a reply was over the size limit,\n"
    "     standard input could not be read, the input ended at a user prompt,\n"
    "     or standard output could not be written\n"
    "  2  a usage error, a key or key file refused, or no usable preset password\n"
    "  3  no reply: no connection or no reply within the time limit, the name\n"
    "     not looked up within it, or the connection lost after a request that\n"
    "     is not sent again (one that only reads, ";
// Then the kinds that only read, from their table, then:
constexpr const char* kUsageAfterReadOnly =
    ", is)\n"
    "  4  the handshake failed (a wrong key, no encryption where one side wants\n"
    "     it, a refused client key, or a peer that is no compatible server); the\n"
    "     request was not sent, unless it had gone on a connection lost since\n"
    "     (the line says which)\n"
    "  SIGINT, SIGTERM, SIGHUP end it by that signal, after what was printed is\n"
    "  written out; SIGPIPE ends it when the reader of its output goes away\n"
    "\n"
    "Examples:\n"
    "  printf '6\\n7\\n' | corvane-client     list the users, as a script would\n"
    "  corvane-client --timeout 5 list current\n"
    "  until corvane-client --timeout 1 check; do sleep 1; done\n"
    "  corvane-client --server tcp://HOST:5559 --server-key \"$KEY\" list\n"
    "\n"
    "The reference is 'man corvane-client'. A development server to try the\n"
    "client on ships beside it: corvane-dev-server (see its --help).\n";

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

// A request as its one-shot command names it, for the verbose lines: never
// with the password.
std::string command_words(const commands::Kind& kind, int userNumber)
{
    std::string words(kind.word);
    if (commands::needs_user(kind)) {
        words += " user" + std::to_string(userNumber);
    }
    return words;
}

// The words for a verbose line, made only when there are such lines.
std::string verbose_words(const server_channel::Channel& channel, const commands::Kind& kind,
                          int userNumber)
{
    return channel.settings.verbose ? command_words(kind, userNumber) : std::string();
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

// From the moment the client holds a secret (the preset password, a CURVE
// secret key) until it exits, no core file is written: a crash or a
// SIGQUIT would otherwise leave the secret on disk, as ssh-agent knows.
// Not dumpable also keeps other processes of the same user from reading
// the client's memory.
void keep_secrets_out_of_core_files()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    const rlimit none{0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The add and login requests carry the preset password, which is asked for
// the first time one of them is chosen, so that a script that needs none runs
// without it.
const request_catalogue::UserRequests& user_requests(bool withPassword)
{
    static request_catalogue::UserRequests users = request_catalogue::form_user_requests({});
    static bool havePassword = false;
    if (withPassword && !havePassword) {
        keep_secrets_out_of_core_files();
        users = request_catalogue::form_user_requests(preset_password::obtain());
        havePassword = true;
    }
    return users;
}

// The exit status for how a call of the channel ended.
int status_of(server_channel::Outcome outcome)
{
    using server_channel::Outcome;
    switch (outcome) {
    case Outcome::kDone: return exit_status::kDone;
    case Outcome::kRefused: return exit_status::kHandshake;
    case Outcome::kTimedOut:
    case Outcome::kLost: return exit_status::kNoReply;
    case Outcome::kTooLarge:
    case Outcome::kInterrupted:
    case Outcome::kFailed: break;
    }
    return exit_status::kFailed;
}

// The one place that ends the client after a call of the channel that did
// not end well: what was printed before is kept, a signal ends it by that
// signal, and otherwise the line says what became of the request. The exit
// does not wait for anything queued.
[[noreturn]] void end_after(const server_channel::Channel& channel, server_channel::Outcome outcome,
                            bool checking = false)
{
    exit_signals::act_on_pending();
    std::fflush(stdout);
    std::fprintf(stderr, "corvane-client: %s\n",
                 server_channel::outcome_text(channel, outcome, checking).c_str());
    std::exit(status_of(outcome));
}

// Nobody sees the result of a request once standard output has failed: no
// request goes after a failed write, and one that changes something leaves
// only once what was printed before it is written out.
void expect_output_alive(std::FILE* out, const commands::Kind& kind)
{
    if (kind.onlyReads ? output::failed(out) : !output::flush(out)) {
        exit_signals::act_on_pending();
        std::fprintf(stderr, "corvane-client: writing standard output failed: %s\n",
                     output::failure_text());
        std::exit(exit_status::kFailed);
    }
}

void expect_done(const server_channel::Channel& channel, server_channel::Outcome outcome)
{
    if (outcome != server_channel::Outcome::kDone) {
        end_after(channel, outcome);
    }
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

// One exchange of the console: the "Sending" line, the request and its
// reply line.
void exchange(std::FILE* out, bool outputIsTerminal, server_channel::Channel& channel,
              const commands::Kind& kind, const request_catalogue::UserRequests& users,
              int userNumber, const command_line::Endpoint& server)
{
    // The "Sending" line comes before any wait for the connection, and at
    // once on a terminal; the send that follows sends nothing once a signal
    // has come, even one that came while the line waited for a slow reader.
    write_line(out, kind.sendingText);
    if (outputIsTerminal) {
        std::fflush(out);
    }
    expect_output_alive(out, kind);
    expect_done(channel,
                server_channel::send(channel, commands::request_text(kind, users, userNumber),
                                     verbose_words(channel, kind, userNumber), kind.onlyReads));
    server_channel::ConsoleReply reply;
    const server_channel::Outcome received = server_channel::receive_and_print(channel, out, reply);
    if (received == server_channel::Outcome::kLost) {
        // As a shell carries on after its connection is reset: the line says
        // what may have happened, and the next request goes out on the next
        // connection.
        std::fflush(out);
        std::fprintf(stderr, "corvane-client: %s\n",
                     server_channel::outcome_text(channel, received).c_str());
        return;
    }
    expect_done(channel, received);
    if (reply.shown < reply.size) {
        note_cut(reply, rerun_command(kind, server));
    }
}

int run_menu(std::FILE* in, std::FILE* out, bool inputIsTerminal, bool outputIsTerminal,
             server_channel::Channel& channel, const command_line::Endpoint& server)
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
        exchange(out, outputIsTerminal, channel, kind, users, userNumber, server);
    }
}

int run_commands(std::FILE* out, server_channel::Channel& channel,
                 const std::vector<command_line::Command>& list,
                 const request_catalogue::UserRequests& users)
{
    for (const command_line::Command& command : list) {
        const commands::Kind& kind = commands::kKinds[command.kind];
        expect_output_alive(out, kind);
        expect_done(channel, server_channel::send(
                                 channel, commands::request_text(kind, users, command.userNumber),
                                 verbose_words(channel, kind, command.userNumber), kind.onlyReads));
        expect_done(channel, server_channel::receive_and_print_whole(channel, out));
    }
    return exit_status::kDone;
}

// Output that could not be written must not end in a status that says all went well.
// A terminating signal that came while the output was written out ends the
// client by that signal, after the last reply as anywhere else.
int flush_stdout(int status)
{
    if (!output::flush(stdout)) {
        exit_signals::act_on_pending();
        std::fprintf(stderr, "corvane-client: writing standard output failed: %s\n",
                     output::failure_text());
        return status == exit_status::kDone ? exit_status::kFailed : status;
    }
    exit_signals::act_on_pending();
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

// What the client may hold open at once besides the standard three: the
// messaging library's context, I/O thread, sockets and monitor (nine), the
// connection, the signal pipe, a look at the peer, a key file and the
// terminal, with room to spare. Below that libzmq aborts in places instead
// of failing, so the client checks first.
constexpr int kDescriptorsNeeded = 16;

// Ends the client with one line when fewer than kDescriptorsNeeded
// descriptors are free.
void check_descriptor_room()
{
    std::array<int, kDescriptorsNeeded> taken{};
    taken.fill(-1);
    bool enough = true;
    for (int& fd : taken) {
        fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            enough = false;
            break;
        }
    }
    for (const int fd : taken) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (enough) {
        return;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::fprintf(stderr,
                 "corvane-client: too few file descriptors: the client needs %d besides standard "
                 "input, output and error, and the open-file limit (ulimit -n) is %llu\n",
                 kDescriptorsNeeded, static_cast<unsigned long long>(limit.rlim_cur));
    std::exit(exit_status::kFailed);
}

// --genkey and --pubkey: the key file's public key on stdout.
int print_public_key(const command_line::Options& options)
{
    const bool generate = options.action == command_line::Options::Action::kGenKey;
    keep_secrets_out_of_core_files();
    key_file::Result result =
        generate ? key_file::create_pair(options.keyFile) : key_file::read(options.keyFile);
    if (!result.keys && result.publicCertificate) {
        // A public certificate holds the public key too.
        result = key_file::read_public(options.keyFile);
    } else if (!result.keys && result.symbolicLink) {
        // A public certificate is no secret, and is read through a link
        // (a shell's <(...) is one, to a pipe); a secret key never is.
        key_file::Result linked = key_file::read_public(options.keyFile, /*pipeTaken=*/true);
        if (linked.keys && !linked.keyAlone) {
            result = std::move(linked);
        }
    }
    if (!result.keys) {
        std::fprintf(stderr, "corvane-client: %s\n", result.error.c_str());
        return exit_status::kUsage;
    }
    std::printf("%s\n", result.keys->publicKey.c_str());
    if (generate && !output::flush(stdout)) {
        // The key files stay: they are whole, and the public key can be had
        // again.
        const std::string secretPath = key_file::secret_path_for(options.keyFile);
        std::fprintf(stderr,
                     "corvane-client: writing standard output failed: %s; the key files '%s' and "
                     "'%s' were written, and corvane-client --pubkey %s prints the public key\n",
                     output::failure_text(), options.keyFile.c_str(), secretPath.c_str(),
                     shell_word(secretPath).c_str());
        return exit_status::kFailed;
    }
    return flush_stdout(exit_status::kDone);
}

// The client's own CURVE keys: from its key file, else a pair made for this run.
key_file::KeyPair client_keys(const command_line::Options& options)
{
    keep_secrets_out_of_core_files();
    if (!options.clientKeyFile.empty()) {
        const key_file::Result result = key_file::read(options.clientKeyFile);
        if (!result.keys) {
            std::fprintf(stderr, "corvane-client: %s\n", result.error.c_str());
            std::exit(exit_status::kUsage);
        }
        return *result.keys;
    }
    std::optional<key_file::KeyPair> pair = key_file::fresh_pair();
    if (!pair) {
        std::fprintf(stderr, "corvane-client: zmq_curve_keypair failed: %s\n", zmq_strerror(errno));
        std::exit(exit_status::kFailed);
    }
    return *pair;
}

// check: a connection and its handshake, and no request.
int run_check(server_channel::Channel& channel)
{
    const server_channel::Outcome outcome = server_channel::wait_until_ready(channel);
    if (outcome != server_channel::Outcome::kDone) {
        end_after(channel, outcome, /*checking=*/true);
    }
    std::printf("connected to %s (%s)\n", channel.settings.server.text.c_str(),
                server_channel::security_text(channel).c_str());
    return exit_status::kDone;
}

// Looks the server's name up, within the first exchange's time limit, or
// ends the client with the reason.
void resolve_server(server_channel::Settings& settings, bool checking)
{
    // The look-up is part of the first exchange's wait, and its time limit.
    settings.firstLimitFrom = server_channel::Clock::now();
    if (auto failure = endpoint::resolve(settings.server, settings.timeoutMs)) {
        std::fprintf(stderr, "corvane-client: %s%s\n", failure->text.c_str(),
                     failure->timedOut
                         ? (checking ? "; nothing was sent" : "; the request was not sent")
                         : "");
        std::exit(failure->timedOut ? exit_status::kNoReply : exit_status::kFailed);
    }
}

// The one channel, made on first use.
server_channel::Channel& the_channel()
{
    static server_channel::Channel channel;
    return channel;
}

// The console's wait for input, which takes in the connection's news
// meanwhile, so that none piles up and a failure is named at the next
// request.
int wait_for_console_input(int fd)
{
    server_channel::Channel& channel = the_channel();
    const server_channel::Outcome outcome = server_channel::wait_for_input(channel, fd);
    if (outcome == server_channel::Outcome::kInterrupted) {
        return EINTR;  // the read's caller acts on the signal
    }
    if (outcome != server_channel::Outcome::kDone) {
        end_after(channel, outcome);
    }
    return 0;
}

// Opens the channel, or ends the client with the call that failed.
void open_channel(server_channel::Channel& channel, const server_channel::Settings& settings)
{
    if (const server_channel::Outcome outcome = server_channel::open(channel, settings);
        outcome != server_channel::Outcome::kDone) {
        end_after(channel, outcome);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const auto startedAt = server_channel::Clock::now();
    check_standard_descriptors();
    if (const char* password = std::getenv(preset_password::kEnvironmentVariable);
        password != nullptr && *password != '\0') {
        keep_secrets_out_of_core_files();  // the password is in the environment from the start
    }
    const command_line::Parsed parsed =
        command_line::parse(argc, argv, [](const char* name) { return std::getenv(name); });
    if (!parsed.options) {
        std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return exit_status::kUsage;
    }
    const command_line::Options& options = *parsed.options;
    using Action = command_line::Options::Action;
    if (options.action == Action::kHelp) {
        std::fputs(kUsage, stdout);
        std::fputs(commands::help_lines().c_str(), stdout);
        std::fputs(kUsageOptions, stdout);
        std::fputs(command_line::options_help().c_str(), stdout);
        std::fputs(kUsageAfterOptions, stdout);
        std::fputs(command_line::environment_help().c_str(), stdout);
        std::fputs(kUsageAfterEnvironment, stdout);
        std::fputs(commands::read_only_words().c_str(), stdout);
        std::fputs(kUsageAfterReadOnly, stdout);
        return flush_stdout(exit_status::kDone);
    }
    if (options.action == Action::kVersion) {
        std::puts("corvane-client " CORVANE_VERSION);
        return flush_stdout(exit_status::kDone);
    }
    if (options.action == Action::kGenKey || options.action == Action::kPubKey) {
        return print_public_key(options);
    }

    check_descriptor_room();
    const bool checking = options.action == Action::kCheck;
    server_channel::Settings settings;
    settings.server = options.server;
    settings.timeoutMs =
        checking && options.timeoutMs < 0 ? command_line::kCheckTimeoutMs : options.timeoutMs;
    resolve_server(settings, checking);
    const bool encrypted = !options.serverKey.empty();
    if (!settings.server.local && !encrypted) {
        std::fprintf(stderr,
                     "corvane-client: warning: %s is not on this machine; the requests, the "
                     "preset password included, travel unencrypted (--server-key encrypts "
                     "them)\n",
                     settings.server.text.c_str());
    }
    if (encrypted) {
        settings.serverKey = options.serverKey;
        settings.clientKeys = client_keys(options);
        settings.clientKeyFromFile = !options.clientKeyFile.empty();
    }
    const bool interactive = options.commands.empty() && !checking;
    // One-shot commands get the password before anything is sent, so that a
    // run never stops half-way for want of it. The prompt sets its own signal
    // handlers, and the client's come after it.
    const auto promptFrom = server_channel::Clock::now();
    const request_catalogue::UserRequests& users = user_requests(
        !interactive && std::any_of(options.commands.begin(), options.commands.end(),
                                    [](const command_line::Command& c) {
                                        return commands::kKinds[c.kind].carriesPassword;
                                    }));
    // The name's look-up is part of the first request's time limit; the
    // user's time at the password prompt is not.
    settings.firstLimitFrom += server_channel::Clock::now() - promptFrom;
    exit_signals::install();

    settings.maxReplyBytes = options.maxReplyBytes;
    settings.noteWaiting = isatty(STDERR_FILENO) == 1;
    settings.noteSilence = !settings.noteWaiting && settings.timeoutMs < 0;
    settings.replyToTerminal = isatty(STDOUT_FILENO) == 1;
    settings.verbose = options.verbose;
    settings.startedAt = startedAt;

    server_channel::Channel& channel = the_channel();
    if (!interactive) {
        open_channel(channel, settings);
        exit_signals::open_wake_pipe();
        return flush_stdout(checking ? run_check(channel)
                                     : run_commands(stdout, channel, options.commands, users));
    }
    write_line(stdout, kConnecting);
    open_channel(channel, settings);
    exit_signals::open_wake_pipe();
    std::FILE* input = console_input::open(STDIN_FILENO, wait_for_console_input);
    if (input == nullptr) {
        std::fprintf(stderr, "corvane-client: fopencookie failed: %s\n", std::strerror(errno));
        return flush_stdout(exit_status::kFailed);
    }
    return flush_stdout(run_menu(input, stdout, isatty(STDIN_FILENO) == 1,
                                 isatty(STDOUT_FILENO) == 1, channel, channel.settings.server));
}
