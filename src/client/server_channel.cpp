#include "client/server_channel.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "client/exit_signals.h"
#include "client/output.h"
#include "client/peer_probe.h"
#include "client/reply_text.h"

namespace server_channel {
namespace {

// Only what the channel acts on: every other event would only queue up.
constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
constexpr int kLookMs = 500;             // the longest look at the peer
constexpr int kLookAgainMs = 1000;       // between looks for why connecting fails
constexpr int kUnexplainedFailures = 3;  // failures left open before one is named anyway
// After a connection under a request ends, libzmq says within microseconds
// that it connects again; when it does not, the connection ended by a
// protocol error (a message over the size limit), after which it never does.
constexpr int kVerdictMs = 250;
// A host that vanishes leaves its connection open for ever: TCP keepalive
// finds it within about 25 s of silence. A live server's kernel answers the
// probes however slow the server is; ZMTP heartbeats would drop a server
// that takes long over one request.
constexpr int kKeepaliveIdleS = 10;
constexpr int kKeepaliveIntervalS = 5;
constexpr int kKeepaliveCount = 3;
constexpr int kUnackedMs = 25000;  // the same bound for a request whose bytes are never acked

Outcome reopen(Channel& channel);

// Why the monitor or the socket woke a wait.
enum class Happening {
    kConnected,
    kConnectRetried,
    kDisconnected,
    kHandshakeSucceeded,
    kHandshakeFailedNoDetail,
    kHandshakeFailedProtocol,
    kHandshakeFailedAuth,
    kWritable,  // a connection's greeting is done, as a ZMTP 2.0 one tells no other way
};

Outcome failed(Channel& channel, const char* call)
{
    channel.failure = std::string(call) + " failed: " + zmq_strerror(errno);
    return Outcome::kFailed;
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

// What a peer sent, as a diagnostic line may hold it: never a byte that a
// terminal acts on, whatever stderr is.
std::string harmless(std::string_view peerText)
{
    std::string text;
    reply_text::append_for_terminal(text, peerText);
    return text;
}

// The end of a look at the peer: kLookMs at most, and never past the time limit.
Clock::time_point look_deadline(const Channel& channel)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kLookMs);
    return channel.limits.limited && channel.limits.deadline < end ? channel.limits.deadline : end;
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
    const peer_probe::Finding finding =
        peer_probe::probe(channel.settings.server, look_deadline(channel));
    link.lastReason = finding.connectErrno != 0 ? lower_first(std::strerror(finding.connectErrno))
                                                : "the peer closed the connection";
}

bool compatible_socket_type(const std::string& type)
{
    return type == "REP" || type == "ROUTER";
}

std::string incompatible_type_text(const std::string& type)
{
    return "the peer is not a compatible server: its socket type is " + harmless(type) +
           ", and a REQ client needs REP or ROUTER";
}

// What a failed handshake was, from the peer's own greeting; empty when
// the look leaves it open.
std::string explain_failure(Channel& channel)
{
    using peer_probe::Speaks;
    const bool keyGiven = !channel.settings.serverKey.empty();
    const peer_probe::Finding finding =
        peer_probe::probe(channel.settings.server, look_deadline(channel));
    channel.link.lastLook = Clock::now();
    if (finding.connectErrno != 0) {
        return {};
    }
    switch (finding.speaks) {
    case Speaks::kUnknown: return {};
    case Speaks::kForeign:
        return "the peer is not a compatible server: it does not speak ZMTP (another protocol)";
    case Speaks::kZmtp2:
        if (keyGiven) {
            return "the server speaks an older protocol (ZMTP 2.0), which has no encryption; "
                   "it cannot prove the key given";
        }
        if (!finding.socketType.empty() && !compatible_socket_type(finding.socketType)) {
            return incompatible_type_text(finding.socketType);
        }
        return {};
    case Speaks::kZmtp3: break;
    }
    if (finding.mechanism == "CURVE") {
        return keyGiven ? "the server did not prove the key given (a wrong key, or another "
                          "server at that address)"
                        : "the server requires encryption and no key was given (--server-key or "
                          "--server-key-file)";
    }
    if (finding.mechanism == "NULL") {
        if (keyGiven) {
            return "the server does not use encryption, though a key was given";
        }
        if (!finding.socketType.empty() && !compatible_socket_type(finding.socketType)) {
            return incompatible_type_text(finding.socketType);
        }
        return {};
    }
    if (finding.mechanism == "PLAIN") {
        return "the server uses the PLAIN mechanism (a user name and password, sent in the "
               "clear), which this client does not speak";
    }
    if (!finding.mechanism.empty()) {
        return "the server uses the " + harmless(finding.mechanism) +
               " mechanism, which this client does not speak";
    }
    return {};
}

void refuse(Channel& channel, std::string failure)
{
    channel.link.failure = std::move(failure);
    channel.link.state = LinkState::kRefused;
}

std::string handshake_failed(const Channel& channel, const std::string& why)
{
    return "the handshake with " + channel.settings.server.text + " failed: " + why;
}

// A handshake failed on this connection: named when the peer shows why,
// else counted, and named anyway once too many stay open.
void on_handshake_failure(Channel& channel, const char* seen)
{
    Link& link = channel.link;
    link.state = LinkState::kFailedHere;
    std::string why = explain_failure(channel);
    if (why.empty() && ++link.unexplained >= kUnexplainedFailures) {
        why =
            "the peer closes every connection before the handshake is done (it is no ZeroMQ "
            "server, or one that is not ready)";
    }
    say(channel, std::string("handshake failed ") + seen + (why.empty() ? "" : ": ") + why);
    if (!why.empty()) {
        refuse(channel, handshake_failed(channel, why));
    }
}

// A connection the socket can send on, with no handshake event: a ZMTP 2.0
// server's, which the client serves, or another protocol's.
void confirm_older_server(Channel& channel)
{
    Link& link = channel.link;
    const peer_probe::Finding finding =
        peer_probe::probe(channel.settings.server, look_deadline(channel));
    link.lastLook = Clock::now();
    if (finding.speaks == peer_probe::Speaks::kZmtp2 &&
        (finding.socketType.empty() || compatible_socket_type(finding.socketType))) {
        link.olderServer = true;
        link.state = LinkState::kReady;
        link.unexplained = 0;
        say(channel, "greeting done (an older server: ZMTP 2.0, which has no handshake)");
        return;
    }
    if (finding.speaks == peer_probe::Speaks::kForeign) {
        refuse(channel, handshake_failed(channel,
                                         "the peer is not a compatible server: it does "
                                         "not speak ZMTP (another protocol)"));
    } else if (finding.speaks == peer_probe::Speaks::kZmtp2) {
        refuse(channel, handshake_failed(channel, incompatible_type_text(finding.socketType)));
    } else {
        link.greetedAt = Clock::now() + std::chrono::milliseconds(kLookAgainMs - kVerdictMs);
    }
}

// What a ZAP handler's refusal says, by its status: 400 says only that the
// client may not come in, not whether its key or its address is the reason.
std::string zap_refusal(const Channel& channel, std::uint32_t status)
{
    const Settings& s = channel.settings;
    const std::string code = std::to_string(status);
    if (status == 300) {
        return "the server could not check this client for now (status 300, a temporary "
               "error); try again later";
    }
    if (status == 500) {
        return "the server failed to check this client (status 500, an error at the server)";
    }
    if (status != 400) {
        return "the server refused this client (status " + code + ")";
    }
    return "the server refused this client (status 400): its key or its address is not "
           "allowed; " +
           (s.clientKeyFromFile
                ? "this client's key is " + s.clientKeys.publicKey + ": ask for it to be allowed"
                : std::string("a key made for one run is never known to a server: give "
                              "--client-key the secret certificate of a pair whose public "
                              "certificate the server allows (corvane-client --genkey FILE "
                              "makes one)"));
}

// libzmq tries to connect again, after a connection ended or an attempt failed.
void on_connect_retried(Channel& channel, std::uint32_t retryMs)
{
    Link& link = channel.link;
    link.droppedAt = {};
    if (link.request == RequestState::kDisconnected) {
        link.request = RequestState::kLost;
    }
    if (link.state == LinkState::kDropped || link.state == LinkState::kFailedHere) {
        // The last attempt did connect, and its connection has ended.
        say(channel, "reconnecting in " + std::to_string(retryMs) + " ms");
    } else {
        look_for_connect_reason(channel);
        say(channel, "no connection (" + link.lastReason + "); trying again in " +
                         std::to_string(retryMs) + " ms");
    }
    link.state = LinkState::kConnecting;
}

void on_protocol_failure(Channel& channel, std::uint32_t code)
{
    Link& link = channel.link;
    if (link.state == LinkState::kReady && code == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC) {
        // This connection's handshake was good: its data is what failed.
        refuse(channel, "the encrypted connection to " + channel.settings.server.text +
                            " broke after a good handshake: data from the server failed "
                            "its check (altered on the way, or a fault at the server)");
        say(channel, link.failure);
    } else if (link.state != LinkState::kFailedHere) {
        on_handshake_failure(channel, "(a protocol error)");
    }
}

// The one place where the connection's state and the request's change.
void advance(Channel& channel, Happening happening, std::uint32_t value)
{
    Link& link = channel.link;
    if (link.state == LinkState::kRefused) {
        return;  // named already: what follows is libzmq trying again
    }
    switch (happening) {
    case Happening::kConnected:
        link.state = LinkState::kGreeting;
        say(channel, "connected");
        break;
    case Happening::kWritable:
        // The socket attaches a connection once its greeting (and
        // handshake) is done. libzmq also takes a peer whose first byte is
        // no ZMTP signature for a ZMTP 1.0 one: without a handshake event, a
        // look at the peer decides.
        if (link.state == LinkState::kConnecting || link.state == LinkState::kGreeting) {
            link.state = link.olderServer ? LinkState::kReady : LinkState::kGreeted;
            link.greetedAt = Clock::now();
        }
        break;
    case Happening::kConnectRetried: on_connect_retried(channel, value); break;
    case Happening::kDisconnected:
        link.droppedAt = Clock::now();
        if (link.request == RequestState::kSent) {
            link.request = RequestState::kDisconnected;
        }
        if (link.state == LinkState::kGreeting || link.state == LinkState::kGreeted) {
            // Closed before any handshake event: a peer of another socket
            // type, or one that closes at once.
            on_handshake_failure(channel, "(the peer closed the connection)");
        } else if (link.state != LinkState::kFailedHere) {
            say(channel, "disconnected");
            link.state = LinkState::kDropped;
        }
        break;
    case Happening::kHandshakeSucceeded:
        link.state = LinkState::kReady;
        link.unexplained = 0;
        say(channel, "handshake done (" + security_text(channel) + ")");
        break;
    case Happening::kHandshakeFailedNoDetail:
        if (link.state != LinkState::kFailedHere) {
            on_handshake_failure(channel, "(the peer closed the connection)");
        }
        break;
    case Happening::kHandshakeFailedProtocol: on_protocol_failure(channel, value); break;
    case Happening::kHandshakeFailedAuth:
        refuse(channel, zap_refusal(channel, value));
        say(channel, "handshake failed: " + link.failure);
        break;
    }
}

std::optional<Happening> happening_of(std::uint16_t event)
{
    switch (event) {
    case ZMQ_EVENT_CONNECTED: return Happening::kConnected;
    case ZMQ_EVENT_CONNECT_RETRIED: return Happening::kConnectRetried;
    case ZMQ_EVENT_DISCONNECTED: return Happening::kDisconnected;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: return Happening::kHandshakeSucceeded;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL: return Happening::kHandshakeFailedNoDetail;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL: return Happening::kHandshakeFailedProtocol;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH: return Happening::kHandshakeFailedAuth;
    default: return std::nullopt;
    }
}

// Takes in every event the monitor holds.
Outcome take_events(Channel& channel)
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
                return failed(channel, "zmq_recv");
            }
            channel.monitorRead = true;  // empty: its descriptor tells of what comes next
            return Outcome::kDone;
        }
        int more = 0;
        std::size_t moreSize = sizeof more;
        zmq_getsockopt(channel.monitor, ZMQ_RCVMORE, &more, &moreSize);
        while (more != 0) {
            char rest[64];
            if (zmq_recv(channel.monitor, rest, sizeof rest, ZMQ_DONTWAIT) < 0 && errno != EINTR) {
                return failed(channel, "zmq_recv");
            }
            zmq_getsockopt(channel.monitor, ZMQ_RCVMORE, &more, &moreSize);
        }
        std::uint16_t event = 0;
        std::uint32_t value = 0;
        if (size == sizeof event + sizeof value) {
            std::memcpy(&event, frame, sizeof event);
            std::memcpy(&value, frame + sizeof event, sizeof value);
            if (const auto happening = happening_of(event)) {
                advance(channel, *happening, value);
            }
        }
    }
}

