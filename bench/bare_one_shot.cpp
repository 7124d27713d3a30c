// The fewest calls that make one exchange and print the reply: what
// `corvane-client list` is held against, from start to exit.
// With a server key, over CURVE.
//   bare_one_shot ENDPOINT [SERVER_KEY]
#include <zmq.h>

#include <cstdio>
#include <string_view>

#include "curve.h"
#include "requests/request_catalogue.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        return 2;
    }
    void* context = zmq_ctx_new();
    void* requester = zmq_socket(context, ZMQ_REQ);
    if (argc == 3) {
        bench_curve_client(requester, argv[2]);
    }
    zmq_connect(requester, argv[1]);
    constexpr std::string_view kRequest = request_catalogue::LIST_USERS;
    zmq_send(requester, kRequest.data(), kRequest.size(), 0);
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    zmq_msg_recv(&reply, requester, 0);
    std::fwrite(zmq_msg_data(&reply), 1, zmq_msg_size(&reply), stdout);
    std::fputc('\n', stdout);
    return 0;
}
