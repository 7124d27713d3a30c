// CURVE for the benchmark's bare programs and peer: the fewest calls that
// make a socket a CURVE client or server.
#pragma once

#include <zmq.h>

#include <cstring>

// A client of the server whose public key is serverKey (Z85), with a key
// pair of its own made here.
inline void bench_curve_client(void* socket, const char* serverKey)
{
    char publicKey[41];
    char secretKey[41];
    zmq_curve_keypair(publicKey, secretKey);
    zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, serverKey, std::strlen(serverKey) + 1);
    zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, publicKey, sizeof publicKey);
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secretKey, sizeof secretKey);
}

// A server with the secret key secretKey (Z85).
inline void bench_curve_server(void* socket, const char* secretKey)
{
    const int on = 1;
    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &on, sizeof on);
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secretKey, std::strlen(secretKey) + 1);
}