// A connection that ended and after which libzmq does not say within
// kVerdictMs that it tries again ended by a protocol error: libzmq never
// connects that socket again. A request under it is broken; a handshake
// failure is named; an idle socket is replaced.
Outcome settle(Channel& channel)
{
    Link& link = channel.link;
    if (link.state == LinkState::kGreeted && ms_since(link.greetedAt) >= kVerdictMs) {
        confirm_older_server(channel);
    }
    if (link.droppedAt == Clock::time_point{} || ms_since(link.droppedAt) < kVerdictMs) {
        return Outcome::kDone;
    }
    link.droppedAt = {};
    if (link.request == RequestState::kDisconnected) {
        link.request = RequestState::kBroken;
        return Outcome::kDone;
    }
    if (link.state == LinkState::kFailedHere) {
        refuse(channel, handshake_failed(channel,
                                         "the peer broke off the handshake with a protocol error "
                                         "(or a handshake message over the size limit)"));
        return Outcome::kDone;
    }
    return link.state == LinkState::kDropped ? reopen(channel) : Outcome::kDone;
}

// What stderr is told once an exchange has waited kWaitingNoteMs: on a
// terminal, whom the client waits for and why; elsewhere, only that no
// connection has come, where a script could otherwise wait in silence.
void note_slow_exchange(const Channel& channel)
{
    const Link& link = channel.link;
    const char* name = channel.settings.server.text.c_str();
    const std::string reason = link.lastReason.empty() ? "no answer" : link.lastReason;
    const bool greeting = link.state == LinkState::kGreeting || link.state == LinkState::kGreeted;
    const bool ready = link.state == LinkState::kReady;
    if (channel.settings.noteWaiting) {
        const std::string state = link.request != RequestState::kNone
                                      ? "connected; waiting for the reply"
                                  : ready    ? "connected"
                                  : greeting ? "connected; the handshake is not done yet"
                                             : "no connection yet (" + reason + "); still trying";
        std::fprintf(stderr, "corvane-client: waiting for the server at %s: %s; Ctrl-C quits\n",
                     name, state.c_str());
    } else if (greeting) {
        std::fprintf(stderr,
                     "corvane-client: connected to %s, but no handshake for %lld s; still "
                     "trying; --timeout bounds the wait\n",
                     name, static_cast<long long>(kWaitingNoteMs / 1000));
    } else if (!ready && link.request == RequestState::kNone) {
        std::fprintf(stderr,
                     "corvane-client: no connection to %s for %lld s (%s); still trying; "
                     "--timeout bounds the wait\n",
                     name, static_cast<long long>(kWaitingNoteMs / 1000), reason.c_str());
    }
}

