#include "client/server_channel.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/exit_signals.h"
#include "client/exit_status.h"
#include "client/output.h"
#include "client/peer_probe.h"
#include "client/reply_text.h"

namespace server_channel {
namespace {

constexpr const char* kMonitorEndpoint = "inproc://corvane-client-monitor";
// Only what the channel acts on: every other event would only queue up.
constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
constexpr int kLookMs = 500;             // the longest look at the peer
constexpr int kLookAgainMs = 1000;       // between looks for why connecting fails
constexpr int kUnexplainedFailures = 3;  // failures left open before one is named anyway
constexpr int kSliceMs = 250;            // the longest single poll of a wait

// A failed call leaves the REQ socket out of step with the server, and any
// reply printed after it could answer another request: stop instead.
[[noreturn]] void fail(const char* call)
{
    std::fprintf(stderr, "corvane-client: %s failed: %s\n", call, zmq_strerror(errno));
    std::exit(exit_status::kFailed);
}

void set_option(void* socket, int option, const void* value, std::size_t size)
{
    if (zmq_setsockopt(socket, option, value, size) != 0) {
        fail("zmq_setsockopt");
    }
}

int descriptor_of(void* socket)
{
    int fd = -1;
    std::size_t size = sizeof fd;
    if (zmq_getsockopt(socket, ZMQ_FD, &fd, &size) != 0) {
        fail("zmq_getsockopt");
    }
    return fd;
}

// The socket's ready events, which also has it take in what its I/O thread
// has passed on since it was last asked.
int ready_events(void* socket)
{
    int events = 0;
    std::size_t size = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0) {
        fail("zmq_getsockopt");
    }
    return events;
}

long long ms_since(Clock::time_point then)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

// A verbose line: the time since start, then what happened. Callers that
// would build the text for it look at settings.verbose first.
void say(const Channel& channel, const std::string& what)
{
    if (channel.settings.verbose) {
        std::fprintf(stderr, "corvane-client: %lld ms: %s\n", ms_since(channel.settings.startedAt),
                     what.c_str());
    }
}

std::string lower_first(std::string text)
{
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// Why the last attempt to connect failed: the messaging library does not
// say, so the client tries once itself.
void look_for_connect_reason(Channel& channel)
{
    Link& link = channel.link;
    if (!link.lastReason.empty() && ms_since(link.lastLook) < kLookAgainMs) {
        return;
    }
    link.lastLook = Clock::now();
    const peer_probe::Finding finding = peer_probe::probe(channel.settings.server, kLookMs);
    link.lastReason = finding.connectErrno != 0 ? lower_first(std::strerror(finding.connectErrno))
                                                : "the peer closed the connection";
}

bool compatible_socket_type(const std::string& type)
{
    return type == "REP" || type == "ROUTER";
}

// What a handshake failure was, from the peer's own greeting; empty when
// the look leaves it open.
std::string explain_failure(Channel& channel)
{
    const bool keyGiven = !channel.settings.serverKey.empty();
    peer_probe::Finding finding = peer_probe::probe(channel.settings.server, kLookMs, "NULL");
    if (finding.connectErrno == 0 && !finding.foreign && finding.mechanism.empty()) {
        // Not a plain peer, which would have sent its whole greeting: one
        // of CURVE answers a CURVE greeting whole.
        const peer_probe::Finding curve =
            peer_probe::probe(channel.settings.server, kLookMs, "CURVE");
        if (curve.mechanism == "CURVE") {
            finding = curve;
        } else if (finding.zmtp || curve.zmtp) {
            return "the server uses a security mechanism that this client does not speak";
        }
    }
    channel.link.lastLook = Clock::now();
    if (finding.connectErrno != 0) {
        return {};
    }
    if (finding.foreign) {
        return "the peer is not a compatible server: it does not speak ZMTP 3 (another "
               "protocol)";
    }
    if (finding.mechanism == "CURVE") {
        return keyGiven ? "the server did not prove the key given (a wrong key, or another "
                          "server at that address)"
                        : "the server requires encryption and no key was given (--server-key)";
    }
    if (finding.mechanism == "NULL") {
        if (keyGiven) {
            return "the server does not use encryption, though a key was given";
        }
        if (!finding.socketType.empty() && !compatible_socket_type(finding.socketType)) {
            return "the peer is not a compatible server: its socket type is " + finding.socketType +
                   ", and a REQ client needs REP or ROUTER";
        }
        return {};
    }
    if (!finding.mechanism.empty()) {
        return "the server uses the " + finding.mechanism +
               " mechanism, which this client does not speak";
    }
    return {};
}

void on_handshake_failure(Channel& channel, const char* seen)
{
    Link& link = channel.link;
    // One connection can end in a handshake event and a disconnection both.
    if (!link.failure.empty() || link.failedHere) {
        return;
    }
    link.failedHere = true;
    std::string why = explain_failure(channel);
    if (why.empty() && ++link.unexplained >= kUnexplainedFailures) {
        why =
            "the peer closes every connection before the handshake is done (it is no ZeroMQ "
            "server, or one that is not ready)";
    }
    link.failure = why;
    say(channel, std::string("handshake failed ") + seen + (why.empty() ? "" : ": ") + why);
}

void on_event(Channel& channel, std::uint16_t event, std::uint32_t value)
{
    Link& link = channel.link;
    switch (event) {
    case ZMQ_EVENT_CONNECTED:
        link.connected = true;
        link.attemptConnected = true;
        link.failedHere = false;
        say(channel, "connected");
        break;
    case ZMQ_EVENT_CONNECT_RETRIED:
        link.connected = false;
        if (link.attemptConnected) {
            // The last attempt did connect, and its connection has ended.
            link.attemptConnected = false;
            say(channel, "reconnecting in " + std::to_string(value) + " ms");
            break;
        }
        look_for_connect_reason(channel);
        say(channel, "no connection (" + link.lastReason + "); trying again in " +
                         std::to_string(value) + " ms");
        break;
    case ZMQ_EVENT_DISCONNECTED:
        if (link.connected && !link.ready) {
            // Closed before any handshake event: a peer of another socket type.
            on_handshake_failure(channel, "(the peer closed the connection)");
        } else {
            say(channel, "disconnected; reconnecting");
        }
        link.connected = false;
        link.ready = false;
        break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        link.ready = true;
        link.connected = true;
        link.unexplained = 0;
        say(channel, "handshake done (" + security_text(channel) + ")");
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        on_handshake_failure(channel, "(the peer closed the connection)");
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        on_handshake_failure(channel, "(a protocol error)");
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        if (link.failure.empty()) {
            const Settings& s = channel.settings;
            link.failure =
                "the server refused this client's key " + s.clientKeys.publicKey + " (status " +
                std::to_string(value) + "); " +
                (s.clientKeyFromFile ? std::string("ask for that key to be allowed")
                                     : std::string("a key made for one run is never known to a "
                                                   "server: give --client-key a key file whose "
                                                   "public key the server allows"));
            say(channel, "handshake failed: " + link.failure);
        }
        break;
    default: break;
    }
}

// What stderr is told once an exchange has waited kWaitingNoteMs: on a
// terminal, whom the client waits for and why; elsewhere, only that no
// connection has come, where a script could otherwise wait in silence.
void note_slow_exchange(const Channel& channel)
{
    const Link& link = channel.link;
    const char* name = channel.settings.server.text.c_str();
    const std::string reason = link.lastReason.empty() ? "no answer" : link.lastReason;
    if (channel.settings.noteWaiting) {
        const std::string state = link.outstanding ? "connected; waiting for the reply"
                                  : link.ready     ? "connected"
                                  : link.connected
                                      ? "connected; the handshake is not done yet"
                                      : "no connection yet (" + reason + "); still trying";
        std::fprintf(stderr, "corvane-client: waiting for the server at %s: %s; Ctrl-C quits\n",
                     name, state.c_str());
    } else if (link.connected && !link.ready) {
        std::fprintf(stderr,
                     "corvane-client: connected to %s, but no handshake for %lld s; still "
                     "trying; --timeout bounds the wait\n",
                     name, static_cast<long long>(kWaitingNoteMs / 1000));
    } else if (!link.ready) {
        std::fprintf(stderr,
                     "corvane-client: no connection to %s for %lld s (%s); still trying; "
                     "--timeout bounds the wait\n",
                     name, static_cast<long long>(kWaitingNoteMs / 1000), reason.c_str());
    }
}

// How long the next poll may wait in ms (-1: for ever), telling stderr about
// a slow exchange when it is time; nothing once the time limit has passed.
std::optional<long> next_wait_ms(Channel& channel)
{
    WaitLimits& limits = channel.limits;
    if (!limits.limited && limits.noted) {
        return -1;
    }
    const Clock::time_point now = Clock::now();
    if (!limits.noted && now >= limits.noteAt) {
        note_slow_exchange(channel);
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

// One wait in poll: for the requester, its events and the exit-signal pipe,
// so that the client never blocks inside the messaging library. A signal is
// acted on at once; events are taken in. Returns false once the time limit
// has passed; the caller looks again at what it waits for either way.
bool wait_once(Channel& channel)
{
    const std::optional<long> waitMs = next_wait_ms(channel);
    if (!waitMs) {
        return false;
    }
    pollfd waits[3] = {{channel.socketFd, POLLIN, 0},
                       {channel.monitorFd, POLLIN, 0},
                       {exit_signals::wake_fd(), POLLIN, 0}};
    // The descriptors libzmq hands out signal a change of state, not the
    // state; a wait is taken in slices, after each of which the caller looks
    // again, so that a change they failed to signal costs a slice, never the
    // whole wait.
    const int ms = *waitMs < 0 || *waitMs > kSliceMs ? kSliceMs : static_cast<int>(*waitMs);
    const int ready = poll(waits, waits[2].fd >= 0 ? 3 : 2, ms);
    if (ready < 0 && errno != EINTR) {
        fail("poll");
    }
    // poll is never restarted after a signal; the pipe says whether one came.
    if (ready > 0 && waits[2].revents != 0) {
        exit_signals::act_on_pending();
    }
    if (ready == 0 || waits[1].revents != 0) {
        take_events(channel);
    }
    return true;
}

void start_limits(Channel& channel, std::int64_t timeoutMs)
{
    const Settings& settings = channel.settings;
    WaitLimits& limits = channel.limits;
    limits.limited = timeoutMs >= 0;
    // A limit that comes as soon as the note would needs no note.
    limits.noted = !(settings.noteWaiting || settings.noteSilence) ||
                   (limits.limited && timeoutMs <= kWaitingNoteMs);
    if (!limits.limited && limits.noted) {
        return;  // no time to keep
    }
    const Clock::time_point start = Clock::now();
    limits.deadline = start + std::chrono::milliseconds(timeoutMs);
    limits.noteAt = start + std::chrono::milliseconds(kWaitingNoteMs);
}

// Waits for a handshake to succeed; kDone once it has.
Outcome wait_for_handshake(Channel& channel)
{
    for (;;) {
        if (!channel.link.failure.empty()) {
            return Outcome::kRefused;
        }
        if (channel.link.ready) {
            return Outcome::kDone;
        }
        // The requester's descriptor stays readable until it has taken in
        // what its I/O thread passed on.
        (void)ready_events(channel.requester);
        if (!wait_once(channel)) {
            return Outcome::kTimedOut;
        }
    }
}

void drop_further_parts(Channel& channel)
{
    // The REQ socket takes no new request while parts of this reply are
    // still queued: drop them, and say so.
    if (zmq_msg_more(&channel.reply) == 0) {
        return;
    }
    std::size_t dropped = 0;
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
                 "corvane-client: the reply had %zu parts; the %zu after the first were dropped\n",
                 dropped + 1, dropped);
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

}  // namespace

void open(Channel& channel, Settings settings)
{
    channel.settings = std::move(settings);
    const Settings& s = channel.settings;
    zmq_msg_init(&channel.reply);
    channel.context = zmq_ctx_new();
    if (channel.context == nullptr) {
        fail("zmq_ctx_new");
    }
    channel.requester = zmq_socket(channel.context, ZMQ_REQ);
    if (channel.requester == nullptr) {
        fail("zmq_socket");
    }
    if (s.server.ipv6) {
        const int on = 1;
        set_option(channel.requester, ZMQ_IPV6, &on, sizeof on);
    }
    if (!s.serverKey.empty()) {
        // Z85 texts with their terminating zero, as libzmq takes them.
        set_option(channel.requester, ZMQ_CURVE_SERVERKEY, s.serverKey.c_str(),
                   s.serverKey.size() + 1);
        set_option(channel.requester, ZMQ_CURVE_PUBLICKEY, s.clientKeys.publicKey.c_str(),
                   s.clientKeys.publicKey.size() + 1);
        set_option(channel.requester, ZMQ_CURVE_SECRETKEY, s.clientKeys.secretKey.c_str(),
                   s.clientKeys.secretKey.size() + 1);
    }
    // The monitor's reader is connected before the requester connects, so
    // that no event is lost, and keeps every event it gets: a monitor whose
    // queue fills holds up the whole context.
    if (zmq_socket_monitor(channel.requester, kMonitorEndpoint, kMonitoredEvents) != 0) {
        fail("zmq_socket_monitor");
    }
    channel.monitor = zmq_socket(channel.context, ZMQ_PAIR);
    if (channel.monitor == nullptr) {
        fail("zmq_socket");
    }
    const int unlimited = 0;
    set_option(channel.monitor, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    if (zmq_connect(channel.monitor, kMonitorEndpoint) != 0) {
        fail("zmq_connect");
    }
    channel.monitorFd = descriptor_of(channel.monitor);
    take_events(channel);  // its descriptor signals only once it has been read empty
    say(channel, "connecting to " + s.server.text + " (" +
                     (s.serverKey.empty() ? "not encrypted" : "CURVE") + ")");
    if (zmq_connect(channel.requester, s.server.text.c_str()) != 0) {
        fail("zmq_connect");
    }
    channel.socketFd = descriptor_of(channel.requester);
}

void clear(Channel& channel)
{
    std::memset(channel.buffer, 0, sizeof channel.buffer);
}

Outcome send(Channel& channel, std::string_view text, std::string_view what)
{
    // Nothing goes out once a signal has asked the client to end.
    exit_signals::act_on_pending();
    start_limits(channel, channel.settings.timeoutMs);
    if (const Outcome outcome = wait_for_handshake(channel); outcome != Outcome::kDone) {
        return outcome;
    }
    while (zmq_send(channel.requester, text.data(), text.size(), ZMQ_DONTWAIT) < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fail("zmq_send");
        }
        if ((ready_events(channel.requester) & ZMQ_POLLOUT) == 0 && !wait_once(channel)) {
            return Outcome::kTimedOut;
        }
    }
    channel.link.outstanding = true;
    if (channel.settings.verbose) {
        channel.link.sentAt = Clock::now();
        say(channel, "sent " + std::string(what) + " (" + std::to_string(text.size()) + " bytes)");
    }
    return Outcome::kDone;
}

Outcome receive(Channel& channel, std::string_view& reply)
{
    for (;;) {
        // A receive that finds nothing also takes in what the requester's
        // descriptor woke the wait for.
        if (zmq_msg_recv(&channel.reply, channel.requester, ZMQ_DONTWAIT) >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;  // the reply may be there, and its descriptor would not say so again
        }
        if (errno != EAGAIN) {
            fail("zmq_msg_recv");
        }
        if (!channel.link.failure.empty()) {
            return Outcome::kRefused;
        }
        if (!wait_once(channel)) {
            return Outcome::kTimedOut;
        }
    }
    channel.link.outstanding = false;
    if (channel.settings.verbose) {
        say(channel, "reply (" + std::to_string(zmq_msg_size(&channel.reply)) + " bytes) " +
                         std::to_string(ms_since(channel.link.sentAt)) + " ms after its request");
    }
    drop_further_parts(channel);
    reply = std::string_view(static_cast<const char*>(zmq_msg_data(&channel.reply)),
                             zmq_msg_size(&channel.reply));
    return Outcome::kDone;
}

Outcome receive_and_print(Channel& channel, std::FILE* out, ConsoleReply& shownReply)
{
    std::string_view reply;
    if (const Outcome outcome = receive(channel, reply); outcome != Outcome::kDone) {
        return outcome;
    }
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
    output::write(out, kPrefix);
    reply_text::write(out, {channel.buffer, shown}, channel.settings.replyToTerminal);
    output::write(out, kSuffix);
    shownReply = ConsoleReply{reply.size(), shown, zero != nullptr};
    return Outcome::kDone;
}

Outcome receive_and_print_whole(Channel& channel, std::FILE* out)
{
    std::string_view reply;
    if (const Outcome outcome = receive(channel, reply); outcome != Outcome::kDone) {
        return outcome;
    }
    reply_text::write(out, reply, channel.settings.replyToTerminal);
    output::write(out, "\n");
    return Outcome::kDone;
}

Outcome wait_until_ready(Channel& channel)
{
    exit_signals::act_on_pending();
    start_limits(channel, channel.settings.timeoutMs);
    return wait_for_handshake(channel);
}

void take_events(Channel& channel)
{
    for (;;) {
        // An event is two frames: 2 bytes of event and 4 of value, then the
        // endpoint, which this channel knows already and lets the receive
        // cut short.
        unsigned char frame[64];
        const int size = zmq_recv(channel.monitor, frame, sizeof frame, ZMQ_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                fail("zmq_recv");
            }
            return;
        }
        int more = 0;
        std::size_t moreSize = sizeof more;
        zmq_getsockopt(channel.monitor, ZMQ_RCVMORE, &more, &moreSize);
        while (more != 0) {
            char rest[64];
            if (zmq_recv(channel.monitor, rest, sizeof rest, ZMQ_DONTWAIT) < 0 && errno != EINTR) {
                fail("zmq_recv");
            }
            zmq_getsockopt(channel.monitor, ZMQ_RCVMORE, &more, &moreSize);
        }
        std::uint16_t event = 0;
        std::uint32_t value = 0;
        if (size == sizeof event + sizeof value) {
            std::memcpy(&event, frame, sizeof event);
            std::memcpy(&value, frame + sizeof event, sizeof value);
            on_event(channel, event, value);
        }
    }
}

int events_fd(const Channel& channel)
{
    return channel.monitorFd;
}

std::string outcome_text(const Channel& channel, Outcome outcome, bool checking)
{
    const Link& link = channel.link;
    const std::string& name = channel.settings.server.text;
    const std::string notSent = checking ? "; nothing was sent" : "; the request was not sent";
    if (outcome == Outcome::kRefused) {
        return "the handshake with " + name + " failed: " + link.failure +
               (link.outstanding ? "; the request sent before may or may not have been carried out"
                                 : notSent);
    }
    const std::string within = seconds_text(channel.settings.timeoutMs) + " s";
    if (link.outstanding) {
        return "no reply from " + name + " within " + within +
               "; the request may or may not have been carried out";
    }
    if (link.connected) {
        return "connected to " + name + ", but no handshake within " + within + notSent;
    }
    return "no connection to " + name + " within " + within + " (" +
           (link.lastReason.empty() ? std::string("no answer") : link.lastReason) + ")" + notSent;
}

std::string security_text(const Channel& channel)
{
    return channel.settings.serverKey.empty() ? "not encrypted"
                                              : "CURVE, the server's key verified";
}

}  // namespace server_channel
