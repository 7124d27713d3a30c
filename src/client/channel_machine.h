// How the client's connection to the server and its request under way
// stand, and what the client does next: one transition function that takes
// the state, one event and the time, and returns what to do. It does no I/O
// and reads no clock of its own, so every sequence of events can be played
// against it in a test; the channel's driver waits, reads the socket and its
// monitor, turns what it read into events and carries out the actions. No
// other code writes this state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/peer_look.h"

namespace channel_machine {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The ZMTP protocol error of a message that failed its cryptographic check,
// as libzmq numbers it (the driver checks that it does).
inline constexpr std::uint64_t kCryptographicError = 0x11000001;
inline constexpr std::int64_t kWaitingNoteMs = 2000;  // silence before stderr is told why
inline constexpr int kMaxResends = 3;  // of a request that only reads, on lost connections
// After a connection under a request ends, libzmq says within microseconds
// that it connects again; when it does not, the connection ended by a
// protocol error (a message over the size limit), after which it never does.
inline constexpr std::int64_t kVerdictMs = 250;
// A connection whose greeting is not done this long after it was made is
// given up and made again, as libzmq's own handshake timer would do; the
// client keeps that timer itself, since libzmq never stops it for a ZMTP 2.0
// connection, which has no handshake to end it.
inline constexpr std::int64_t kHandshakeMs = 30000;
// A handshake takes a few round trips: its events are awaited that long
// (and kVerdictMs) before a look asks whether the peer has none to give.
inline constexpr int kHandshakeRoundTrips = 4;
inline constexpr std::int64_t kLookAgainMs = 1000;
// A connection that greets this late, with looks at the peer that have no
// answer, is closed for one more look: a server that takes one connection
// at a time answers none while it is up. A server slow to greet keeps its
// connection this long.
inline constexpr std::int64_t kCloseLookAfterMs = 2000;  // between looks for why connecting fails
inline constexpr int kUnexplainedFailures = 3;  // failures left open before one is named anyway
// A look at the peer without a time limit lasts at least this long, and
// longer on a link whose connect took long: a few of its round trips.
inline constexpr std::int64_t kLookMinMs = 500;
inline constexpr int kLookRoundTrips = 8;
// A look that the peer took and left unanswered may have been too short
// for the link (a relay accepts at once, whatever the link behind it): the
// next lasts twice as long, up to this.
inline constexpr std::int64_t kLookMaxMs = 8000;
// The bytes of a ZMTP 2.0 greeting (signature, revision, socket type): a
// connection that has received fewer has had no greeting, and libzmq sends
// nothing on it.
inline constexpr std::int64_t kZmtp2GreetingBytes = 12;
// How often a connection made for an older server is asked, through its
// kernel, whether its greeting has come.
inline constexpr std::int64_t kOwnCheckMs = 20;
// A connection that ends this soon after a request was handed over may have
// ended before libzmq wrote it (the client reads the monitor that late at
// the soonest: after the first part of a reply's wait); the request is then
// awaited on the next connection, as a plain REQ socket awaits it: libzmq
// carries it there if it still held it, and nothing tells the client which.
// (One that only reads is sent again on the next connection instead.)
inline constexpr std::int64_t kHandOverRaceMs = 50;
// A connection that ends this soon after its reply, with nothing under way,
// shows a server that closes after each reply. Its close comes a moment
// after the reply, and may come after the client has looked for it: before
// a request goes on a connection that has answered one already, the client
// then waits this long at most for the close.
inline constexpr std::int64_t kClosesAfterReplyMs = 50;
inline constexpr std::int64_t kCloseWaitMs = 5;
// A reply's wait begins inside the messaging library's own receive, for at
// most this long: on a fast server that is the whole wait, with no poll of
// the client's. Longer waits are the client's, which watch the monitor and
// the exit-signal pipe too.
inline constexpr std::int64_t kQuietReceiveMs = 10;

// What is done once the socket has been replaced.
enum class AfterReopen {
    kNothing,   // an idle socket was replaced
    kTooLarge,  // the request's connection broke on a reply over the size limit
    kLost,      // the request's connection was lost, and it is not sent again
    kResend,    // the request only reads: it is sent again on the next connection
};

// How the connection stands.
enum class LinkState {
    kConnecting,  // no connection: the first attempt, or one after an attempt that failed
    kGreeting,    // a connection is up; its greeting and handshake are under way
    kReady,       // its handshake is done, or it is a ZMTP 2.0 server's, which has none
    kClosing,     // it was ready, and its peer has closed it: libzmq is to say so
    kFailedHere,  // this connection's handshake failed, and was counted; it is ending
    kDropped,     // a connection that was up has ended; libzmq is to try again
    kRefused,     // a failure was named: nothing more goes to this server
};

// What became of the request under way.
enum class RequestState {
    kNone,  // none outstanding
    kSent,  // handed to the socket; its reply has not come
    // Its connection ended as it was handed over: libzmq may still hold it,
    // to carry it on the next connection, as it does for a plain REQ socket.
    kMayBeQueued,
    kDisconnected,  // its connection ended; whether libzmq connects again is not known yet
    kLost,          // its connection ended and libzmq connects again: the reply will never come
    kBroken,        // its connection ended by a protocol error (a reply over the size limit)
};

// What the caller waits for.
enum class Task {
    kNone,
    kSend,     // a request to hand to the socket once a connection is ready
    kReceive,  // the reply to the request handed over
    kReady,    // a ready connection, sending nothing (a check)
    kInput,    // the caller's input descriptor, with no time limit
};

// How a task ended.
enum class Outcome {
    kDone,
    kTimedOut,     // the time limit passed first
    kRefused,      // the server cannot be used: a handshake failed, or its encrypted data did
    kLost,         // the connection was lost after the request was sent; it was not sent again
    kTooLarge,     // the reply was refused: over the size limit, or no valid message
    kInterrupted,  // a signal asked the client to end: nothing more may be sent
    kFailed,       // a messaging call failed (the driver says which)
};

// Why the peer is looked at from a connection of the client's own.
enum class LookFor {
    kConnectReason,  // why connecting fails: the errno of a connect
    kFailure,        // what a failed handshake was, from the peer's greeting
    kOlderServer,    // whether a connection with no handshake event is a ZMTP 2.0 server's
    // Only whether the socket's own connection has had its greeting yet, from
    // its kernel: no connection of the client's own is made.
    kOwnConnection,
};

enum class EventKind {
    kStart,           // the caller begins a task (Event::task), with its limit
    kConnected,       // the monitor's events
    kConnectRetried,  // value: the retry interval in ms
    kDisconnected,
    kHandshakeSucceeded,
    kHandshakeFailedNoDetail,
    kHandshakeFailedProtocol,  // value: the ZMTP protocol error code
    kHandshakeFailedAuth,      // value: the ZAP status
    kWritable,                 // the socket can take a message again, after kSendBlocked
    kSent,                     // the driver handed the request to the socket
    kSendBlocked,              // the socket took nothing (EAGAIN)
    kReply,                    // a reply was received
    kNoReply,                  // a receive found nothing
    kLooked,                   // a look ended: Event::finding
    kReopened,                 // a new socket replaced the old one, and connects
    kWoke,                     // a wait ended: time passed, or something may have changed
    kInput,                    // the caller's input descriptor is readable
    kSignal,                   // a signal asks the client to end
    // Before a send, the driver found that the peer has closed the ready
    // connection, which libzmq has not yet said.
    kPeerClosed,
};

struct Event {
    EventKind kind = EventKind::kWoke;
    // kConnectRetried: ms; the handshake failures: the code or status;
    // kSent and kReply: bytes; kWoke: 1 when the socket's descriptor woke.
    std::uint64_t value = 0;
    Task task = Task::kNone;              // with kStart
    bool onlyReads = false;               // with kStart of kSend: repeating it changes nothing
    std::string_view what;                // with kStart of kSend: its name for verbose lines
    const peer_look::Finding* finding{};  // with kLooked
};

enum class Do {
    kWait,     // wait until something happens, or until `until`
    kSend,     // hand the request to the socket, without waiting
    kReceive,  // receive a reply, waiting until `until` at the latest (Time{}: not at all)
    kLook,     // look at the peer (why: look), until `until` at the latest
    kReopen,   // replace the socket by a new one, which connects
    kEnd,      // the task ends with `outcome`
};

struct Action {
    Do what = Do::kWait;
    // kWait, kLook: the end; Time::max() for a wait without one. kSend: until
    // when the driver waits for the peer's close before it sends (Time{}:
    // not at all).
    Time until = Time::max();
    bool writable = false;  // kWait: the socket's becoming writable matters
    bool readable = false;  // kWait: a reply is awaited
    bool input = false;     // kWait: the caller's input descriptor is watched
    LookFor look = LookFor::kConnectReason;
    bool closeFirst = false;  // kLook: close the socket first, and open a new one after
    Outcome outcome = Outcome::kDone;
};

// What the state machine is told once, at the start.
struct Config {
    std::int64_t timeoutMs = -1;     // longest wait for a connection and reply; -1: for ever
    bool keyGiven = false;           // the server's CURVE key is given
    bool clientKeyFromFile = false;  // the client's keys come from a key file
    std::string clientPublicKey;     // then: its public key, to tell the user
    bool noteWaiting = false;        // stderr is a terminal: tell it when a reply is slow
    bool noteSilence = false;        // tell stderr when no connection comes for a while
    bool verbose = false;            // say each step
    std::string serverName;          // the server as the user named it
    // When the first task's time limit began: the name's look-up is part of
    // it. Unset: when that task begins.
    Time firstLimitFrom{};
};

// The request of the task under way, from the start of its send; what it
// says of the last one stays until the next starts.
struct Request {
    RequestState stage = RequestState::kNone;
    bool onlyReads = false;  // repeating it changes nothing
    int resends = 0;         // times it was sent again
    int handedOver = 0;      // times it was handed to the socket
    std::string what;        // its name, for the verbose lines
    Time sentAt{};           // when it was handed over
};

// The look at the peer from a connection of the client's own, a small
// machine of its own: none, due for a reason, or under way; and, once one
// made with the socket's connection closed has found an older server, that
// finding to confirm on the socket's next connection.
enum class LookPhase { kNone, kDue, kUnderWay };

struct Look {
    LookPhase phase = LookPhase::kNone;
    LookFor why = LookFor::kConnectReason;
    bool closesFirst = false;    // kDue, kUnderWay: the socket's connection is closed for it
    std::string seen;            // for kFailure: what was seen, for the verbose line
    Time started{};              // kUnderWay: when it began
    std::int64_t plannedMs = 0;  //   and how long it was to last at most
    bool confirm = false;        // the next connection is an older server's once it has greeted
    // What the looks so far have taught.
    Time last{};                        // when the last one ended
    std::int64_t leastMs = kLookMinMs;  // the least length of the next
    bool lastClosedAtOnce = false;      // the last found a peer that closes before a byte
    bool closedTried = false;  // one with the socket's connection closed was made this greeting
};

struct State {
    Config config;
    LinkState link = LinkState::kConnecting;
    Request request;
    Task task = Task::kNone;
    bool sendBlocked = false;   // the last send found the socket full: wait until writable
    bool receiveDue = false;    // a receive is to be tried before the next wait
    bool receiveWaits = false;  // that receive may wait for the reply (Action::until)
    bool resendDue = false;     // a request that only reads waits for a new connection
    AfterReopen afterReopen = AfterReopen::kNothing;
    // The time limit of the task under way, and the note to stderr.
    bool limited = false;
    bool firstLimitTaken = false;
    Time deadline{};
    bool noteDue = false;  // a note is to be written at noteAt
    Time noteAt{};
    bool lostUnderRequest = false;  // the note is about a connection lost under the request
    // Timers; unset when Time{}.
    Time connectFrom{};  // when the socket began connecting: the first connect's round trip
    Time connectedAt{};  // when the connection in kGreeting was made: the handshake timer
    Time lookAt{};       // when a connection with no handshake event yet is looked at
    Time droppedAt{};    // when a connection ended, until libzmq says that it tries again
    // What a connect, or a look's answer, took: the link's round trip; -1: not known.
    std::int64_t roundTripMs = -1;
    int unexplained = 0;            // handshake failures in a row that a look left open
    bool repliedHere = false;       // a reply came on this connection
    Time lastReplyAt{};             // when the last reply came
    bool closesAfterReply = false;  // the server was seen to close right after a reply
    bool olderServer = false;       // a look showed a ZMTP 2.0 server: a greeting is enough
    Look look;
    std::uint64_t retryMs = 0;  // for kConnectReason: the retry interval, for the verbose line
    std::string lastReason;     // why the last attempt to connect failed, as the client saw it
    std::string failure;        // once kRefused: what failed, as a clause for the user
};

// What a step has for stderr: verbose lines (said only with Config::verbose;
// the driver puts the time before each) and notes, written as they are.
struct Lines {
    std::vector<std::string> said;
    std::vector<std::string> notes;
    void clear()
    {
        said.clear();
        notes.clear();
    }
};

// Builds a state for a socket that has just begun to connect.
State initial(Config config, Time now);

// The transition function: applies event at time now and returns what to
// do next. Lines for stderr are appended to lines.
Action step(State& state, const Event& event, Time now, Lines& lines);

// The same without the shortcut that step takes through a steady exchange;
// the two come to the same state and action, as a test checks.
Action step_general(State& state, const Event& event, Time now, Lines& lines);

}  // namespace channel_machine