long ms_until(Clock::time_point then, Clock::time_point now)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return static_cast<long>(left < 0 ? 0 : left);
}

// How long the next wait may last in ms (-1: for ever), telling stderr about
// a slow exchange when it is time; nothing once the time limit has passed.
std::optional<long> next_wait_ms(Channel& channel, bool limited)
{
    WaitLimits& limits = channel.limits;
    const Clock::time_point now = Clock::now();
    if (limited && !limits.noted && now >= limits.noteAt) {
        note_slow_exchange(channel);
        limits.noted = true;
    }
    if (limited && limits.limited && now >= limits.deadline) {
        return std::nullopt;
    }
    long waitMs = limited && limits.limited ? ms_until(limits.deadline, now) : -1;
    const auto sooner = [&](Clock::time_point then) {
        const long ms = ms_until(then, now);
        if (waitMs < 0 || ms < waitMs) {
            waitMs = ms;
        }
    };
    if (limited && !limits.noted) {
        sooner(limits.noteAt);
    }
    if (channel.link.droppedAt != Clock::time_point{}) {
        sooner(channel.link.droppedAt + std::chrono::milliseconds(kVerdictMs));
    }
    if (channel.link.state == LinkState::kGreeted) {
        sooner(channel.link.greetedAt + std::chrono::milliseconds(kVerdictMs));
    }
    return waitMs;
}

