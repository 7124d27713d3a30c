#include "client/server_channel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <utility>

#include "client/exit_signals.h"
#include "client/exit_status.h"
#include "client/output.h"
#include "client/reply_text.h"

namespace server_channel {
namespace {

using Clock = std::chrono::steady_clock;

// A failed call leaves the REQ socket out of step with the server, and any
// reply printed after it could answer another request: stop instead.
[[noreturn]] void fail(const char* call)
{
    std::fprintf(stderr, "corvane-client: %s failed: %s\n", call, zmq_strerror(errno));
    std::exit(exit_status::kFailed);
}

// The socket's ready events, which also has it take in what its I/O thread
// has passed on since it was last asked.
int ready_events(Channel& channel)
{
    int events = 0;
    std::size_t size = sizeof events;
    if (zmq_getsockopt(channel.requester, ZMQ_EVENTS, &events, &size) != 0) {
        fail("zmq_getsockopt");
    }
    return events;
}

// How long a wait may last, and when the terminal is told about it; kept
// across the waits for one reply.
struct WaitLimits {
    bool limited = false;  // a time limit applies
    bool noted = true;     // nothing (more) to tell the terminal
    Clock::time_point deadline{};
    Clock::time_point noteAt{};
};

WaitLimits limits_for_reply(const Settings& settings)
{
    WaitLimits limits;
    limits.limited = settings.timeoutMs >= 0;
    limits.noted = !settings.noteWaiting;
    if (limits.limited || !limits.noted) {
        const Clock::time_point start = Clock::now();
        limits.deadline = start + std::chrono::milliseconds(settings.timeoutMs);
        limits.noteAt = start + std::chrono::milliseconds(kWaitingNoteMs);
    }
    return limits;
}

// How long the next poll may wait in ms (-1: for ever), telling the terminal
// about a slow reply when it is time; nothing once the time limit has passed.
std::optional<long> next_wait_ms(const Channel& channel, WaitLimits& limits)
{
    if (!limits.limited && limits.noted) {
        return -1;
    }
    const Clock::time_point now = Clock::now();
    if (!limits.noted && now >= limits.noteAt) {
        std::fprintf(stderr, "corvane-client: waiting for the server at %s; Ctrl-C quits\n",
                     channel.settings.endpoint.c_str());
        limits.noted = true;
    }
    if (limits.limited && now >= limits.deadline) {
        return std::nullopt;
    }
    const auto until = [&](Clock::time_point then) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
        return static_cast<long>(left < 0 ? 0 : left);
    };
    long waitMs = limits.limited ? until(limits.deadline) : -1;
    if (!limits.noted && (waitMs < 0 || until(limits.noteAt) < waitMs)) {
        waitMs = until(limits.noteAt);
    }
    return waitMs;
}

// Waits in poll for events on the socket and for the exit-signal pipe, so
// that the client never blocks inside the messaging library: a signal is
// acted on at once, and the time limit and the waiting note are kept here.
// The socket's descriptor only says that its state may have changed, so its
// events are asked for first, and the caller tries its call again after
// each wake. Returns true when the call may succeed now, false when the time
// limit has passed.
bool wait_for(Channel& channel, short events, WaitLimits& limits)
{
    if ((ready_events(channel) & events) != 0) {
        return true;
    }
    for (;;) {
        const std::optional<long> waitMs = next_wait_ms(channel, limits);
        if (!waitMs) {
            return false;
        }
        pollfd waits[2] = {{channel.socketFd, POLLIN, 0}, {exit_signals::wake_fd(), POLLIN, 0}};
        const int ready = poll(waits, waits[1].fd >= 0 ? 2 : 1, static_cast<int>(*waitMs));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        // poll is never restarted after a signal; the pipe says whether one came.
        if (ready > 0 && waits[1].revents != 0) {
            exit_signals::act_on_pending();
        }
        if (ready > 0 && waits[0].revents != 0) {
            return true;
        }
    }
}

}  // namespace

