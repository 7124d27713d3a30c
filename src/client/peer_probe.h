// A look at the server from a connection of the client's own, to say what
// went wrong where the messaging library only retries: the errno of a
// failed connect, and the peer's ZMTP greeting (its security mechanism and,
// for the plain one, its socket type). The probe sends only a greeting and,
// to a plain peer, a READY command: never a request. A libzmq peer sends the
// rest of its greeting only to a peer of its own mechanism, and closes after
// the first 11 bytes otherwise; so a probe names the mechanism it offers.
#pragma once

#include <string>

#include "endpoint/endpoint.h"

namespace peer_probe {

struct Finding {
    int connectErrno = 0;    // why the connection failed; 0 when it was made
    bool foreign = false;    // the peer answered with bytes that are no ZMTP 3 greeting
    bool zmtp = false;       // it began a ZMTP 3 greeting
    std::string mechanism;   // the peer's: "NULL", "CURVE", "PLAIN", ...; empty when not read
    std::string socketType;  // a plain peer's, from its READY; empty when not read
};

// Connects to endpoint (a name is looked up as the messaging library does),
// greets it offering mechanism ("NULL" or "CURVE") and reads what the peer
// says, for at most timeoutMs in all.
Finding probe(const endpoint::Endpoint& endpoint, int timeoutMs, const char* mechanism = "NULL");

}  // namespace peer_probe
