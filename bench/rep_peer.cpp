// A minimal REP peer for the benchmark: answers every request with the same
// short reply until it is terminated; with a secret key, over CURVE.
//   rep_peer ENDPOINT [SECRET_KEY]
#include <zmq.h>

#include <cstdio>
#include <string_view>

#include "curve.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        return 2;
    }
    void* context = zmq_ctx_new();
    void* responder = zmq_socket(context, ZMQ_REP);
    if (argc == 3) {
        bench_curve_server(responder, argv[2]);
    }
    if (zmq_bind(responder, argv[1]) != 0) {
        std::fprintf(stderr, "rep_peer: cannot bind %s: %s\n", argv[1], zmq_strerror(zmq_errno()));
        return 1;
    }
    constexpr std::string_view kReply = R"({"status":"ok","message":"0 users","users":[]})";
    char buffer[4096];
    for (;;) {
        if (zmq_recv(responder, buffer, sizeof buffer, 0) < 0) {
            continue;
        }
        zmq_send(responder, kReply.data(), kReply.size(), 0);
    }
}
