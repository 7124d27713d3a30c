// The client's one connection to the Corvane server: a ZeroMQ REQ socket
// that carries one request text as one message and waits for the one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.h>

namespace server_channel {

inline constexpr std::size_t kReplyCapacity = 500;    // bytes of a console reply that are shown
inline constexpr std::int64_t kWaitingNoteMs = 2000;  // silence before a terminal is told why

struct Settings {
    std::string endpoint;          // already checked by the command line
    bool ipv6 = false;             // the endpoint names a bracketed IPv6 host
    std::int64_t timeoutMs = -1;   // longest wait for a reply; -1: for ever
    bool noteWaiting = false;      // tell standard error when a reply is slow to come
    bool replyToTerminal = false;  // standard output is a terminal: escape control bytes
};

struct Channel {
    Settings settings;
    void* context = nullptr;
    void* requester = nullptr;
    int socketFd = -1;  // the socket's ZMQ_FD, which signals that its state may have changed
    zmq_msg_t reply{};  // the first part of the last reply
    char buffer[kReplyCapacity] = {};
};

// Creates the context and the REQ socket and connects it to the endpoint.
// The library connects in the background, so this does not wait for the
// server. Any failure of the messaging library here or later is reported on
// stderr and ends the process with status 1: the socket would be out of step.
void open(Channel& channel, Settings settings);

// Zeroes the console's reply buffer.
void clear(Channel& channel);

// Sends text as one single-part message, exactly its bytes, unless a signal
// has asked the client to end: then it ends instead, and nothing is sent.
void send(Channel& channel, std::string_view text);

// Waits for the reply to the request just sent and returns its first part,
// valid until the next receive; nothing when the time limit passed first.
// Further parts are received and dropped, with a line on stderr, so that the
// socket stays in step. A signal that ends the client is acted on at once.
std::optional<std::string_view> receive(Channel& channel);

// What the console showed of a reply.
struct ConsoleReply {
    std::size_t size;   // bytes in the reply
    std::size_t shown;  // bytes shown
    bool cutAtZero;     // shown up to a zero byte, not to the buffer's end
};

// The console's form: receives the reply, keeps its first kReplyCapacity
// bytes in the buffer and writes "Received ZMQ reply as : <reply> \n" to out,
// the reply cut at its first zero byte. Nothing when the time limit passed.
std::optional<ConsoleReply> receive_and_print(Channel& channel, std::FILE* out);

// The one-shot form: receives the reply and writes all of it, then a line
// feed. False when the time limit passed first.
bool receive_and_print_whole(Channel& channel, std::FILE* out);

}  // namespace server_channel
