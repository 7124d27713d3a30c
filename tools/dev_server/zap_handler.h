// A ZAP handler (RFC 27) for CURVE sockets: libzmq asks it, on an inproc
// socket in the CURVE socket's context, whether each client's public key
// may come in. The development server's decides by its lists of allowed
// keys; the tests' decide as each test needs.
#pragma once

#include <functional>
#include <string>

namespace zap {

// Where libzmq sends the ZAP requests of every socket in its context; a
// handler must be bound there before the CURVE socket binds, or every client
// key gets in.
inline constexpr const char* kEndpoint = "inproc://zeromq.zap.01";

// What libzmq tells of one CURVE client.
struct Request {
    std::string address;    // the client's, as libzmq names it
    std::string clientKey;  // its public key, in Z85
};

// Whether the client of request may come in.
using Decide = std::function<bool(const Request& request)>;

enum class Answer {
    kNone,       // no request was waiting
    kAllowed,    // the client came in
    kRefused,    // the client was refused (status 400)
    kMalformed,  // not a request for a CURVE client key; refused (status 500)
    kFailed,     // messaging failed; errno says why
};

class Handler {
public:
    Handler() = default;
    ~Handler() { close(); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Binds kEndpoint in context; false with errno set when it cannot.
    bool bind(void* context);
    void close();

    // The socket to poll for requests; null before bind.
    void* socket() const { return socket_; }

    // Answers the one request that is waiting, if any, as decide says.
    Answer answer_one(const Decide& decide);

private:
    void* socket_ = nullptr;
};

}  // namespace zap
