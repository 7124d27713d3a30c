// The client's one connection to the Corvane server: a ZeroMQ REQ socket
// that carries one request text as one message and waits for the one reply,
// encrypted with CURVE when the server's key is given. A monitor of the
// socket tells the channel how the connection stands, so that a failed
// handshake is named at once instead of retried in silence, and a request
// is held back until a handshake has succeeded: one that never left is
// known not to have left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.h>

#include "endpoint/endpoint.h"
#include "keys/key_file.h"

namespace server_channel {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReplyCapacity = 500;    // bytes of a console reply that are shown
inline constexpr std::int64_t kWaitingNoteMs = 2000;  // silence before stderr is told why

struct Settings {
    endpoint::Endpoint server;       // already checked by the command line
    std::int64_t timeoutMs = -1;     // longest wait for a connection and reply; -1: for ever
    bool noteWaiting = false;        // stderr is a terminal: tell it when a reply is slow
    bool noteSilence = false;        // tell stderr when no connection comes for a while
    bool replyToTerminal = false;    // standard output is a terminal: escape control bytes
    std::string serverKey;           // the server's CURVE public key (Z85); empty: plain
    key_file::KeyPair clientKeys;    // this client's CURVE keys, with a server key
    bool clientKeyFromFile = false;  // and they come from a key file, not made for this run
    bool verbose = false;            // tell stderr of each step, with the time since start
    Clock::time_point startedAt = Clock::now();
};

// How a wait ended.
enum class Outcome {
    kDone,
    kTimedOut,  // the time limit passed first
    kRefused,   // a handshake failed: the peer is not the server this client can use
};

// What the channel knows of its connection.
struct Link {
    bool connected = false;         // a connection is up
    bool attemptConnected = false;  // the last attempt to connect made a connection
    bool failedHere = false;        // a handshake failure was counted for this connection
    bool ready = false;             // and its handshake succeeded
    std::string lastReason;         // why the last attempt to connect failed, as the client saw it
    std::string failure;            // the handshake failure, once named
    int unexplained = 0;            // handshake failures in a row that a look at the peer left open
    bool outstanding = false;       // a request has gone and its reply not yet come
    Clock::time_point sentAt{};
    Clock::time_point lastLook{};
};

struct WaitLimits {
    bool limited = false;  // a time limit applies
    bool noted = true;     // nothing (more) to tell stderr
    Clock::time_point deadline{};
    Clock::time_point noteAt{};
};

struct Channel {
    Settings settings;
    void* context = nullptr;
    void* requester = nullptr;
    void* monitor = nullptr;  // the PAIR socket that receives the requester's events
    int socketFd = -1;        // the requester's ZMQ_FD
    int monitorFd = -1;       // the monitor's ZMQ_FD
    Link link;
    WaitLimits limits;  // of the exchange under way: one limit for connection and reply
    zmq_msg_t reply{};  // the first part of the last reply
    char buffer[kReplyCapacity] = {};
};

// Creates the context, the REQ socket and its monitor, and connects. The
// library connects in the background, so this does not wait for the
// server. Any failure of the messaging library here or later is reported on
// stderr and ends the process with status 1: the socket would be out of step.
void open(Channel& channel, Settings settings);

// Zeroes the console's reply buffer.
void clear(Channel& channel);

// Sends text as one single-part message, exactly its bytes, once a
// handshake has succeeded; what names it for the verbose lines (and may be
// empty without them). A signal
// that has asked the client to end ends it instead, and nothing is sent.
Outcome send(Channel& channel, std::string_view text, std::string_view what);

// Waits for the reply to the request just sent; its first part is in
// channel.reply, valid until the next receive. Further parts are received
// and dropped, with a line on stderr, so that the socket stays in step. A
// signal that ends the client is acted on at once.
Outcome receive(Channel& channel, std::string_view& reply);

// What the console showed of a reply.
struct ConsoleReply {
    std::size_t size = 0;    // bytes in the reply
    std::size_t shown = 0;   // bytes shown
    bool cutAtZero = false;  // shown up to a zero byte, not to the buffer's end
};

// The console's form: receives the reply, keeps its first kReplyCapacity
// bytes in the buffer and writes "Received ZMQ reply as : <reply> \n" to out,
// the reply cut at its first zero byte.
Outcome receive_and_print(Channel& channel, std::FILE* out, ConsoleReply& shown);

// The one-shot form: receives the reply and writes all of it, then a line feed.
Outcome receive_and_print_whole(Channel& channel, std::FILE* out);

// Waits until a handshake with the server has succeeded, within the time
// limit; sends nothing.
Outcome wait_until_ready(Channel& channel);

// Takes in the socket's events that have come, while the client waits for
// something else (a menu number); a failure found is acted on at the next
// wait. events_fd becomes readable when there are some.
void take_events(Channel& channel);
int events_fd(const Channel& channel);

// The line for stderr, without the program's name, that says how a wait
// ended other than with kDone, and what became of the request (of none,
// for a check).
std::string outcome_text(const Channel& channel, Outcome outcome, bool checking = false);

// "CURVE, the server's key verified" or "not encrypted".
std::string security_text(const Channel& channel);

}  // namespace server_channel
