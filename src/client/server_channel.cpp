#include "client/server_channel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/exit_signals.h"
#include "client/reply_text.h"

namespace server_channel {
namespace {

using Clock = std::chrono::steady_clock;

// A failed call leaves the REQ socket out of step with the server, and any
// reply printed after it could answer another request: stop instead.
[[noreturn]] void fail(const char* call)
{
    std::fprintf(stderr, "corvane-client: %s failed: %s\n", call, zmq_strerror(errno));
    std::exit(1);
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

[[noreturn]] void give_up(const Channel& channel)
{
    // What was printed before is kept; the request just sent may have reached
    // the server, so nothing more is sent and the exit does not wait for it.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "corvane-client: no reply from %s within %s s; the request may or may not "
                 "have been carried out\n",
                 channel.settings.endpoint.c_str(),
                 seconds_text(channel.settings.timeoutMs).c_str());
    std::exit(3);
}

// Returns once a reply can be received without blocking.
void wait_for_reply(Channel& channel)
{
    const Settings& settings = channel.settings;
    const Clock::time_point start = Clock::now();
    const bool limited = settings.timeoutMs >= 0;
    const Clock::time_point deadline = start + std::chrono::milliseconds(settings.timeoutMs);
    bool noted = !settings.noteWaiting;
    const Clock::time_point noteAt = start + std::chrono::milliseconds(kWaitingNoteMs);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!noted && now >= noteAt) {
            std::fprintf(stderr, "corvane-client: waiting for the server at %s; Ctrl-C quits\n",
                         settings.endpoint.c_str());
            noted = true;
        }
        if (limited && now >= deadline) {
            give_up(channel);
        }
        long waitMs = -1;
        const auto until = [&](Clock::time_point then) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
            return static_cast<long>(left < 0 ? 0 : left);
        };
        if (limited) {
            waitMs = until(deadline);
        }
        if (!noted && (waitMs < 0 || until(noteAt) < waitMs)) {
            waitMs = until(noteAt);
        }
        zmq_pollitem_t item{channel.requester, 0, ZMQ_POLLIN, 0};
        const int ready = zmq_poll(&item, 1, waitMs);
        if (ready > 0) {
            return;
        }
        if (ready < 0) {
            if (errno != EINTR) {
                fail("zmq_poll");
            }
            exit_signals::act_on_pending();
        }
    }
}

void write_reply_bytes(const Channel& channel, std::string_view bytes, std::FILE* out)
{
    if (!channel.settings.replyToTerminal) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        return;
    }
    std::string shown;
    reply_text::append_for_terminal(shown, bytes);
    std::fwrite(shown.data(), 1, shown.size(), out);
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
}

void clear(Channel& channel)
{
    std::memset(channel.buffer, 0, sizeof channel.buffer);
}

void send(Channel& channel, std::string_view text)
{
    // A signal interrupts a blocking call; the message has not gone then, so
    // it is sent again unless the signal ends the client.
    while (zmq_send(channel.requester, text.data(), text.size(), 0) < 0) {
        if (errno != EINTR) {
            fail("zmq_send");
        }
        exit_signals::act_on_pending();
    }
}

std::string_view receive(Channel& channel)
{
    if (channel.settings.timeoutMs >= 0 || channel.settings.noteWaiting) {
        wait_for_reply(channel);
    }
    while (zmq_msg_recv(&channel.reply, channel.requester, 0) < 0) {
        if (errno != EINTR) {
            fail("zmq_msg_recv");
        }
        exit_signals::act_on_pending();
    }
    // The REQ socket takes no new request while parts of this reply are
    // still queued: drop them, and say so.
    std::size_t dropped = 0;
    if (zmq_msg_more(&channel.reply) != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        int more = 1;
        while (more != 0) {
            if (zmq_msg_recv(&part, channel.requester, 0) < 0) {
                if (errno == EINTR) {
                    exit_signals::act_on_pending();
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
    return {static_cast<const char*>(zmq_msg_data(&channel.reply)), zmq_msg_size(&channel.reply)};
}

void receive_and_print(Channel& channel, std::FILE* out, std::string_view wholeCommand)
{
    const std::string_view reply = receive(channel);
    // Only the first kReplyCapacity bytes are kept, and shown up to the
    // first zero byte among them.
    const std::size_t kept =
        reply.size() < sizeof channel.buffer ? reply.size() : sizeof channel.buffer;
    std::memcpy(channel.buffer, reply.data(), kept);
    const auto* zero = static_cast<const char*>(std::memchr(channel.buffer, '\0', kept));
    const std::size_t shown =
        zero != nullptr ? static_cast<std::size_t>(zero - channel.buffer) : kept;

    static constexpr std::string_view kPrefix = "Received ZMQ reply as : ";
    static constexpr std::string_view kSuffix = " \n";
    std::fwrite(kPrefix.data(), 1, kPrefix.size(), out);
    write_reply_bytes(channel, {channel.buffer, shown}, out);
    std::fwrite(kSuffix.data(), 1, kSuffix.size(), out);
    if (reply.size() > sizeof channel.buffer) {
        std::fprintf(stderr,
                     "corvane-client: the reply had %zu bytes, %zu shown; 'corvane-client %.*s' "
                     "prints it whole\n",
                     reply.size(), sizeof channel.buffer, static_cast<int>(wholeCommand.size()),
                     wholeCommand.data());
    }
}

void receive_and_print_whole(Channel& channel, std::FILE* out)
{
    write_reply_bytes(channel, receive(channel), out);
    std::fputc('\n', out);
}

}  // namespace server_channel
