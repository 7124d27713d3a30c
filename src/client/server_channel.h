// The client's one connection to the Corvane server: a ZeroMQ REQ socket
// that carries one request text as one message and waits for the one reply.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace server_channel {

inline constexpr std::size_t kReplyCapacity = 500;  // bytes of a reply that are kept

struct Channel {
    void* context = nullptr;
    void* requester = nullptr;
    char buffer[kReplyCapacity] = {};
};

// Creates the context and the REQ socket and connects it to endpoint. The
// library connects in the background, so this does not wait for the server.
// Any failure is reported on stderr and ends the process with status 1.
void open(Channel& channel, const char* endpoint);

// Zeroes the reply buffer.
void clear(Channel& channel);

// Sends text as one single-part message, exactly its bytes.
void send(Channel& channel, std::string_view text);

// Waits for the reply, keeps its first kReplyCapacity bytes in the buffer and
// writes "Received ZMQ reply as : <reply> \n" to out, the reply cut at its
// first zero byte.
void receive_and_print(Channel& channel, std::FILE* out);

}  // namespace server_channel
