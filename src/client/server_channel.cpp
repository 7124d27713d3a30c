#include "client/server_channel.h"

#include <poll.h>
#include <zmq.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "client/channel_texts.h"
#include "client/connection_watch.h"
#include "client/exit_signals.h"
#include "client/output.h"
#include "client/peer_look.h"
#include "client/reply_text.h"

namespace server_channel {

namespace machine = channel_machine;
static_assert(machine::kCryptographicError == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC);
using machine::Action;
using machine::Do;
using machine::Event;
using machine::EventKind;
using machine::Task;

struct Parts {
    void* context = nullptr;
    void* requester = nullptr;
    void* monitor = nullptr;  // the PAIR socket that receives the requester's events
    int requesterFd = -1;     // their ZMQ_FD descriptors
    int monitorFd = -1;
    bool monitorRead = false;  // read until empty since its last news
    // The descriptor of the requester's connection, as the monitor last
    // named it; -1 while it has none. libzmq's own: only looked at.
    int connectionFd = -1;
    int sockets = 0;  // requesters made, which names each one's monitor
    machine::State state;
    machine::Lines lines;
    std::string request;  // the text under way, for a resend
    std::string failure;  // with kFailed: the call that failed and why
    peer_look::Finding finding;
    Clock::time_point now{};    // the time as last read
    int receiveTimeoutMs = -1;  // the requester's ZMQ_RCVTIMEO
    zmq_msg_t reply{};          // the first part of the last reply
    char buffer[kReplyCapacity] = {};
};

Channel::Channel() : parts(std::make_unique<Parts>())
{
    zmq_msg_init(&parts->reply);
}

Channel::~Channel() = default;

namespace {

// Only what the channel acts on: every other event would only queue up.
constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
// A host that vanishes leaves its connection open for ever: TCP keepalive
// finds it within about 25 s of silence. A live server's kernel answers the
// probes however slow the server is; ZMTP heartbeats would drop a server
// that takes long over one request.
constexpr int kKeepaliveIdleS = 10;
constexpr int kKeepaliveIntervalS = 5;
constexpr int kKeepaliveCount = 3;
constexpr int kUnackedMs = 25000;  // the same bound for a request whose bytes are never acked

Outcome failed(Parts& parts, const char* call)
{
    parts.failure = std::string(call) + " failed: " + zmq_strerror(errno);
    return Outcome::kFailed;
}

long long ms_since(Clock::time_point then)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

// A verbose line: the time since start, then what happened.
void say(const Channel& channel, const std::string& what)
{
    if (channel.settings.verbose) {
        std::fprintf(stderr, "corvane-client: %lld ms: %s\n", ms_since(channel.settings.startedAt),
                     what.c_str());
    }
}

void write_lines(Channel& channel)
{
    machine::Lines& lines = channel.parts->lines;
    for (const std::string& line : lines.said) {
        say(channel, line);
    }
    for (const std::string& note : lines.notes) {
        std::fprintf(stderr, "corvane-client: %s\n", note.c_str());
    }
    lines.clear();
}

Outcome set_option(Parts& parts, void* socket, int option, const void* value, std::size_t size)
{
    return zmq_setsockopt(socket, option, value, size) == 0 ? Outcome::kDone
                                                            : failed(parts, "zmq_setsockopt");
}

template <typename T>
Outcome set_value(Parts& parts, void* socket, int option, T value)
{
    return set_option(parts, socket, option, &value, sizeof value);
}

// The requester's options: what the server needs, and the bounds that keep
// a peer from deciding for the client how long it waits or how much memory
// it takes.
Outcome set_requester_options(Channel& channel)
{
    const Settings& s = channel.settings;
    Parts& parts = *channel.parts;
    void* const socket = parts.requester;
    const struct {
        int option;
        int value;
    } numbers[] = {
        // The channel sends only on a connection it knows is ready. A socket
        // with ZMQ_IMMEDIATE would drop a reply not yet read when the
        // connection ends, as it does when a server closes right after its
        // reply; without it the reply stays to be read.
        {ZMQ_IMMEDIATE, 0},
        {ZMQ_LINGER, 0},  // nothing left queued holds up the exit
        {ZMQ_IPV6, s.server.ipv6 ? 1 : 0},
        // The channel keeps the handshake's timer itself: libzmq's would drop
        // every ZMTP 2.0 connection after it, since no handshake ends it.
        {ZMQ_HANDSHAKE_IVL, 0},
        {ZMQ_TCP_KEEPALIVE, 1},
        {ZMQ_TCP_KEEPALIVE_IDLE, kKeepaliveIdleS},
        {ZMQ_TCP_KEEPALIVE_INTVL, kKeepaliveIntervalS},
        {ZMQ_TCP_KEEPALIVE_CNT, kKeepaliveCount},
        {ZMQ_TCP_MAXRT, kUnackedMs},
    };
    for (const auto& n : numbers) {
        if (set_value(parts, socket, n.option, n.value) != Outcome::kDone) {
            return Outcome::kFailed;
        }
    }
    // Handshake commands are bounded by it too.
    if (set_value(parts, socket, ZMQ_MAXMSGSIZE, static_cast<std::int64_t>(s.maxReplyBytes)) !=
        Outcome::kDone) {
        return Outcome::kFailed;
    }
    if (s.serverKey.empty()) {
        return Outcome::kDone;
    }
    // Z85 texts with their terminating zero, as libzmq takes them.
    const std::string* keys[] = {&s.serverKey, &s.clientKeys.publicKey, &s.clientKeys.secretKey};
    const int options[] = {ZMQ_CURVE_SERVERKEY, ZMQ_CURVE_PUBLICKEY, ZMQ_CURVE_SECRETKEY};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        if (set_option(parts, socket, options[i], keys[i]->c_str(), keys[i]->size() + 1) !=
            Outcome::kDone) {
            return Outcome::kFailed;
        }
    }
    return Outcome::kDone;
}

// A REQ socket and its monitor, connected. The monitor's reader is
// connected before the requester connects, so that no event is lost, and
// keeps every event it gets: a monitor whose queue fills holds up the whole
// context.
Outcome open_socket(Channel& channel)
{
    Parts& parts = *channel.parts;
    parts.requester = zmq_socket(parts.context, ZMQ_REQ);
    if (parts.requester == nullptr) {
        return failed(parts, "zmq_socket");
    }
    if (set_requester_options(channel) != Outcome::kDone) {
        return Outcome::kFailed;
    }
    const std::string monitorEndpoint =
        "inproc://corvane-client-monitor-" + std::to_string(++parts.sockets);
    if (zmq_socket_monitor(parts.requester, monitorEndpoint.c_str(), kMonitoredEvents) != 0) {
        return failed(parts, "zmq_socket_monitor");
    }
    parts.monitor = zmq_socket(parts.context, ZMQ_PAIR);
    if (parts.monitor == nullptr) {
        return failed(parts, "zmq_socket");
    }
    if (set_value(parts, parts.monitor, ZMQ_RCVHWM, 0) != Outcome::kDone ||
        set_value(parts, parts.monitor, ZMQ_LINGER, 0) != Outcome::kDone) {
        return Outcome::kFailed;
    }
    if (zmq_connect(parts.monitor, monitorEndpoint.c_str()) != 0) {
        return failed(parts, "zmq_connect");
    }
    if (zmq_connect(parts.requester, channel.settings.server.address.c_str()) != 0) {
        return failed(parts, "zmq_connect");
    }
    std::size_t size = sizeof parts.requesterFd;
    if (zmq_getsockopt(parts.requester, ZMQ_FD, &parts.requesterFd, &size) != 0 ||
        zmq_getsockopt(parts.monitor, ZMQ_FD, &parts.monitorFd, &size) != 0) {
        return failed(parts, "zmq_getsockopt");
    }
    parts.monitorRead = false;
    return Outcome::kDone;
}

// A new socket in place of one whose connection was lost under a request:
// a late reply to that request can never reach the new one, and what goes
// on the wire stays plain REQ.
void close_socket(Channel& channel)
{
    Parts& parts = *channel.parts;
    // The socket stops sending events before its monitor goes: one sent to
    // a monitor already closed is never freed.
    zmq_socket_monitor(parts.requester, nullptr, 0);
    zmq_close(parts.monitor);
    zmq_close(parts.requester);
    parts.monitor = nullptr;
    parts.requester = nullptr;
    parts.receiveTimeoutMs = -1;
    parts.connectionFd = -1;
}

Outcome reopen(Channel& channel)
{
    close_socket(channel);
    say(channel, "a new socket for the next connection");
    return open_socket(channel);
}

std::optional<EventKind> event_kind_of(std::uint16_t event)
{
    switch (event) {
    case ZMQ_EVENT_CONNECTED: return EventKind::kConnected;
    case ZMQ_EVENT_CONNECT_RETRIED: return EventKind::kConnectRetried;
    case ZMQ_EVENT_DISCONNECTED: return EventKind::kDisconnected;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: return EventKind::kHandshakeSucceeded;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL: return EventKind::kHandshakeFailedNoDetail;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL: return EventKind::kHandshakeFailedProtocol;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH: return EventKind::kHandshakeFailedAuth;
    default: return std::nullopt;
    }
}

// The monitor's next event the channel acts on; false when it holds none,
// or when a read failed (parts.failure says so).
bool next_monitor_event(Parts& parts, Event& event, bool& broke)
{
    for (;;) {
        // An event is two frames: 2 bytes of event and 4 of value, then the
        // endpoint, which this channel knows already and lets the receive
        // cut short.
        unsigned char frame[64];
        const int size = zmq_recv(parts.monitor, frame, sizeof frame, ZMQ_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                broke = true;
                failed(parts, "zmq_recv");
            }
            return false;
        }
        int more = 0;
        std::size_t moreSize = sizeof more;
        zmq_getsockopt(parts.monitor, ZMQ_RCVMORE, &more, &moreSize);
        while (more != 0) {
            char rest[64];
            if (zmq_recv(parts.monitor, rest, sizeof rest, ZMQ_DONTWAIT) < 0 && errno != EINTR) {
                broke = true;
                failed(parts, "zmq_recv");
                return false;
            }
            zmq_getsockopt(parts.monitor, ZMQ_RCVMORE, &more, &moreSize);
        }
        std::uint16_t number = 0;
        std::uint32_t value = 0;
        if (size != sizeof number + sizeof value) {
            continue;
        }
        std::memcpy(&number, frame, sizeof number);
        std::memcpy(&value, frame + sizeof number, sizeof value);
        if (const auto kind = event_kind_of(number)) {
            event = Event{};
            event.kind = *kind;
            event.value = value;
            // A connection's event carries its descriptor.
            if (*kind == EventKind::kConnected) {
                parts.connectionFd = static_cast<int>(value);
            } else if (*kind == EventKind::kDisconnected) {
                parts.connectionFd = -1;
            }
            return true;
        }
    }
}