enum class Woke { kChanged, kInput, kTimedOut, kSignal, kFailed };

// A socket's ready events (ZMQ_EVENTS), which also has it take in what its
// I/O thread has passed on; false when the call fails.
bool events_of(Channel& channel, void* socket, int& events)
{
    std::size_t size = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0) {
        failed(channel, "zmq_getsockopt");
        return false;
    }
    return true;
}

// Which descriptors a poll found readable.
struct Wakes {
    bool requester = false;
    bool monitor = false;
    bool input = false;
};

// One poll of the descriptors: kChanged (with what woke in wakes), kSignal
// or kFailed.
Woke poll_once(Channel& channel, short socketEvents, int inputFd, long waitMs, Wakes& wakes)
{
    // Negative descriptors are not polled: the requester's only when it is
    // waited for, since news it is not asked about keeps it readable.
    pollfd waits[4] = {{socketEvents != 0 ? channel.requesterFd : -1, POLLIN, 0},
                       {channel.monitorFd, POLLIN, 0},
                       {exit_signals::wake_fd(), POLLIN, 0},
                       {inputFd, POLLIN, 0}};
    if (poll(waits, 4, static_cast<int>(waitMs)) < 0) {
        // poll is never restarted after a signal; the pipe says whether one came.
        if (errno == EINTR) {
            return Woke::kChanged;
        }
        failed(channel, "poll");
        return Woke::kFailed;
    }
    if (waits[2].revents != 0) {
        return Woke::kSignal;
    }
    wakes = Wakes{waits[0].revents != 0, waits[1].revents != 0, waits[3].revents != 0};
    return Woke::kChanged;
}

