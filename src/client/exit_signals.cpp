#include "client/exit_signals.h"

#include <array>
#include <csignal>
#include <cstdio>

namespace exit_signals {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t pendingSignal = 0;

extern "C" void record_signal(int sig)
{
    if (pendingSignal != 0) {
        // A second signal before the first was acted on: the main path is
        // stuck in a call that the first did not interrupt (it came just
        // before the call began). Do not keep the operator waiting.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    pendingSignal = sig;
}

}  // namespace

void install()
{
    struct sigaction recording {};
    recording.sa_handler = record_signal;
    sigemptyset(&recording.sa_mask);
    recording.sa_flags = 0;  // no SA_RESTART: blocking calls must return
    for (int sig : kSignals) {
        // A signal the client was started with ignored (nohup, a background
        // job) stays ignored.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &recording, nullptr);
    }
}

void act_on_pending()
{
    const int sig = pendingSignal;
    if (sig == 0) {
        return;
    }
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace exit_signals