void open(Channel& channel, Settings settings)
{
    channel.settings = std::move(settings);
    zmq_msg_init(&channel.reply);
    channel.context = zmq_ctx_new();
    if (channel.context == nullptr) {
        fail("zmq_ctx_new");
    }
    channel.requester = zmq_socket(channel.context, ZMQ_REQ);
    if (channel.requester == nullptr) {
        fail("zmq_socket");
    }
    if (channel.settings.ipv6) {
        const int on = 1;
        if (zmq_setsockopt(channel.requester, ZMQ_IPV6, &on, sizeof on) != 0) {
            fail("zmq_setsockopt");
        }
    }
    if (zmq_connect(channel.requester, channel.settings.endpoint.c_str()) != 0) {
        fail("zmq_connect");
    }
    std::size_t size = sizeof channel.socketFd;
    if (zmq_getsockopt(channel.requester, ZMQ_FD, &channel.socketFd, &size) != 0) {
        fail("zmq_getsockopt");
    }
}

void clear(Channel& channel)
{
    std::memset(channel.buffer, 0, sizeof channel.buffer);
}

void send(Channel& channel, std::string_view text)
{
    // Nothing goes out once a signal has asked the client to end.
    exit_signals::act_on_pending();
    WaitLimits noLimit;
    while (zmq_send(channel.requester, text.data(), text.size(), ZMQ_DONTWAIT) < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fail("zmq_send");
        }
        (void)wait_for(channel, ZMQ_POLLOUT, noLimit);
    }
}

std::optional<std::string_view> receive(Channel& channel)
{
    WaitLimits limits = limits_for_reply(channel.settings);
    for (;;) {
        if (!wait_for(channel, ZMQ_POLLIN, limits)) {
            return std::nullopt;
        }
        if (zmq_msg_recv(&channel.reply, channel.requester, ZMQ_DONTWAIT) >= 0) {
            break;
        }
        if (errno != EAGAIN && errno != EINTR) {
            fail("zmq_msg_recv");
        }
    }
    // The REQ socket takes no new request while parts of this reply are
    // still queued: drop them, and say so.
    std::size_t dropped = 0;
    if (zmq_msg_more(&channel.reply) != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        int more = 1;
        while (more != 0) {
            // The parts of a message arrive together, so the rest are there.
            if (zmq_msg_recv(&part, channel.requester, ZMQ_DONTWAIT) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("zmq_msg_recv");
            }
            ++dropped;
            more = zmq_msg_more(&part);
        }
        zmq_msg_close(&part);
        std::fprintf(stderr,
                     "corvane-client: the reply had %zu parts; the %zu after the first were "
                     "dropped\n",
                     dropped + 1, dropped);
    }
    return std::string_view(static_cast<const char*>(zmq_msg_data(&channel.reply)),
                            zmq_msg_size(&channel.reply));
}

std::optional<ConsoleReply> receive_and_print(Channel& channel, std::FILE* out)
{
    const std::optional<std::string_view> reply = receive(channel);
    if (!reply) {
        return std::nullopt;
    }
    // Only the first kReplyCapacity bytes are kept, and shown up to the
    // first zero byte among them.
    const std::size_t kept =
        reply->size() < sizeof channel.buffer ? reply->size() : sizeof channel.buffer;
    std::memcpy(channel.buffer, reply->data(), kept);
    const auto* zero = static_cast<const char*>(std::memchr(channel.buffer, '\0', kept));
    const std::size_t shown =
        zero != nullptr ? static_cast<std::size_t>(zero - channel.buffer) : kept;

    static constexpr std::string_view kPrefix = "Received ZMQ reply as : ";
    static constexpr std::string_view kSuffix = " \n";
    output::write(out, kPrefix);
    reply_text::write(out, {channel.buffer, shown}, channel.settings.replyToTerminal);
    output::write(out, kSuffix);
    return ConsoleReply{reply->size(), shown, zero != nullptr};
}

bool receive_and_print_whole(Channel& channel, std::FILE* out)
{
    const std::optional<std::string_view> reply = receive(channel);
    if (!reply) {
        return false;
    }
    reply_text::write(out, *reply, channel.settings.replyToTerminal);
    output::write(out, "\n");
    return true;
}

}  // namespace server_channel
