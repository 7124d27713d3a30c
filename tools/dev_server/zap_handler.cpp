/*
 * Takes one authentication request off a REP socket, checks its shape, puts the client's key to
 * the caller's decision function and sends back a six-part verdict. Since REP alternates strictly
 * between receiving and sending, a malformed request gets a reply too; without one the next
 * receive would fail. The socket must be bound before the first request is answered.
 */
#include "zap_handler.h"

#include <zmq.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace zap {
namespace {

// A ZAP request for CURVE: version, request id, domain, address, identity,
// mechanism, and the client's public key.
constexpr std::size_t kCurveRequestParts = 7;
constexpr std::size_t kCurveKeyBytes = 32;

// Receives every part of one message, keeping the first limit of them;
// false when none was waiting or messaging failed.
bool receive_parts(void* socket, std::vector<std::string>& parts, std::size_t limit)
{
    parts.clear();
    int more = 1;
    while (more != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        // Only the first part may find nothing waiting; libzmq delivers a multipart message whole,
        // so the rest are already there.
        if (zmq_msg_recv(&part, socket, parts.empty() ? ZMQ_DONTWAIT : 0) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        // Parts past the limit are still received, then dropped, so the next call starts on a new
        // message.
        if (parts.size() < limit) {
            parts.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
    }
    return true;
}

bool send_parts(void* socket, const std::array<std::string, 6>& parts)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
        // An interrupted send has queued nothing, so the same part is sent again.
        while (zmq_send(socket, parts[i].data(), parts[i].size(), flags) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
    }
    return true;
}

std::string z85_of(const std::string& raw)
{
    // Z85 turns 4 bytes into 5 characters: a 32-byte key gives 40, plus the terminating null. The
    // caller has checked the length.
    std::array<char, 41> text{};
    zmq_z85_encode(text.data(), reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    return text.data();
}

}  // namespace

bool Handler::bind(void* context)
{
    socket_ = zmq_socket(context, ZMQ_REP);
    // With no linger, an unsent reply cannot hold up the context's termination.
    const int linger = 0;
    if (socket_ != nullptr && zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
        zmq_bind(socket_, kEndpoint) == 0) {
        return true;
    }
    // Closing the socket may overwrite errno, which the caller reads.
    const int error = errno;
    close();
    errno = error;
    return false;
}

void Handler::close()
{
    if (socket_ != nullptr) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
}

Answer Handler::answer_one(const Decide& decide)
{
    std::vector<std::string> request;
    // The limit is 8, one above the valid count, so an overlong request fails the size check
    // instead of passing cut to 7.
    if (!receive_parts(socket_, request, kCurveRequestParts + 1)) {
        return errno == EINTR || errno == EAGAIN ? Answer::kNone : Answer::kFailed;
    }
    const std::string id = request.size() > 1 ? request[1] : "";
    if (request.size() != kCurveRequestParts || request[0] != "1.0" || request[5] != "CURVE" ||
        request[6].size() != kCurveKeyBytes) {
        return send_parts(socket_, {"1.0", id, "500", "malformed request", "", ""})
                   ? Answer::kMalformed
                   : Answer::kFailed;
    }
    const std::string key = z85_of(request[6]);
    if (!decide(Request{request[3], key})) {
        return send_parts(socket_, {"1.0", id, "400", "client key not allowed", "", ""})
                   ? Answer::kRefused
                   : Answer::kFailed;
    }
    // The user id that libzmq gives the connection is the client's key.
    return send_parts(socket_, {"1.0", id, "200", "OK", key, ""}) ? Answer::kAllowed
                                                                  : Answer::kFailed;
}

}  // namespace zap