// The one wait of the client: for the requester (socketEvents), its
// monitor, the exit-signal pipe and, when given, an input descriptor.
// libzmq's descriptors say only that a socket has news, not what its state
// is, and they stay quiet about news it has already taken in: each wait
// therefore starts from a state just read. For ZMQ_POLLIN the caller's own
// receive, which found nothing, is that read, and it reads again after the
// wait; for ZMQ_POLLOUT the wait reads ZMQ_EVENTS before and after its
// poll; the monitor is read until it is empty whenever it has news. So no
// change can be missed, at no more than one poll a wait. Events are taken
// in before it returns. limited: the exchange's time limit applies.
Woke wait(Channel& channel, short socketEvents, int inputFd = -1, bool limited = true)
{
    if (exit_signals::pending()) {
        return Woke::kSignal;
    }
    const std::optional<long> waitMs = next_wait_ms(channel, limited);
    if (!waitMs) {
        return Woke::kTimedOut;
    }
    const Link& link = channel.link;
    // A ZMTP 2.0 greeting raises no event: the socket becoming writable says
    // that it is done.
    if ((link.state == LinkState::kConnecting || link.state == LinkState::kGreeting) &&
        link.request == RequestState::kNone) {
        socketEvents = static_cast<short>(socketEvents | ZMQ_POLLOUT);
    }
    const bool writing = (socketEvents & ZMQ_POLLOUT) != 0;
    int requesterEvents = 0;
    if (writing && !events_of(channel, channel.requester, requesterEvents)) {
        return Woke::kFailed;
    }
    bool monitorNews = !channel.monitorRead;
    bool inputReady = false;
    if ((requesterEvents & ZMQ_POLLOUT) == 0 && !monitorNews) {
        Wakes wakes;
        if (const Woke woke = poll_once(channel, socketEvents, inputFd, *waitMs, wakes);
            woke != Woke::kChanged) {
            return woke;
        }
        inputReady = wakes.input;
        monitorNews = wakes.monitor;
        if (writing && wakes.requester && !events_of(channel, channel.requester, requesterEvents)) {
            return Woke::kFailed;
        }
    }
    if (monitorNews && take_events(channel) == Outcome::kFailed) {
        return Woke::kFailed;
    }
    if ((requesterEvents & ZMQ_POLLOUT) != 0) {
        advance(channel, Happening::kWritable, 0);
    }
    if (settle(channel) == Outcome::kFailed) {
        return Woke::kFailed;
    }
    return inputReady ? Woke::kInput : Woke::kChanged;
}

// What a wait that did not simply wake comes to.
Outcome outcome_of(Woke woke)
{
    switch (woke) {
    case Woke::kTimedOut: return Outcome::kTimedOut;
    case Woke::kSignal: return Outcome::kInterrupted;
    case Woke::kFailed: return Outcome::kFailed;
    case Woke::kChanged:
    case Woke::kInput: break;
    }
    return Outcome::kDone;
}

