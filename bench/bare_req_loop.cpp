// The fewest calls that make N exchanges with the server: a REQ socket that
// sends the list request and receives its reply N times, printing nothing.
// With N = 0 it is the bare program that the client's start-up is held against.
// With a server key, over CURVE.
//   bare_req_loop ENDPOINT N [SERVER_KEY]
#include <zmq.h>

#include <cstdlib>
#include <string_view>

#include "curve.h"
#include "requests/request_catalogue.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        return 2;
    }
    const long exchanges = std::strtol(argv[2], nullptr, 10);
    void* context = zmq_ctx_new();
    void* requester = zmq_socket(context, ZMQ_REQ);
    if (argc == 4) {
        bench_curve_client(requester, argv[3]);
    }
    zmq_connect(requester, argv[1]);
    constexpr std::string_view kRequest = request_catalogue::LIST_USERS;
    char buffer[500];
    for (long i = 0; i < exchanges; ++i) {
        zmq_send(requester, kRequest.data(), kRequest.size(), 0);
        zmq_recv(requester, buffer, sizeof buffer, 0);
    }
    return 0;
}
