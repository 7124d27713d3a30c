// A look at the server from a connection of the client's own, to say what
// went wrong where the messaging library only retries: the errno of a
// failed connect, and what the peer's greeting says of it. The look sends
// only the start of a ZMTP greeting (its signature and major version),
// which offers no mechanism: a ZMTP 3 peer answers with its whole greeting,
// its mechanism's name included, and a ZMTP 2.0 peer with its revision and
// socket type. Only to a plain ZMTP 3 peer does it finish its greeting and
// send a READY, to learn the peer's socket type. It never sends a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoint/endpoint.h"

namespace peer_look {

enum class Speaks {
    kUnknown,  // nothing (or too little) came before the peer closed or the time ran out
    kForeign,  // bytes that begin no ZMTP greeting: another protocol
    kZmtp2,    // ZMTP 1.0 or 2.0, which has no security mechanisms
    kZmtp3,    // ZMTP 3.x
};

struct Finding {
    int connectErrno = 0;  // why the connection failed; 0 when it was made
    Speaks speaks = Speaks::kUnknown;
    std::string mechanism;   // a ZMTP 3 peer's: "NULL", "CURVE", "PLAIN", ...; as it sent it
    std::string socketType;  // "REP", ...: a ZMTP 2.0 peer's, or a plain ZMTP 3 peer's READY
    std::string firstBytes;  // another protocol's: the first bytes it sent, as it sent them
    // The connection was made and the peer ended it before it sent a byte:
    // what a relay does whose server is down or restarting.
    bool closedAtOnce = false;
    // How long the peer took to answer the start of the greeting: a round
    // trip of the link as it really is, through any relay; -1: no answer.
    std::int64_t answeredMs = -1;
    // The client's own connection, as its kernel saw it when the look ended
    // (the channel's driver fills these in; -1: not known, as over ipc):
    // the bytes it has received, and how long ago the last of them came.
    std::int64_t ownBytes = -1;
    std::int64_t ownLastHeardMs = -1;
};

inline constexpr std::size_t kForeignShown = 24;  // bytes of another protocol kept

// Connects to endpoint.address (numeric: no name is looked up) and reads
// what the peer says, until deadline at the latest, or until stopFd (when
// not -1) becomes readable.
Finding look(const endpoint::Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
             int stopFd = -1);

}  // namespace peer_look