void start_limits(Channel& channel, std::int64_t timeoutMs)
{
    const Settings& settings = channel.settings;
    WaitLimits& limits = channel.limits;
    limits.limited = timeoutMs >= 0;
    // A limit that comes as soon as the note would needs no note.
    limits.noted = !(settings.noteWaiting || settings.noteSilence) ||
                   (limits.limited && timeoutMs <= kWaitingNoteMs);
    Clock::time_point start = Clock::now();
    if (!channel.firstLimitTaken && settings.firstLimitFrom != Clock::time_point{}) {
        start = settings.firstLimitFrom;
    }
    channel.firstLimitTaken = true;
    limits.deadline = start + std::chrono::milliseconds(timeoutMs);
    limits.noteAt = start + std::chrono::milliseconds(kWaitingNoteMs);
}

Outcome set_option(Channel& channel, void* socket, int option, const void* value, std::size_t size)
{
    return zmq_setsockopt(socket, option, value, size) == 0 ? Outcome::kDone
                                                            : failed(channel, "zmq_setsockopt");
}

template <typename T>
Outcome set_value(Channel& channel, void* socket, int option, T value)
{
    return set_option(channel, socket, option, &value, sizeof value);
}

// The requester's options: what the server needs, and the bounds that keep
// a peer from deciding for the client how long it waits or how much memory
// it takes.
Outcome set_requester_options(Channel& channel)
{
    const Settings& s = channel.settings;
    void* const socket = channel.requester;
    const struct {
        int option;
        int value;
    } numbers[] = {
        {ZMQ_IMMEDIATE, 1},  // a request waits for a connection whose greeting is done
        {ZMQ_LINGER, 0},     // nothing left queued holds up the exit
        {ZMQ_IPV6, s.server.ipv6 ? 1 : 0},
        {ZMQ_TCP_KEEPALIVE, 1},
        {ZMQ_TCP_KEEPALIVE_IDLE, kKeepaliveIdleS},
        {ZMQ_TCP_KEEPALIVE_INTVL, kKeepaliveIntervalS},
        {ZMQ_TCP_KEEPALIVE_CNT, kKeepaliveCount},
        {ZMQ_TCP_MAXRT, kUnackedMs},
    };
    for (const auto& n : numbers) {
        if (set_value(channel, socket, n.option, n.value) != Outcome::kDone) {
            return Outcome::kFailed;
        }
    }
    // Handshake commands are bounded by it too.
    if (set_value(channel, socket, ZMQ_MAXMSGSIZE, static_cast<std::int64_t>(s.maxReplyBytes)) !=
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
        if (set_option(channel, socket, options[i], keys[i]->c_str(), keys[i]->size() + 1) !=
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
    channel.requester = zmq_socket(channel.context, ZMQ_REQ);
    if (channel.requester == nullptr) {
        return failed(channel, "zmq_socket");
    }
    if (set_requester_options(channel) != Outcome::kDone) {
        return Outcome::kFailed;
    }
    const std::string monitorEndpoint =
        "inproc://corvane-client-monitor-" + std::to_string(++channel.sockets);
    if (zmq_socket_monitor(channel.requester, monitorEndpoint.c_str(), kMonitoredEvents) != 0) {
        return failed(channel, "zmq_socket_monitor");
    }
    channel.monitor = zmq_socket(channel.context, ZMQ_PAIR);
    if (channel.monitor == nullptr) {
        return failed(channel, "zmq_socket");
    }
    if (set_value(channel, channel.monitor, ZMQ_RCVHWM, 0) != Outcome::kDone ||
        set_value(channel, channel.monitor, ZMQ_LINGER, 0) != Outcome::kDone) {
        return Outcome::kFailed;
    }
    if (zmq_connect(channel.monitor, monitorEndpoint.c_str()) != 0) {
        return failed(channel, "zmq_connect");
    }
    if (zmq_connect(channel.requester, channel.settings.server.address.c_str()) != 0) {
        return failed(channel, "zmq_connect");
    }
    std::size_t size = sizeof channel.requesterFd;
    if (zmq_getsockopt(channel.requester, ZMQ_FD, &channel.requesterFd, &size) != 0 ||
        zmq_getsockopt(channel.monitor, ZMQ_FD, &channel.monitorFd, &size) != 0) {
        return failed(channel, "zmq_getsockopt");
    }
    channel.monitorRead = false;
    channel.link.state = LinkState::kConnecting;
    channel.link.request = RequestState::kNone;
    channel.link.droppedAt = {};
    return Outcome::kDone;
}

// A new socket in place of one whose connection was lost under a request:
// a late reply to that request can never reach the new one, and what goes
// on the wire stays plain REQ.
Outcome reopen(Channel& channel)
{
    // The socket stops sending events before its monitor goes: one sent to
    // a monitor already closed is never freed.
    zmq_socket_monitor(channel.requester, nullptr, 0);
    zmq_close(channel.monitor);
    zmq_close(channel.requester);
    channel.monitor = nullptr;
    channel.requester = nullptr;
    say(channel, "a new socket for the next connection");
    return open_socket(channel);
}

// Sends channel.request once a connection's greeting is done.
Outcome send_request(Channel& channel)
{
    const std::string& text = channel.request;
    for (;;) {
        if (exit_signals::pending()) {
            return Outcome::kInterrupted;
        }
        if (channel.link.state == LinkState::kRefused) {
            return Outcome::kRefused;
        }
        short events = 0;
        if (channel.link.state == LinkState::kReady) {
            if (zmq_send(channel.requester, text.data(), text.size(), ZMQ_DONTWAIT) >= 0) {
                break;
            }
            if (errno != EAGAIN && errno != EINTR) {
                return failed(channel, "zmq_send");
            }
            events = ZMQ_POLLOUT;
        }
        if (const Woke woke = wait(channel, events); outcome_of(woke) != Outcome::kDone) {
            return outcome_of(woke);
        }
    }
    channel.link.request = RequestState::kSent;
    if (channel.settings.verbose) {
        channel.link.sentAt = Clock::now();
        say(channel, "sent " + channel.requestWhat + " (" + std::to_string(text.size()) +
                         " bytes)" + (channel.link.resends > 0 ? " again" : ""));
    }
    return Outcome::kDone;
}

Outcome drop_further_parts(Channel& channel)
{
    // The REQ socket takes no new request while parts of this reply are
    // still queued: drop them, and say so.
    if (zmq_msg_more(&channel.reply) == 0) {
        return Outcome::kDone;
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
            zmq_msg_close(&part);
            return failed(channel, "zmq_msg_recv");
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

std::string size_text(std::int64_t bytes)
{
    static constexpr std::pair<int, const char*> kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto& [shift, unit] : kUnits) {
        if (bytes >= (std::int64_t{1} << shift) && bytes % (std::int64_t{1} << shift) == 0) {
            return std::to_string(bytes >> shift) + " " + unit;
        }
    }
    return std::to_string(bytes) + " bytes";
}

// The connection under the request has ended: the socket is replaced, and
// a request that only reads is sent again on the next connection (kDone),
// within the same time limit.
Outcome after_lost_connection(Channel& channel)
{
    Link& link = channel.link;
    const bool broken = link.request == RequestState::kBroken;
    if (reopen(channel) != Outcome::kDone) {
        return Outcome::kFailed;
    }
    if (broken) {
        return Outcome::kTooLarge;
    }
    if (!channel.requestOnlyReads || link.resends >= kMaxResends) {
        say(channel, "the connection was lost after the request was sent");
        return Outcome::kLost;
    }
    ++link.resends;
    say(channel, "the connection was lost after " + channel.requestWhat +
                     " was sent; it only reads, so it is sent again on the next connection");
    return send_request(channel);
}

}  // namespace

Outcome open(Channel& channel, Settings settings)
{
    channel.settings = std::move(settings);
    zmq_msg_init(&channel.reply);
    channel.context = zmq_ctx_new();
    if (channel.context == nullptr) {
        return failed(channel, "zmq_ctx_new");
    }
    say(channel, "connecting to " + channel.settings.server.text +
                     (channel.settings.server.address != channel.settings.server.text
                          ? " at " + channel.settings.server.address
                          : std::string()) +
                     " (" + (channel.settings.serverKey.empty() ? "not encrypted" : "CURVE") + ")");
    return open_socket(channel);
}

void clear(Channel& channel)
{
    std::memset(channel.buffer, 0, sizeof channel.buffer);
}

Outcome send(Channel& channel, std::string_view text, std::string_view what, bool onlyReads)
{
    // Nothing goes out once a signal has asked the client to end.
    if (exit_signals::pending()) {
        return Outcome::kInterrupted;
    }
    start_limits(channel, channel.settings.timeoutMs);
    channel.request.assign(text.data(), text.size());
    channel.requestWhat.assign(what.data(), what.size());
    channel.requestOnlyReads = onlyReads;
    channel.link.resends = 0;
    return send_request(channel);
}

Outcome receive(Channel& channel, std::string_view& reply)
{
    Link& link = channel.link;
    for (;;) {
        // A reply that came before its connection ended is still there.
        if (zmq_msg_recv(&channel.reply, channel.requester, ZMQ_DONTWAIT) >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return failed(channel, "zmq_msg_recv");
        }
        if (link.state == LinkState::kRefused) {
            return Outcome::kRefused;
        }
        if (link.request == RequestState::kLost || link.request == RequestState::kBroken) {
            if (const Outcome outcome = after_lost_connection(channel); outcome != Outcome::kDone) {
                return outcome;
            }
            continue;
        }
        if (const Woke woke = wait(channel, ZMQ_POLLIN); outcome_of(woke) != Outcome::kDone) {
            return outcome_of(woke);
        }
    }
    link.request = RequestState::kNone;
    if (channel.settings.verbose) {
        say(channel, "reply (" + std::to_string(zmq_msg_size(&channel.reply)) + " bytes) " +
                         std::to_string(ms_since(link.sentAt)) + " ms after its request");
    }
    if (const Outcome outcome = drop_further_parts(channel); outcome != Outcome::kDone) {
        return outcome;
    }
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
    if (exit_signals::pending()) {
        return Outcome::kInterrupted;
    }
    start_limits(channel, channel.settings.timeoutMs);
    for (;;) {
        if (channel.link.state == LinkState::kRefused) {
            return Outcome::kRefused;
        }
        if (channel.link.state == LinkState::kReady) {
            return Outcome::kDone;
        }
        // The wait itself watches for the greeting's end where it matters.
        if (const Woke woke = wait(channel, 0); outcome_of(woke) != Outcome::kDone) {
            return outcome_of(woke);
        }
    }
}

Outcome wait_for_input(Channel& channel, int fd)
{
    for (;;) {
        const Woke woke = wait(channel, 0, fd, /*limited=*/false);
        if (woke == Woke::kInput) {
            return Outcome::kDone;
        }
        if (outcome_of(woke) != Outcome::kDone) {
            return outcome_of(woke);
        }
    }
}

std::string outcome_text(const Channel& channel, Outcome outcome, bool checking)
{
    const Link& link = channel.link;
    const std::string& name = channel.settings.server.text;
    // A request that only reads, sent again after its connection was lost,
    // did leave once.
    const std::string notSent = checking           ? "; nothing was sent"
                                : link.resends > 0 ? "; the request, sent on a connection since "
                                                     "lost, was not sent again"
                                                   : "; the request was not sent";
    const bool sent = link.request != RequestState::kNone;
    switch (outcome) {
    case Outcome::kRefused:
        return link.failure +
               (sent ? "; the request sent before may or may not have been carried out" : notSent);
    case Outcome::kLost:
        return "the connection to " + name +
               " was lost after the request was sent; it may or may not have been carried out" +
               (link.resends > 0 ? " (lost " + std::to_string(link.resends + 1) + " times)"
                                 : std::string());
    case Outcome::kTooLarge:
        return "the reply from " + name + " was refused: it is over the limit of " +
               size_text(channel.settings.maxReplyBytes) +
               " (--max-reply-size raises it), or no valid ZeroMQ message; nothing of it was "
               "printed";
    case Outcome::kFailed: return channel.failure;
    case Outcome::kDone:
    case Outcome::kInterrupted: return {};
    case Outcome::kTimedOut: break;
    }
    const std::string within = seconds_text(channel.settings.timeoutMs) + " s";
    if (sent) {
        return "no reply from " + name + " within " + within +
               "; the request may or may not have been carried out";
    }
    if (link.state == LinkState::kGreeting || link.state == LinkState::kGreeted ||
        link.state == LinkState::kFailedHere) {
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
