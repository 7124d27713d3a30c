#include "client/server_channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zmq.h>

namespace server_channel {
namespace {

// A failed call leaves the REQ socket out of step with the server, and any
// reply printed after it could answer another request: stop instead.
[[noreturn]] void fail(const char* call)
{
    std::fprintf(stderr, "corvane-client: %s failed: %s\n", call, zmq_strerror(errno));
    std::exit(1);
}

}  // namespace

void open(Channel& channel, const char* endpoint)
{
    channel.context = zmq_ctx_new();
    if (channel.context == nullptr) {
        fail("zmq_ctx_new");
    }
    channel.requester = zmq_socket(channel.context, ZMQ_REQ);
    if (channel.requester == nullptr) {
        fail("zmq_socket");
    }
    if (zmq_connect(channel.requester, endpoint) != 0) {
        fail("zmq_connect");
    }
}

void clear(Channel& channel)
{
    std::memset(channel.buffer, 0, sizeof channel.buffer);
}

void send(Channel& channel, std::string_view text)
{
    // A stop and continue (Ctrl-Z, fg) interrupts a blocking call; the message
    // has not gone then, so it is sent again.
    while (zmq_send(channel.requester, text.data(), text.size(), 0) < 0) {
        if (errno != EINTR) {
            fail("zmq_send");
        }
    }
}

void receive_and_print(Channel& channel, std::FILE* out)
{
    int size = 0;
    while ((size = zmq_recv(channel.requester, channel.buffer, sizeof channel.buffer, 0)) < 0) {
        if (errno != EINTR) {
            fail("zmq_recv");
        }
    }
    // zmq_recv returns the size of the whole message, which may exceed the
    // buffer; only the bytes it kept are printed, up to the first zero byte.
    const std::size_t kept = static_cast<std::size_t>(size) < sizeof channel.buffer
                                 ? static_cast<std::size_t>(size)
                                 : sizeof channel.buffer;
    const auto* zero = static_cast<const char*>(std::memchr(channel.buffer, '\0', kept));
    const std::size_t shown =
        zero != nullptr ? static_cast<std::size_t>(zero - channel.buffer) : kept;

    static constexpr std::string_view kPrefix = "Received ZMQ reply as : ";
    static constexpr std::string_view kSuffix = " \n";
    std::fwrite(kPrefix.data(), 1, kPrefix.size(), out);
    std::fwrite(channel.buffer, 1, shown, out);
    std::fwrite(kSuffix.data(), 1, kSuffix.size(), out);
}

}  // namespace server_channel
