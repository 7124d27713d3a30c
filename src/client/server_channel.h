// The client's one connection to the Corvane server: a ZeroMQ REQ socket
// that carries one request text as one message and waits for the one reply,
// encrypted with CURVE when the server's key is given. A monitor of the
// socket tells the channel how the connection stands, so that a failed
// handshake is named at once instead of retried in silence; a request
// leaves only on a connection whose handshake is done (or a ZMTP 2.0
// server's, which has none), so one that never left is known not to have
// left; and a connection lost
// under a request is seen at once, the request sent again on a new socket
// only when repeating it changes nothing at the server. What the channel
// does is decided by channel_machine; this part waits, reads the sockets
// and carries it out.
//
// The channel never ends the process: every call returns how it went, and
// the client decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "client/channel_machine.h"

#include "endpoint/endpoint.h"
#include "keys/key_file.h"

namespace server_channel {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReplyCapacity = 500;  // bytes of a console reply that are shown

struct Settings {
    endpoint::Endpoint server;        // checked and resolved: connections go to server.address
    std::int64_t timeoutMs = -1;      // longest wait for a connection and reply; -1: for ever
    std::int64_t maxReplyBytes = -1;  // the largest message part taken in; -1: any
    bool noteWaiting = false;         // stderr is a terminal: tell it when a reply is slow
    bool noteSilence = false;         // tell stderr when no connection comes for a while
    bool replyToTerminal = false;     // standard output is a terminal: escape control bytes
    std::string serverKey;            // the server's CURVE public key (Z85); empty: plain
    key_file::KeyPair clientKeys;     // this client's CURVE keys, with a server key
    bool clientKeyFromFile = false;   // and they come from a key file, not made for this run
    bool verbose = false;             // tell stderr of each step, with the time since start
    Clock::time_point startedAt = Clock::now();
    // When the first exchange's time limit began: the name's look-up is part
    // of it. Unset: when that exchange begins.
    Clock::time_point firstLimitFrom{};
};

using Outcome = channel_machine::Outcome;

// The channel's sockets, its state machine and its buffers.
struct Parts;

struct Channel {
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Settings settings;
    std::unique_ptr<Parts> parts;
};

// Creates the context, the REQ socket and its monitor, and connects. The
// library connects in the background, so this does not wait for the server.
Outcome open(Channel& channel, Settings settings);

// Zeroes the console's reply buffer.
void clear(Channel& channel);

// Sends text as one single-part message, exactly its bytes, once a
// connection's greeting is done; what names it for the verbose lines (and
// may be empty without them). onlyReads: the request changes nothing at the
// server, so it may be sent again on a new connection when its own is lost
// before the reply. Nothing is sent once a signal has come.
Outcome send(Channel& channel, std::string_view text, std::string_view what, bool onlyReads);

// Waits for the reply to the request just sent; its first part is in
// reply, valid until the next receive. Further parts are received
// and dropped, with a line on stderr, so that the socket stays in step.
// After kLost or kTooLarge the channel is on a new socket, ready for the
// next request.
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

// Waits until a connection's handshake is done, within the time limit;
// sends nothing.
Outcome wait_until_ready(Channel& channel);

// Waits, with no time limit, until fd is readable, taking in the
// connection's news meanwhile: kDone, kInterrupted or kFailed.
Outcome wait_for_input(Channel& channel, int fd);

// The line for stderr, without the program's name, that says how a call
// ended other than with kDone or kInterrupted, and what became of the
// request (of none, for a check).
std::string outcome_text(const Channel& channel, Outcome outcome, bool checking = false);

// "CURVE, the server's key verified" or "not encrypted".
std::string security_text(const Channel& channel);

}  // namespace server_channel
