// The bare REQ loop doing the client's console work the plain way: scanf for
// the numbers, puts and printf for the same menu, prompt, "Sending" and reply
// bytes. The limit that the client's per-exchange cost is held against.
//   console_loop ENDPOINT < numbers
#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "requests/request_catalogue.h"

namespace rc = request_catalogue;

// Repeats menu, number, request and reply until input ends or 7 is read. Each other command makes
// exactly one exchange, which lets the driver set the exchange count through the input length.
int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    // Formed once, before the loop, so that the cost does not recur per exchange. table points
    // into this object.
    const rc::UserRequests users = rc::form_user_requests("bench-password");
    void* context = zmq_ctx_new();
    void* requester = zmq_socket(context, ZMQ_REQ);
    zmq_connect(requester, argv[1]);
    std::puts("Connecting to Corvane server...");
    char buffer[500];
    int number = 0;
    int user = 0;
    for (;;) {
        std::puts(
            "Enter command number to execute:\n\tEnter 0 to create validation report. \n"
            "\tEnter 1 for add user. \t\t\t\n\tEnter 2 for delete.\n\tEnter 3 for login.\n"
            "\tEnter 4 for logout. \t\t\t\n\tEnter 5 for get current user.\n"
            "\tEnter 6 for list all users.\n\tEnter 7 to exit");
        // End of input or text that is not a number ends the program like a 7, with status 0.
        if (std::scanf("%d", &number) != 1 || number == 7) {
            return 0;
        }
        // Stands for 6 and also for numbers outside the menu, such as 8, which reach the default
        // case.
        std::string_view request = rc::LIST_USERS;
        const char* sending = "Sending LIST_USERS command ";
        const char* verb = nullptr;
        const rc::UserTable* table = nullptr;
        switch (number) {
        case 0:
            request = rc::CREATE_V_REPORT;
            sending = "Sending CREATE_REPORT command ";
            break;
        case 1:
            verb = "add";
            table = &users.ADD_USER;
            sending = "Sending ADD_USER command ";
            break;
        case 2:
            verb = "delete";
            table = &users.DELETE_USER;
            sending = "Sending DELETE_USER command ";
            break;
        case 3:
            verb = "login";
            table = &users.LOGIN_USER;
            sending = "Sending LOGIN_USER command ";
            break;
        case 4:
            request = rc::LOG_OUT_USER;
            sending = "Sending LOG_OUT_USER command ";
            break;
        case 5:
            request = rc::GET_GURRENT_USER;
            sending = "Sending GET_GURRENT_USER command ";
            break;
        default: break;
        }
        // Only add, delete and login set a table and so read a second number.
        if (table != nullptr) {
            std::printf(
                "Enter user number to %s as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for "
                "user4\n",
                verb);
            if (std::scanf("%d", &user) != 1) {
                return 1;
            }
            // Users 1 to 4 map to indexes 0 to 3, so 3 picks index 2; other numbers fall back to
            // the first entry.
            request = (*table)[user >= 1 && user <= 4 ? user - 1 : 0];
        }
        std::puts(sending);
        zmq_send(requester, request.data(), request.size(), 0);
        const int size = zmq_recv(requester, buffer, sizeof buffer - 1, 0);
        // zmq_recv returns the full message size even when it cut the message to 499 bytes, so the
        // index is capped there. A failure returns -1, which becomes 0 and prints as empty text.
        buffer[std::min<std::size_t>(size < 0 ? 0 : size, sizeof buffer - 1)] = '\0';
        std::printf("Received ZMQ reply as : %s \n", buffer);
    }
}
