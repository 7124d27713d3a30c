#include "client/channel_machine.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "client/channel_texts.h"

namespace channel_machine {
namespace {

namespace said = channel_texts::said;

constexpr Time kUnset{};

std::chrono::milliseconds ms(std::int64_t count)
{
    return std::chrono::milliseconds(count);
}

long long ms_between(Time from, Time to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void say(const State& s, Lines& lines, std::string line)
{
    if (s.config.verbose) {
        lines.said.push_back(std::move(line));
    }
}

Action wait_until(Time until)
{
    Action action;
    action.what = Do::kWait;
    action.until = until;
    return action;
}

Action end(State& s, Outcome outcome)
{
    s.task = Task::kNone;
    s.receiveDue = false;
    s.receiveWaits = false;
    s.resendDue = false;
    Action action;
    action.what = Do::kEnd;
    action.outcome = outcome;
    return action;
}

// Enters a phase of the link. The greeting's timers (its handshake timer
// and the look at it) belong to it alone: they begin with it and end when
// it is left, whichever way.
void enter(State& s, LinkState link, Time now)
{
    s.link = link;
    s.connectedAt = link == LinkState::kGreeting ? now : kUnset;
    s.lookAt = kUnset;
}

void refuse(State& s, std::string failure)
{
    s.failure = std::move(failure);
    enter(s, LinkState::kRefused, Time{});
}

bool limit_applies(const State& s)
{
    return s.limited && s.task != Task::kInput;
}

// A look lasts a few of the link's round trips, as the first connect showed
// them, and never past the time limit.
Time look_end(const State& s, Time now)
{
    const std::int64_t trips = s.roundTripMs > 0 ? s.roundTripMs * kLookRoundTrips : 0;
    const Time end = now + ms(std::max(s.look.leastMs, trips));
    return limit_applies(s) && s.deadline < end ? s.deadline : end;
}

void want_look(State& s, LookFor why, std::string seen = {})
{
    s.look.phase = LookPhase::kDue;
    s.look.why = why;
    s.look.seen = std::move(seen);
}

// A handshake failed on this connection: the peer's greeting is looked at
// for why, and the failure named or counted when the look ends.
void handshake_failure(State& s, const char* seen)
{
    enter(s, LinkState::kFailedHere, Time{});
    want_look(s, LookFor::kFailure, seen);
}

// The connection's handshake timer runs while it is greeting.
bool awaits_handshake(const State& s)
{
    return s.connectedAt != kUnset && s.link == LinkState::kGreeting;
}

void start_limits(State& s, Time now)
{
    const Config& c = s.config;
    s.limited = c.timeoutMs >= 0;
    // A limit that comes as soon as the note would needs no note.
    s.noteDue = (c.noteWaiting || c.noteSilence) && !(s.limited && c.timeoutMs <= kWaitingNoteMs);
    s.lostUnderRequest = false;
    Time start = now;
    if (!s.firstLimitTaken && c.firstLimitFrom != kUnset) {
        start = c.firstLimitFrom;
    }
    s.firstLimitTaken = true;
    s.deadline = start + ms(c.timeoutMs);
    s.noteAt = start + ms(kWaitingNoteMs);
}

void on_start(State& s, const Event& e, Time now)
{
    s.task = e.task;
    s.sendBlocked = false;
    switch (e.task) {
    case Task::kSend:
        start_limits(s, now);
        s.request.onlyReads = e.onlyReads;
        s.request.resends = 0;
        s.request.handedOver = 0;
        if (s.config.verbose) {
            s.request.what.assign(e.what.data(), e.what.size());
        }
        break;
    case Task::kReady: start_limits(s, now); break;
    case Task::kReceive:
        // A reply that came before its connection ended is still there.
        s.receiveDue = s.request.stage != RequestState::kNone;
        s.receiveWaits = s.request.stage == RequestState::kSent;
        break;
    case Task::kInput:
        // The user's time at the menu is no part of the next request's limit.
        s.firstLimitTaken = true;
        break;
    case Task::kNone: break;
    }
}

// The one way into a ready connection, by a handshake or an older
// server's greeting. A request that may have stayed in the socket when its
// last connection ended goes on this one, if it did: its reply is awaited
// as any other's, as a plain REQ socket awaits it.
void enter_ready(State& s, Time now)
{
    enter(s, LinkState::kReady, now);
    s.look.closedTried = false;
    s.look.confirm = false;
    s.unexplained = 0;  // failures count in a row
    s.repliedHere = false;
    if (s.request.stage == RequestState::kMayBeQueued) {
        s.request.stage = RequestState::kSent;
        s.receiveDue = s.task == Task::kReceive;
        s.receiveWaits = s.receiveDue;
    }
}

// A peer that took the connection and ended it before a byte, as a relay
// does whose server is down or restarting: no server yet, as a refused
// connection says, and tried again as one is. It is no failed handshake.
void no_server_yet(State& s)
{
    enter(s, LinkState::kConnecting, Time{});
    s.droppedAt = kUnset;
}

// The last look, a moment ago, found a peer that closes before a byte: a
// close before the greeting now is that again, and needs no look of its own.
bool closes_at_once_again(const State& s, Time now)
{
    return s.look.lastClosedAtOnce && s.look.last != kUnset &&
           ms_between(s.look.last, now) < kLookAgainMs;
}

void on_connect_retried(State& s, std::uint64_t retryMs, Time now, Lines& lines)
{
    s.droppedAt = kUnset;
    s.connectFrom = now + ms(static_cast<std::int64_t>(retryMs));
    if (s.request.stage == RequestState::kDisconnected) {
        s.request.stage = RequestState::kLost;
    }
    const bool hadConnection = s.link == LinkState::kDropped || s.link == LinkState::kFailedHere;
    enter(s, LinkState::kConnecting, now);
    if (hadConnection) {
        say(s, lines, said::reconnecting(retryMs));
        return;
    }
    // libzmq does not say why the attempt failed: a look of the client's own
    // does, once in a while.
    if (s.lastReason.empty() || s.look.last == kUnset ||
        ms_between(s.look.last, now) >= kLookAgainMs) {
        s.retryMs = retryMs;
        want_look(s, LookFor::kConnectReason);
        return;
    }
    say(s, lines, said::no_connection(s.lastReason, retryMs));
}

void on_disconnected(State& s, Time now, Lines& lines)
{
    s.droppedAt = now;
    if (s.repliedHere && s.lastReplyAt != kUnset &&
        ms_between(s.lastReplyAt, now) <= kClosesAfterReplyMs &&
        (s.request.stage == RequestState::kNone ||
         ms_between(s.request.sentAt, now) <= kHandOverRaceMs)) {
        s.closesAfterReply = true;
    }
    if (s.request.stage == RequestState::kSent) {
        // One that only reads is sent again instead, which costs nothing.
        s.request.stage =
            !s.request.onlyReads && ms_between(s.request.sentAt, now) <= kHandOverRaceMs
                ? RequestState::kMayBeQueued
                : RequestState::kDisconnected;
        // A reply that came before the connection ended is still to be read.
        s.receiveDue = s.task == Task::kReceive;
    }
    if (s.link == LinkState::kGreeting && closes_at_once_again(s, now)) {
        no_server_yet(s);
    } else if (s.link == LinkState::kGreeting) {
        // Closed before the connection was known good: a peer of another
        // socket type or protocol, or one that closes at once.
        handshake_failure(s, said::kPeerClosed);
    } else if (s.link != LinkState::kFailedHere) {
        say(s, lines, said::disconnected());
        enter(s, LinkState::kDropped, now);
    }
}

void on_writable(State& s)
{
    s.sendBlocked = false;
}

void on_protocol_failure(State& s, std::uint64_t code, Lines& lines)
{
    if ((s.link == LinkState::kReady || s.link == LinkState::kClosing) &&
        code == kCryptographicError) {
        // This connection's handshake was good: its data is what failed.
        refuse(s, channel_texts::broken_after_handshake(s.config));
        say(s, lines, s.failure);
    } else if (s.link != LinkState::kFailedHere) {
        handshake_failure(s, said::kProtocolError);
    }
}

// The monitor's news.
void on_monitor(State& s, const Event& e, Time now, Lines& lines)
{
    if (s.link == LinkState::kRefused) {
        return;  // named already: what follows is libzmq trying again
    }
    switch (e.kind) {
    case EventKind::kConnected:
        if (s.connectFrom != kUnset) {
            s.roundTripMs = std::max<long long>(0, ms_between(s.connectFrom, now));
            s.connectFrom = kUnset;
        }
        say(s, lines, said::connected());
        enter(s, LinkState::kGreeting, now);
        if (s.olderServer && s.look.confirm) {
            // The connection made right after a look, with the socket's
            // connection closed, found a ZMTP 2.0 server: it is that one's
            // once its own greeting has come, as its kernel tells.
            s.lookAt = now + ms(kOwnCheckMs);
            break;
        }
        // Without a handshake event by then, a look decides: a ZMTP 2.0
        // server raises none, and libzmq also takes a peer whose first byte
        // is no ZMTP signature for a ZMTP 1.0 one, and would send to it.
        // Every new connection to an older server is looked at again, at
        // once: what listens there may have changed.
        s.lookAt = s.olderServer
                       ? now
                       : now + ms(kVerdictMs +
                                  kHandshakeRoundTrips * std::max<std::int64_t>(0, s.roundTripMs));
        break;
    case EventKind::kConnectRetried: on_connect_retried(s, e.value, now, lines); break;
    case EventKind::kDisconnected: on_disconnected(s, now, lines); break;
    case EventKind::kHandshakeSucceeded:
        enter_ready(s, now);
        s.olderServer = false;  // a newer server has taken the address
        say(s, lines, said::handshake_done(s.config.keyGiven));
        break;
    case EventKind::kHandshakeFailedNoDetail:
        // libzmq raises it at every close of a ZMTP 2.0 connection, which has
        // no handshake: the disconnect that follows says what it was.
        if (s.link == LinkState::kReady || s.link == LinkState::kClosing) {
            break;
        }
        if (s.link == LinkState::kGreeting && closes_at_once_again(s, now)) {
            no_server_yet(s);
        } else if (s.link != LinkState::kFailedHere) {
            handshake_failure(s, said::kPeerClosed);
        }
        break;
    case EventKind::kHandshakeFailedProtocol: on_protocol_failure(s, e.value, lines); break;
    case EventKind::kHandshakeFailedAuth:
        refuse(s, channel_texts::handshake_failed(s.config,
                                                  channel_texts::zap_refusal(s.config, e.value)));
        say(s, lines, s.failure);
        break;
    default: break;
    }
}

// What a look tells of the link itself: a peer that answered shows its
// round trip (through any relay), and one that took the connection and
// said nothing may only need longer.
void learn_link(State& s, const peer_look::Finding& finding)
{
    if (finding.answeredMs >= 0) {
        s.roundTripMs = std::max<std::int64_t>(s.roundTripMs, finding.answeredMs);
    }
    s.look.lastClosedAtOnce = finding.connectErrno == 0 && finding.closedAtOnce;
    if (finding.connectErrno == 0 && finding.speaks == peer_look::Speaks::kUnknown &&
        !finding.closedAtOnce) {
        s.look.leastMs = std::min(kLookMaxMs, s.look.leastMs * 2);
    }
}

void become_ready_older(State& s, Time now, Lines& lines)
{
    s.olderServer = true;
    enter_ready(s, now);
    say(s, lines, said::older_server_greeted());
}

// Whether the socket's own connection has had a greeting, as its kernel
// counts the bytes; true where it cannot tell (ipc).
bool own_greeted(const peer_look::Finding& finding)
{
    return finding.ownBytes < 0 || finding.ownBytes >= kZmtp2GreetingBytes;
}

// A look at why a handshake failed.
void on_failure_look(State& s, const peer_look::Finding& finding, Lines& lines)
{
    if (s.link != LinkState::kFailedHere) {
        return;  // refused meanwhile
    }
    if (finding.connectErrno == 0 && finding.closedAtOnce) {
        s.lastReason = channel_texts::connect_reason(finding);
        say(s, lines, said::no_server_yet(s.lastReason));
        no_server_yet(s);
        return;
    }
    std::string why = channel_texts::explain_failure(finding, s.config.keyGiven);
    if (why.empty() && ++s.unexplained >= kUnexplainedFailures) {
        why = channel_texts::closes_every_connection();
    }
    say(s, lines, said::handshake_failed(s.look.seen, why));
    if (!why.empty()) {
        refuse(s, channel_texts::handshake_failed(s.config, why));
    }
}

// This connection has heard from the peer and the look has not: a server
// that takes one connection at a time, once the look has waited as long as
// this connection took to hear, twice over; until then, a longer look.
// true: the next look is planned.
bool heard_here_not_there(State& s, const peer_look::Finding& finding, Time now,
                          std::int64_t lookedMs, Lines& lines)
{
    const bool silent = finding.connectErrno == 0 &&
                        finding.speaks == peer_look::Speaks::kUnknown && !finding.closedAtOnce;
    if (!silent || s.look.closedTried || s.connectedAt == kUnset || finding.ownBytes <= 0 ||
        s.request.stage != RequestState::kNone) {
        return false;
    }
    const std::int64_t heardAfter =
        std::max<std::int64_t>(0, ms_between(s.connectedAt, now) - finding.ownLastHeardMs);
    const std::int64_t enough = 2 * heardAfter + 100;
    if (lookedMs >= enough) {
        s.look.closedTried = true;
        s.look.closesFirst = true;
        want_look(s, LookFor::kOlderServer);
        say(s, lines, said::heard_here_not_there());
        return true;
    }
    // Once: a look planned long enough that ended short of it all the same
    // (at the time limit, or at the longest look) leaves the connection to
    // the usual schedule.
    const std::int64_t longer = std::min(kLookMaxMs, enough + 150);
    const std::int64_t previous = s.look.leastMs;
    s.look.leastMs = std::max(s.look.leastMs, longer);
    if (s.look.plannedMs >= longer || ms_between(now, look_end(s, now)) <= s.look.plannedMs) {
        s.look.leastMs = previous;
        return false;
    }
    want_look(s, LookFor::kOlderServer);
    return true;
}

void on_older_server_look(State& s, const peer_look::Finding& finding, bool closed, Time now,
                          std::int64_t lookedMs, Lines& lines);

void on_looked(State& s, const peer_look::Finding& finding, bool closed, Time now, Lines& lines)
{
    if (s.look.why == LookFor::kOwnConnection) {
        if (s.link != LinkState::kGreeting) {
            return;  // a handshake event or a close came first
        }
        if (own_greeted(finding)) {
            become_ready_older(s, now, lines);
        } else {
            s.lookAt = now + ms(kOwnCheckMs);
        }
        return;
    }
    const std::int64_t lookedMs = s.look.started != kUnset ? ms_between(s.look.started, now) : 0;
    s.look.last = now;
    learn_link(s, finding);
    switch (s.look.why) {
    case LookFor::kConnectReason:
        s.lastReason = channel_texts::connect_reason(finding);
        say(s, lines, said::no_connection(s.lastReason, s.retryMs));
        return;
    case LookFor::kFailure: on_failure_look(s, finding, lines); return;
    case LookFor::kOlderServer:
    case LookFor::kOwnConnection: break;
    }
    on_older_server_look(s, finding, closed, now, lookedMs, lines);
}

// A look at whether a connection with no handshake event is an older server's.
void on_older_server_look(State& s, const peer_look::Finding& finding, bool closed, Time now,
                          std::int64_t lookedMs, Lines& lines)
{
    if (!closed && s.link != LinkState::kGreeting) {
        return;  // a handshake event or a close came first
    }
    const bool zmtp2 = finding.speaks == peer_look::Speaks::kZmtp2 && finding.connectErrno == 0;
    std::string why = channel_texts::not_an_older_server(finding);
    if (why.empty() && zmtp2 && s.config.keyGiven) {
        why = channel_texts::explain_failure(finding, true);  // it cannot prove the key
    }
    if (!why.empty()) {
        refuse(s, channel_texts::handshake_failed(s.config, why));
        say(s, lines, s.failure);
        return;
    }
    if (zmtp2) {
        s.olderServer = true;
        s.unexplained = 0;
        if (closed) {
            s.look.confirm = true;  // ready once the new socket's connection has its greeting
            return;
        }
        if (!own_greeted(finding)) {
            // The look reached an older server, but this connection has had
            // no greeting: behind a relay it may have reached another one,
            // stalled. It stays greeting, its timer running, until it has.
            s.look.confirm = true;
            s.lookAt = now + ms(kOwnCheckMs);
            return;
        }
        become_ready_older(s, now, lines);
        return;
    }
    if (closed) {
        return;  // the new socket's connection is looked at in its turn
    }
    if (heard_here_not_there(s, finding, now, lookedMs, lines)) {
        return;
    }
    const Time closeAt = s.connectedAt + ms(kCloseLookAfterMs);
    // Never with a request in the socket, which a new socket would lose.
    if (finding.speaks != peer_look::Speaks::kZmtp3 && !s.look.closedTried &&
        s.connectedAt != kUnset && now >= closeAt && s.request.stage == RequestState::kNone) {
        // Still no answer: a server that takes one connection at a time
        // answers no look while this socket's connection is up. The
        // connection is closed for one look, and made again after it.
        s.look.closedTried = true;
        s.look.closesFirst = true;
        want_look(s, LookFor::kOlderServer);
        say(s, lines, said::looks_unanswered());
        return;
    }
    // A newer server whose handshake event is on its way, or a peer that
    // answers no look: looked at again if nothing comes. Nothing is sent
    // to a peer that has not shown that it is a server.
    s.lookAt = now + ms(kLookAgainMs);
    if (!s.look.closedTried && s.connectedAt != kUnset && closeAt > now) {
        s.lookAt = std::min(s.lookAt, closeAt);
    }
}

void on_reopened(State& s, Time now)
{
    enter(s, LinkState::kConnecting, now);
    s.request.stage = RequestState::kNone;
    s.droppedAt = kUnset;
    s.connectFrom = now;
    s.sendBlocked = false;
}

void on_sent(State& s, std::uint64_t bytes, Time now, Lines& lines)
{
    s.request.stage = RequestState::kSent;
    s.resendDue = false;
    if (s.task == Task::kReceive) {  // a resend, within a receive
        s.receiveDue = true;
        s.receiveWaits = true;
    }
    ++s.request.handedOver;
    s.request.sentAt = now;
    if (s.config.verbose) {  // not built for nothing on every exchange
        say(s, lines, said::sent(s.request.what, bytes, s.request.resends > 0));
    }
}

// Time-driven changes: the verdict on a dropped connection, the look at a
// connection with no handshake event, the handshake timer. Returns an
// action when one is due.
bool settle(State& s, Time now, Lines& lines, Action& action)
{
    if (s.link == LinkState::kGreeting && s.lookAt != kUnset && now >= s.lookAt) {
        s.lookAt = kUnset;
        want_look(s, s.look.confirm ? LookFor::kOwnConnection : LookFor::kOlderServer);
        return false;
    }
    if (awaits_handshake(s) && now >= s.connectedAt + ms(kHandshakeMs)) {
        s.connectedAt = kUnset;
        say(s, lines, said::no_handshake_within(kHandshakeMs));
        if (++s.unexplained >= kUnexplainedFailures) {
            refuse(s, channel_texts::handshake_failed(s.config,
                                                      channel_texts::completes_no_handshake()));
            return false;
        }
        if (s.request.stage != RequestState::kNone) {
            // A request still in the socket goes with it: what becomes of
            // it is decided as for any loss.
            s.request.stage = RequestState::kLost;
            return false;
        }
        s.afterReopen = AfterReopen::kNothing;
        action.what = Do::kReopen;
        return true;
    }
    if (s.droppedAt == kUnset || now < s.droppedAt + ms(kVerdictMs)) {
        return false;
    }
    // A connection that ended and after which libzmq does not say within
    // kVerdictMs that it tries again ended by a protocol error: libzmq never
    // connects that socket again.
    s.droppedAt = kUnset;
    if (s.request.stage == RequestState::kDisconnected ||
        s.request.stage == RequestState::kMayBeQueued) {
        s.request.stage = RequestState::kBroken;
        return false;
    }
    if (s.link == LinkState::kFailedHere) {
        refuse(s, channel_texts::handshake_failed(s.config, channel_texts::broke_off_handshake()));
        return false;
    }
    if (s.link == LinkState::kDropped || s.link == LinkState::kClosing) {
        s.afterReopen = AfterReopen::kNothing;
        action.what = Do::kReopen;
        return true;
    }
    return false;
}

// The earliest time at which the state changes by itself.
Time next_change(const State& s)
{
    Time until = Time::max();
    const auto sooner = [&](Time then) { until = std::min(until, then); };
    if (limit_applies(s)) {
        sooner(s.deadline);
    }
    if (s.noteDue && s.task != Task::kInput) {
        sooner(s.noteAt);
    }
    if (s.droppedAt != kUnset) {
        sooner(s.droppedAt + ms(kVerdictMs));
    }
    if (s.link == LinkState::kGreeting && s.lookAt != kUnset) {
        sooner(s.lookAt);
    }
    if (awaits_handshake(s)) {
        sooner(s.connectedAt + ms(kHandshakeMs));
    }
    return until;
}

// A wait for what may change the state.
Action wait_for_change(const State& s, bool readable, bool writable)
{
    Action action = wait_until(next_change(s));
    action.readable = readable;
    action.writable = writable;
    action.input = s.task == Task::kInput;
    return action;
}

// A receive: the first of a reply's waits within the messaging library,
// which takes in a message already there as well as one that comes within
// kQuietReceiveMs, as a plain REQ client's receive would; the others
// without waiting, once the socket's descriptor has woken.
Action receive_action(State& s, Time now)
{
    Action action;
    action.what = Do::kReceive;
    action.until = s.receiveWaits ? std::min(now + ms(kQuietReceiveMs), next_change(s)) : Time{};
    s.receiveWaits = false;
    return action;
}

// The connection under the request has ended: the socket is replaced, and
// what then becomes of the request decided.
Action after_lost_connection(State& s, Lines& lines)
{
    if (s.request.stage == RequestState::kBroken) {
        s.afterReopen = AfterReopen::kTooLarge;
    } else if (!s.request.onlyReads || s.request.resends >= kMaxResends) {
        s.afterReopen = AfterReopen::kLost;
        say(s, lines, said::lost_after_sending());
    } else {
        s.afterReopen = AfterReopen::kResend;
        say(s, lines, said::lost_and_sent_again(s.request.what));
    }
    Action action;
    action.what = Do::kReopen;
    return action;
}

// What follows a new socket: an end (true, in ended), or nothing more to do
// here than to go on with the task.
bool after_reopen(State& s, Time now, Action& ended)
{
    const AfterReopen after = std::exchange(s.afterReopen, AfterReopen::kNothing);
    switch (after) {
    case AfterReopen::kTooLarge: ended = end(s, Outcome::kTooLarge); return true;
    case AfterReopen::kLost: ended = end(s, Outcome::kLost); return true;
    case AfterReopen::kResend:
        ++s.request.resends;
        s.resendDue = true;
        // The note counts anew: the server has gone away under the request.
        if (s.config.noteWaiting || s.config.noteSilence) {
            s.noteDue = true;
            s.noteAt = now + ms(kWaitingNoteMs);
            s.lostUnderRequest = true;
        }
        break;
    case AfterReopen::kNothing: break;
    }
    return false;
}

// A send: on a connection that has answered already, to a server seen to
// close after each reply, once the driver has waited a moment for the close.
Action send_action(const State& s, Time now)
{
    Action action;
    action.what = Do::kSend;
    action.until = Time{};
    if (s.closesAfterReply && s.repliedHere) {
        action.until = now + ms(kCloseWaitMs);
        if (limit_applies(s) && s.deadline < action.until) {
            action.until = s.deadline;
        }
    }
    return action;
}

Action send_or_wait(State& s, Time now)
{
    if (s.link == LinkState::kReady && !s.sendBlocked) {
        return send_action(s, now);
    }
    return wait_for_change(s, false, s.link == LinkState::kReady);
}

// What the task under way does next, once nothing else is due.
Action task_action(State& s, Time now, Lines& lines)
{
    switch (s.task) {
    case Task::kSend:
        if (s.link == LinkState::kRefused) {
            return end(s, Outcome::kRefused);
        }
        return send_or_wait(s, now);
    case Task::kReceive:
        if (s.receiveDue) {
            return receive_action(s, now);
        }
        if (s.link == LinkState::kRefused) {
            return end(s, Outcome::kRefused);
        }
        if (s.resendDue) {
            return send_or_wait(s, now);
        }
        if (s.request.stage == RequestState::kLost || s.request.stage == RequestState::kBroken) {
            return after_lost_connection(s, lines);
        }
        return wait_for_change(s, true, false);
    case Task::kReady:
        if (s.link == LinkState::kRefused) {
            return end(s, Outcome::kRefused);
        }
        if (s.link == LinkState::kReady) {
            return end(s, Outcome::kDone);
        }
        return wait_for_change(s, false, false);
    case Task::kInput: return wait_for_change(s, false, false);
    case Task::kNone: break;
    }
    return end(s, Outcome::kDone);
}

// What the task under way does next.
Action next(State& s, Time now, Lines& lines)
{
    // The note first: a look may take a while.
    if (s.noteDue && s.task != Task::kInput && now >= s.noteAt &&
        (!limit_applies(s) || now < s.deadline)) {
        std::string note = channel_texts::slow_note(s);
        if (!note.empty()) {
            lines.notes.push_back(std::move(note));
        }
        // Nothing told is kept for a loss under the request, which counts anew.
        s.noteDue = false;
    }
    if (s.look.phase == LookPhase::kDue) {
        Action action;
        action.what = Do::kLook;
        action.look = s.look.why;
        // Asking the socket's own connection takes no time.
        action.until = s.look.why == LookFor::kOwnConnection ? now : look_end(s, now);
        s.look.phase = LookPhase::kUnderWay;
        s.look.started = now;
        s.look.plannedMs = ms_between(now, action.until);
        action.closeFirst = s.look.closesFirst;
        return action;
    }
    Action due;
    if (settle(s, now, lines, due)) {
        return due;
    }
    if (s.look.phase == LookPhase::kDue) {
        return next(s, now, lines);
    }
    if (s.task == Task::kNone) {
        return end(s, Outcome::kDone);
    }
    if (limit_applies(s) && now >= s.deadline && !s.receiveDue) {
        return end(s, Outcome::kTimedOut);
    }
    return task_action(s, now, lines);
}

}  // namespace

State initial(Config config, Time now)
{
    State s;
    s.config = std::move(config);
    s.connectFrom = now;
    return s;
}

namespace {

// A ready connection with nothing armed and nothing to say: where every
// exchange of a busy console spends its time.
bool steady(const State& s)
{
    return s.link == LinkState::kReady && s.look.phase == LookPhase::kNone && !s.sendBlocked &&
           !s.resendDue && s.droppedAt == kUnset && s.connectedAt == kUnset && s.lookAt == kUnset &&
           s.afterReopen == AfterReopen::kNothing && !s.config.verbose;
}

bool note_due(const State& s, Time now)
{
    return s.noteDue && now >= s.noteAt;
}

// The three steps of a steady exchange, taken without the general path's
// look at every timer and state: the same actions it would come to (the
// exploration test compares the two at every step). false: the general
// path is to be taken.
bool steady_step(State& s, const Event& e, Time now, Action& action)
{
    if (!steady(s)) {
        return false;
    }
    if (e.kind == EventKind::kStart && e.task == Task::kSend && s.firstLimitTaken &&
        s.config.timeoutMs != 0) {
        on_start(s, e, now);
        action = send_action(s, now);
        return true;
    }
    if (s.request.stage != RequestState::kSent || note_due(s, now) ||
        (s.limited && now >= s.deadline)) {
        return false;
    }
    if ((e.kind == EventKind::kStart && e.task == Task::kReceive) ||
        (e.kind == EventKind::kWoke && e.value != 0 && s.task == Task::kReceive)) {
        if (e.kind == EventKind::kStart) {
            on_start(s, e, now);
        } else {
            s.receiveDue = true;
        }
        action = receive_action(s, now);
        return true;
    }
    return false;
}

}  // namespace

namespace {

// What holds after every step, whatever came before; checked in builds
// with assertions (the sanitizer build among them), where the tests
// explore the machine.
void check_invariants(const State& s, const Action& a, Time now)
{
    // A request goes only to a connection known to be a server's, and only
    // when none is outstanding; one that changes something goes once.
    assert(a.what != Do::kSend ||
           (s.link == LinkState::kReady && s.request.stage == RequestState::kNone));
    assert(s.request.onlyReads || s.request.handedOver <= 1);
    assert(s.request.handedOver <= 1 + kMaxResends);
    // A wait ends later than now, and none follows a refusal but input's.
    assert(a.what != Do::kWait || a.until > now);
    assert(a.what != Do::kWait || s.link != LinkState::kRefused || s.task == Task::kInput);
    // The greeting's timers are the greeting's alone.
    assert(s.link == LinkState::kGreeting || (s.connectedAt == Time{} && s.lookAt == Time{}));
    // A look is made only when one was due, and is then under way.
    assert(a.what != Do::kLook || s.look.phase == LookPhase::kUnderWay);
    assert(a.what == Do::kLook || s.look.phase != LookPhase::kUnderWay);
    (void)s;
    (void)a;
    (void)now;
}

Action general_step(State& s, const Event& e, Time now, Lines& lines);

}  // namespace

Action step(State& s, const Event& e, Time now, Lines& lines)
{
    Action action;
    if (!steady_step(s, e, now, action)) {
        action = general_step(s, e, now, lines);
    }
    check_invariants(s, action, now);
    return action;
}

Action step_general(State& s, const Event& e, Time now, Lines& lines)
{
    const Action action = general_step(s, e, now, lines);
    check_invariants(s, action, now);
    return action;
}

namespace {

Action general_step(State& s, const Event& e, Time now, Lines& lines)
{
    switch (e.kind) {
    case EventKind::kStart: on_start(s, e, now); break;
    case EventKind::kSignal: return end(s, Outcome::kInterrupted);
    case EventKind::kInput:
        if (s.task == Task::kInput) {
            return end(s, Outcome::kDone);
        }
        break;
    case EventKind::kConnected:
    case EventKind::kConnectRetried:
    case EventKind::kDisconnected:
    case EventKind::kHandshakeSucceeded:
    case EventKind::kHandshakeFailedNoDetail:
    case EventKind::kHandshakeFailedProtocol:
    case EventKind::kHandshakeFailedAuth: on_monitor(s, e, now, lines); break;
    case EventKind::kWritable: on_writable(s); break;
    case EventKind::kSent:
        on_sent(s, e.value, now, lines);
        if (s.task == Task::kSend) {
            return end(s, Outcome::kDone);
        }
        // A resend, within a receive: its reply is awaited now.
        break;
    case EventKind::kSendBlocked: s.sendBlocked = true; break;
    case EventKind::kPeerClosed:
        // Only between requests: under one, the close that libzmq tells of
        // decides what became of it.
        if (s.link == LinkState::kReady && s.request.stage == RequestState::kNone) {
            s.closesAfterReply = s.closesAfterReply || s.repliedHere;
            // Nothing is handed over until libzmq has connected again; should
            // it never say the connection ended, the socket is replaced.
            enter(s, LinkState::kClosing, now);
            s.droppedAt = now;
            say(s, lines, said::server_closed());
        }
        break;
    case EventKind::kReply:
        if (s.config.verbose) {
            say(s, lines, said::reply(e.value, ms_between(s.request.sentAt, now)));
        }
        s.request.stage = RequestState::kNone;
        s.repliedHere = true;
        s.lastReplyAt = now;
        return end(s, Outcome::kDone);
    case EventKind::kNoReply: s.receiveDue = false; break;
    case EventKind::kLooked: {
        const bool closed = s.look.closesFirst;
        s.look.phase = LookPhase::kNone;
        s.look.closesFirst = false;
        if (closed) {
            on_reopened(s, now);  // the driver made a new socket after the look
        }
        if (e.finding != nullptr) {
            on_looked(s, *e.finding, closed, now, lines);
        }
    } break;
    case EventKind::kReopened:
        on_reopened(s, now);
        if (Action ended; after_reopen(s, now, ended)) {
            return ended;
        }
        break;
    case EventKind::kWoke:
        // A receive is tried only on the socket that the request went to.
        if (s.task == Task::kReceive && e.value != 0 && s.request.stage != RequestState::kNone) {
            s.receiveDue = true;
        }
        break;
    }
    return next(s, now, lines);
}

}  // namespace

}  // namespace channel_machine