// A socket's ready events (ZMQ_EVENTS), which also has it take in what its
// I/O thread has passed on; false when the call fails.
bool events_of(Parts& parts, void* socket, int& events)
{
    std::size_t size = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0) {
        failed(parts, "zmq_getsockopt");
        return false;
    }
    return true;
}

int poll_ms(Clock::time_point until, Clock::time_point now)
{
    if (until == Clock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(left < 0 ? 0 : left > INT_MAX ? INT_MAX : left);
}

// The one wait of the client, as the state machine asked for it. libzmq's
// descriptors say only that a socket has news, not what its state is, and
// they stay quiet about news it has already taken in: each wait therefore
// starts from a state just read. For a reply, the receive that found
// nothing is that read, and a receive follows every wake of the socket; for
// writability, ZMQ_EVENTS is read before the poll; the monitor is read
// until it is empty, one event a step, whenever it has news. So no change
// is missed, at no more than one poll a wait. false: a call failed.
bool wait(Channel& channel, const Action& action, int inputFd, Clock::time_point now, Event& event)
{
    Parts& parts = *channel.parts;
    event = Event{};
    if (exit_signals::pending()) {
        event.kind = EventKind::kSignal;
        return true;
    }
    if (!parts.monitorRead) {
        bool broke = false;
        if (next_monitor_event(parts, event, broke)) {
            return true;
        }
        if (broke) {
            return false;
        }
        parts.monitorRead = true;  // empty: its descriptor tells of what comes next
    }
    if (action.writable) {
        int events = 0;
        if (!events_of(parts, parts.requester, events)) {
            return false;
        }
        if ((events & ZMQ_POLLOUT) != 0) {
            event.kind = EventKind::kWritable;
            return true;
        }
    }
    // Negative descriptors are not polled: the requester's only when it is
    // waited for, since news it is not asked about keeps it readable.
    const bool socketWatched = action.readable || action.writable;
    pollfd waits[4] = {{socketWatched ? parts.requesterFd : -1, POLLIN, 0},
                       {parts.monitorFd, POLLIN, 0},
                       {exit_signals::wake_fd(), POLLIN, 0},
                       {action.input ? inputFd : -1, POLLIN, 0}};
    if (poll(waits, 4, poll_ms(action.until, now)) < 0) {
        // poll is never restarted after a signal; the pipe says whether one came.
        if (errno == EINTR) {
            event.kind = EventKind::kWoke;
            return true;
        }
        failed(parts, "poll");
        return false;
    }
    if (waits[2].revents != 0) {
        event.kind = EventKind::kSignal;
        return true;
    }
    if (waits[1].revents != 0) {
        parts.monitorRead = false;
    }
    event.kind = waits[3].revents != 0 ? EventKind::kInput : EventKind::kWoke;
    event.value = waits[0].revents != 0 ? 1 : 0;
    return true;
}

// What has happened that the state machine has not been told, looked for
// just before a request is handed over: the monitor's events queue while
// the client is blocked elsewhere (writing to a slow reader, at a password
// prompt), and are history, not how the connection stands; and a peer
// that has closed the connection (a server that closes after each reply
// has, by the time its reply is printed) is told by the kernel before
// libzmq's I/O thread has read the close. A request handed over then
// would go down with that connection, where one handed over once libzmq
// has connected again is carried out. One poll, at no wait. false: a
// call failed; news: whether event holds what was found.
bool news_before_send(Parts& parts, const Action& action, Event& event, bool& news)
{
    news = false;
    pollfd waits[2] = {{parts.monitorFd, POLLIN, 0}, {parts.connectionFd, POLLRDHUP, 0}};
    // A server seen to close after each reply is given a moment to.
    const int waitMs = action.until > parts.now ? poll_ms(action.until, parts.now) : 0;
    if (poll(waits, 2, waitMs) < 0 && errno != EINTR) {
        failed(parts, "poll");
        return false;
    }
    if (waits[0].revents != 0) {
        parts.monitorRead = false;
    }
    if (!parts.monitorRead) {
        bool broke = false;
        if (next_monitor_event(parts, event, broke)) {
            news = true;
            return true;
        }
        if (broke) {
            return false;
        }
        parts.monitorRead = true;
    }
    if ((waits[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        event = Event{};
        event.kind = EventKind::kPeerClosed;
        news = true;
    }
    return true;
}

// Hands the request to the socket, without waiting; false when the call
// failed (parts.failure says why).
bool send_request(Parts& parts, Event& event)
{
    // Nothing goes out once a signal has asked the client to end.
    if (exit_signals::pending()) {
        event.kind = EventKind::kSignal;
    } else if (zmq_send(parts.requester, parts.request.data(), parts.request.size(),
                        ZMQ_DONTWAIT) >= 0) {
        event.kind = EventKind::kSent;
        event.value = parts.request.size();
    } else if (errno == EAGAIN || errno == EINTR) {
        event.kind = EventKind::kSendBlocked;
    } else {
        failed(parts, "zmq_send");
        return false;
    }
    return true;
}

// Receives a reply's first part, waiting for it within libzmq until until
// at the latest; false when a call failed.
bool receive_reply(Parts& parts, Clock::time_point until, Clock::time_point& now, Event& event)
{
    const int waitMs = until > now ? poll_ms(until, now) : 0;
    if (waitMs != parts.receiveTimeoutMs) {
        if (zmq_setsockopt(parts.requester, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs) != 0) {
            failed(parts, "zmq_setsockopt");
            return false;
        }
        parts.receiveTimeoutMs = waitMs;
    }
    const int received = zmq_msg_recv(&parts.reply, parts.requester, waitMs > 0 ? 0 : ZMQ_DONTWAIT);
    if (waitMs > 0) {
        now = Clock::now();
    }
    if (received >= 0) {
        event.kind = EventKind::kReply;
        event.value = zmq_msg_size(&parts.reply);
    } else if (errno == EAGAIN) {
        event.kind = EventKind::kNoReply;
    } else if (errno == EINTR) {
        event.kind = EventKind::kWoke;
        event.value = 1;
    } else {
        failed(parts, "zmq_msg_recv");
        return false;
    }
    return true;
}

// Hands the request over, unless there is news the state machine is to be
// told first; false: a call failed.
bool send_unless_news(Parts& parts, const Action& action, Event& event)
{
    bool news = false;
    if (!news_before_send(parts, action, event, news)) {
        return false;
    }
    if (action.until > parts.now) {
        parts.now = Clock::now();
    }
    return news || send_request(parts, event);
}

// Looks at the peer from a connection of the client's own. A server that
// takes one connection at a time answers a look only once the socket's own
// connection is closed: with closeFirst the socket is closed for the look
// and a new one made after it. false: a call failed.
bool look(Channel& channel, const Action& action, Event& event)
{
    Parts& parts = *channel.parts;
    if (action.closeFirst) {
        close_socket(channel);
    }
    // Whether the socket's own connection has had its greeting needs no
    // connection of the client's: its kernel tells.
    parts.finding =
        action.look == machine::LookFor::kOwnConnection
            ? peer_look::Finding{}
            : peer_look::look(channel.settings.server, action.until, exit_signals::wake_fd());
    // What the socket's own connection has heard meanwhile tells a server
    // that answers it and no look apart from one that answers neither yet.
    const connection_watch::Heard heard = connection_watch::heard(parts.connectionFd);
    parts.finding.ownBytes = heard.bytes;
    parts.finding.ownLastHeardMs = heard.lastMs;
    if (action.closeFirst && open_socket(channel) != Outcome::kDone) {
        return false;
    }
    event.kind = EventKind::kLooked;
    event.finding = &parts.finding;
    return true;
}

// Carries out what the state machine asks until the task ends. The clock
// is read where time passes: at the start (unless the task follows the last
// one at once), after each wait and after each look; the steps between take
// microseconds.
Outcome run(Channel& channel, Event event, int inputFd = -1, bool clockRead = true)
{
    Parts& parts = *channel.parts;
    Clock::time_point& now = parts.now;
    if (clockRead) {
        now = Clock::now();
    }
    for (;;) {
        const Action action = machine::step(parts.state, event, now, parts.lines);
        if (!parts.lines.said.empty() || !parts.lines.notes.empty()) {
            write_lines(channel);
        }
        event = Event{};
        switch (action.what) {
        case Do::kEnd: return action.outcome;
        case Do::kSend:
            if (!send_unless_news(parts, action, event)) {
                return Outcome::kFailed;
            }
            break;
        case Do::kReceive:
            if (!receive_reply(parts, action.until, now, event)) {
                return Outcome::kFailed;
            }
            break;
        case Do::kLook:
            if (!look(channel, action, event)) {
                return Outcome::kFailed;
            }
            now = Clock::now();
            break;
        case Do::kReopen:
            if (reopen(channel) != Outcome::kDone) {
                return Outcome::kFailed;
            }
            event.kind = EventKind::kReopened;
            break;
        case Do::kWait:
            if (!wait(channel, action, inputFd, now, event)) {
                return Outcome::kFailed;
            }
            now = Clock::now();
            break;
        }
    }
}

Outcome drop_further_parts(Parts& parts)
{
    // The REQ socket takes no new request while parts of this reply are
    // still queued: drop them, and say so.
    if (zmq_msg_more(&parts.reply) == 0) {
        return Outcome::kDone;
    }
    std::size_t dropped = 0;
    zmq_msg_t part;
    zmq_msg_init(&part);
    int more = 1;
    while (more != 0) {
        // The parts of a message arrive together, so the rest are there.
        if (zmq_msg_recv(&part, parts.requester, ZMQ_DONTWAIT) < 0) {
            if (errno == EINTR) {
                continue;
            }
            zmq_msg_close(&part);
            return failed(parts, "zmq_msg_recv");
        }
        ++dropped;
        more = zmq_msg_more(&part);
    }
    zmq_msg_close(&part);
    std::fprintf(stderr,
                 "corvane-client: the reply had %zu parts; the %zu after the first were dropped\n",
                 dropped + 1, dropped);
    return Outcome::kDone;
}

Event start(Task task)
{
    Event event;
    event.kind = EventKind::kStart;
    event.task = task;
    return event;
}

}  // namespace

Outcome open(Channel& channel, Settings settings)
{
    channel.settings = std::move(settings);
    const Settings& s = channel.settings;
    Parts& parts = *channel.parts;
    machine::Config config;
    config.timeoutMs = s.timeoutMs;
    config.keyGiven = !s.serverKey.empty();
    config.clientKeyFromFile = s.clientKeyFromFile;
    config.clientPublicKey = s.clientKeys.publicKey;
    config.noteWaiting = s.noteWaiting;
    config.noteSilence = s.noteSilence;
    config.verbose = s.verbose;
    config.serverName = s.server.text;
    config.firstLimitFrom = s.firstLimitFrom;
    parts.state = machine::initial(std::move(config), Clock::now());
    parts.context = zmq_ctx_new();
    if (parts.context == nullptr) {
        return failed(parts, "zmq_ctx_new");
    }
    say(channel,
        "connecting to " + s.server.text +
            (s.server.address != s.server.text ? " at " + s.server.address : std::string()) + " (" +
            (s.serverKey.empty() ? "not encrypted" : "CURVE") + ")");
    return open_socket(channel);
}

void clear(Channel& channel)
{
    std::memset(channel.parts->buffer, 0, sizeof channel.parts->buffer);
}

Outcome send(Channel& channel, std::string_view text, std::string_view what, bool onlyReads)
{
    // Nothing goes out once a signal has asked the client to end.
    if (exit_signals::pending()) {
        return Outcome::kInterrupted;
    }
    channel.parts->request.assign(text.data(), text.size());
    Event event = start(Task::kSend);
    event.onlyReads = onlyReads;
    event.what = what;
    return run(channel, event);
}

Outcome receive(Channel& channel, std::string_view& reply)
{
    Parts& parts = *channel.parts;
    // A receive follows its send at once: the send's time holds.
    if (const Outcome outcome = run(channel, start(Task::kReceive), -1, false);
        outcome != Outcome::kDone) {
        return outcome;
    }
    if (const Outcome outcome = drop_further_parts(parts); outcome != Outcome::kDone) {
        return outcome;
    }
    reply = std::string_view(static_cast<const char*>(zmq_msg_data(&parts.reply)),
                             zmq_msg_size(&parts.reply));
    return Outcome::kDone;
}

Outcome receive_and_print(Channel& channel, std::FILE* out, ConsoleReply& shownReply)
{
    std::string_view reply;
    if (const Outcome outcome = receive(channel, reply); outcome != Outcome::kDone) {
        return outcome;
    }
    char* const buffer = channel.parts->buffer;
    // Only the first kReplyCapacity bytes are kept, and shown up to the
    // first zero byte among them.
    const std::size_t kept = reply.size() < kReplyCapacity ? reply.size() : kReplyCapacity;
    std::memcpy(buffer, reply.data(), kept);
    const auto* zero = static_cast<const char*>(std::memchr(buffer, '\0', kept));
    const std::size_t shown = zero != nullptr ? static_cast<std::size_t>(zero - buffer) : kept;

    static constexpr std::string_view kPrefix = "Received ZMQ reply as : ";
    static constexpr std::string_view kSuffix = " \n";
    output::write(out, kPrefix);
    reply_text::write(out, {buffer, shown}, channel.settings.replyToTerminal);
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
    if (exit_signals::pending()) {
        return Outcome::kInterrupted;
    }
    return run(channel, start(Task::kReady));
}

Outcome wait_for_input(Channel& channel, int fd)
{
    return run(channel, start(Task::kInput), fd);
}

std::string outcome_text(const Channel& channel, Outcome outcome, bool checking)
{
    return channel_texts::outcome_text(channel.parts->state, outcome, checking,
                                       channel.settings.maxReplyBytes, channel.parts->failure);
}

std::string security_text(const Channel& channel)
{
    return channel_texts::security_text(!channel.settings.serverKey.empty());
}

}  // namespace server_channel
