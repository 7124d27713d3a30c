#include "client/exit_signals.h"

#include "client/exit_status.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace exit_signals {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t pendingSignal = 0;
volatile std::sig_atomic_t wakeWrite = -1;
int wakeRead = -1;

void wake()
{
    if (wakeWrite >= 0) {
        const char byte = 1;
        // The pipe is non-blocking and one byte is enough: a full pipe
        // already wakes its reader.
        const ssize_t written = write(wakeWrite, &byte, 1);
        (void)written;
    }
}

extern "C" void record_signal(int sig)
{
    const int savedErrno = errno;
    if (pendingSignal != 0) {
        // A second signal before the first was acted on: the main path is
        // held in a write that nobody reads. Do not keep the operator waiting.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        errno = savedErrno;
        return;
    }
    pendingSignal = sig;
    wake();
    errno = savedErrno;
}

}  // namespace

void install()
{
    struct sigaction recording {};
    recording.sa_handler = record_signal;
    sigemptyset(&recording.sa_mask);
    for (int sig : kSignals) {
        sigaddset(&recording.sa_mask, sig);
    }
    recording.sa_flags = SA_RESTART;  // stdio drops a buffered block on an interrupted write
    for (int sig : kSignals) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &recording, nullptr);
    }
}

void open_wake_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("corvane-client: pipe2");
        std::exit(exit_status::kFailed);
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    act_on_pending();
}

int wake_fd()
{
    return wakeRead;
}

bool pending()
{
    return pendingSignal != 0;
}

void act_on_pending()
{
    const int sig = pendingSignal;
    if (sig == 0) {
        return;
    }
    // A second signal during this flush ends the client at once (see
    // record_signal), for output that nobody reads.
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace exit_signals
