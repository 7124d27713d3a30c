#include "client/preset_password.h"

#include "client/exit_signals.h"
#include "client/exit_status.h"
#include "client/reply_text.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace preset_password {
namespace {

// Said on the terminal, never on standard output: what the password is for,
// and how a script gives it instead.
constexpr std::string_view kPrompt =
    "Corvane preset password, for the add and login requests (CORVANE_PASSWORD sets it): ";

// Signals that would otherwise leave the terminal with echo off. Terminating
// ones are re-raised once the terminal is restored; stop signals stop the
// process with echo on and the prompt starts over when it is continued.
constexpr std::array<int, 7> kSignals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                         SIGTSTP, SIGTTIN, SIGTTOU};

volatile std::sig_atomic_t caughtSignal = 0;
volatile std::sig_atomic_t signalWake = -1;  // write end of the prompt's wake pipe

extern "C" void note_signal(int sig)
{
    const int savedErrno = errno;
    caughtSignal = sig;
    if (signalWake >= 0) {
        const char byte = 1;
        const ssize_t written = write(signalWake, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "corvane-client: %s; set %s to the preset password\n", why,
                 kEnvironmentVariable);
    std::exit(exit_status::kUsage);
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the prompt is a courtesy; a terminal that takes no output still reads
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads the password typed on tty up to its line feed, or until a signal
// is caught. The wait is for the terminal or a byte from the signal
// handler: a signal that comes between the look at caughtSignal and the
// wait still ends the wait, as it would not end a plain read (a handler
// that runs in another thread, a resolver's, interrupts no read here).
// Returns whether a line feed ended it (not the end of input).
bool read_password(int tty, std::string& password)
{
    bool lineFeed = false;
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalWake = wake[1];
    }
    const int flags = fcntl(tty, F_GETFL);
    fcntl(tty, F_SETFL, flags | O_NONBLOCK);
    char c = 0;
    while (caughtSignal == 0) {
        std::array<pollfd, 2> ready = {{{tty, POLLIN, 0}, {wake[0], POLLIN, 0}}};
        if (poll(ready.data(), wake[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (caughtSignal != 0) {
            break;
        }
        const ssize_t n = read(tty, &c, 1);
        if (n == 1 && c != '\n') {
            password += c;
            continue;
        }
        lineFeed = n == 1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        break;  // line feed, end of input or a read error
    }
    fcntl(tty, F_SETFL, flags);
    signalWake = -1;
    if (wake[0] >= 0) {
        close(wake[0]);
        close(wake[1]);
    }
    return lineFeed;
}

// One attempt at the prompt. Returns the signal that cut it short, or 0;
// lineFeed: whether the answer ended with Enter.
int ask_once(int tty, std::string& password, bool& lineFeed)
{
    termios saved{};
    if (tcgetattr(tty, &saved) != 0) {
        fail("cannot read the terminal's settings to ask for the password");
    }

    std::array<struct sigaction, kSignals.size()> previous{};
    struct sigaction noting {};
    noting.sa_handler = note_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = 0;  // no SA_RESTART: the read must return when a signal comes
    caughtSignal = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], &noting, &previous[i]);
    }

    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    const bool echoOff = tcsetattr(tty, TCSAFLUSH, &quiet) == 0;

    password.clear();
    lineFeed = false;
    if (echoOff) {
        write_all(tty, kPrompt);
        lineFeed = read_password(tty, password);
        tcsetattr(tty, TCSAFLUSH, &saved);
        write_all(tty, "\n");
    }

    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], &previous[i], nullptr);
    }
    if (!echoOff) {
        fail("cannot turn the terminal's echo off to ask for the password");
    }
    return caughtSignal;
}

// A password that is not UTF-8 would make requests that are not JSON, and
// the server could only answer that they are not.
std::string checked(std::string password)
{
    if (!reply_text::is_valid_utf8(password)) {
        password.assign(password.size(), '\0');
        std::fputs("corvane-client: the preset password must be UTF-8 text; nothing sent\n",
                   stderr);
        std::exit(exit_status::kUsage);
    }
    return password;
}

}  // namespace

std::string obtain()
{
    const char* fromEnvironment = std::getenv(kEnvironmentVariable);
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return checked(fromEnvironment);
    }

    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        fail("no password given and no terminal to ask for it");
    }
    std::string password;
    for (;;) {
        bool lineFeed = false;
        const int sig = ask_once(tty, password, lineFeed);
        if (sig == 0 && password.empty() && lineFeed) {
            // Enter alone: a slip, not a choice; Ctrl-D gives up.
            write_all(tty,
                      "corvane-client: the password is empty; type it, or Ctrl-D to give up\n");
            continue;
        }
        if (sig == 0) {
            break;
        }
        // The terminal and the handlers are back as they were: let the signal
        // do what they make it do. The client's own handler only records a
        // terminating one, which is then acted on at once; a stop signal
        // stops the process, and the prompt starts over when it continues.
        password.assign(password.size(), '\0');
        raise(sig);
        exit_signals::act_on_pending();
    }
    close(tty);
    if (password.empty()) {
        fail("no password given");
    }
    return checked(std::move(password));
}

}  // namespace preset_password
