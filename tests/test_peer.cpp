/*
 * Runs a ZeroMQ REP socket on a thread inside the test process, records the requests it receives
 * and answers them through a callback, and spells out the console and request texts that tests
 * compare with. start() binds on the calling thread and then leaves the socket to serve(); stop()
 * joins that thread before it closes anything. The mutex guards only the recorded requests. The
 * callback and the extra parts are read without it, so parts belong in place before start().
 */
#include "test_peer.h"

#include <zmq.h>

#include <cerrno>

namespace test_support {

const std::string kConnectingText = "Connecting to Corvane server...\n";
const std::string kMenuText =
    "Enter command number to execute:\n\tEnter 0 to create validation report. \n"
    "\tEnter 1 for add user. \t\t\t\n\tEnter 2 for delete.\n\tEnter 3 for login.\n"
    "\tEnter 4 for logout. \t\t\t\n\tEnter 5 for get current user.\n"
    "\tEnter 6 for list all users.\n\tEnter 7 to exit\n";
const std::string kNumberExpectedText = "Please enter a number.\n";

std::string user_prompt(const std::string& verb)
{
    // The space after user3 is part of the prompt.
    return "Enter user number to " + verb +
           " as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4\n";
}

std::string sending_line(const std::string& name)
{
    return "Sending " + name + " command \n";
}

std::string reply_line(const std::string& reply)
{
    return "Received ZMQ reply as : " + reply + " \n";
}

const std::string kListRequest = R"({"command": "listAllUsers"})";
const std::string kLogoutRequest = R"({"command": "logoutUser"})";
const std::string kCurrentRequest = R"({"command": "getCurrentUser"})";
// The ten tabs before the second key are part of the request.
const std::string kReportRequest =
    "{\"command\": \"createValidationReport\", \"validationTime\": \"170525 02:58\","
    "\t\t\t\t\t\t\t\t\t\t\"validationDirName\": \"20170222\"}";

namespace {
// Indexed by user number minus 1, so the request builders take users 1 to 4 only.
const char* const kRoles[] = {"admin", "operator", "operator", "operator"};
}

// The password goes in as given, so a caller passes it already escaped for JSON.
std::string add_request(int user, const std::string& password)
{
    return R"({"command": "addUser", "username": "user)" + std::to_string(user) +
           R"(", "role": ")" + kRoles[user - 1] + R"(", "password": ")" + password + "\"}";
}

std::string delete_request(int user)
{
    return R"({"command": "deleteUser", "username": "user)" + std::to_string(user) +
           R"(", "role": ")" + kRoles[user - 1] + "\"}";
}

std::string login_request(int user, const std::string& password)
{
    return R"({"command": "loginUser", "username": "user)" + std::to_string(user) +
           R"(", "password": ")" + password + "\"}";
}

void Peer::add_parts(std::size_t index, std::vector<std::string> parts)
{
    // Keyed by the request's position, counted from 0; a second call for the same index replaces
    // the first.
    parts_[index] = std::move(parts);
}

::testing::AssertionResult Peer::start(ReplyFn reply, const std::string& endpoint)
{
    reply_ = std::move(reply);
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_REP);
    // Without lingering, closing the socket drops unsent replies, so zmq_ctx_term in stop() does
    // not wait for a client that has gone.
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket_, endpoint.c_str()) != 0) {
        // Saved at once, since building the message may overwrite errno.
        const int error = errno;
        return ::testing::AssertionFailure()
               << "cannot bind " << endpoint << ": " << zmq_strerror(error)
               << (error == EADDRINUSE ? " - the port is taken by another process; stop it "
                                         "and run the tests again"
                                       : "");
    }
    // Asks for the address really bound, which gives the actual port when the endpoint left the
    // choice to the system.
    char bound[256] = {};
    std::size_t size = sizeof bound;
    zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size);
    bound_ = bound;
    // Started last, because serve() uses the socket and the callback from its first round.
    thread_ = std::thread(&Peer::serve, this);
    return ::testing::AssertionSuccess();
}

void Peer::stop()
{
    stopping_ = true;
    // After a failed bind no thread exists, but the socket and context still need releasing.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ != nullptr) {
        // The socket must close first: zmq_ctx_term blocks while one is open.
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (context_ != nullptr) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
}

std::vector<std::string> Peer::requests()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool Peer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout)
{
    // The count is checked before the deadline, so even a zero timeout takes one look.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<std::string> Peer::numbered_reply(std::size_t index, const std::string&)
{
    return "reply-" + std::to_string(index);
}

void Peer::serve()
{
    while (!stopping_) {
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ while no request comes in.
        if (zmq_poll(&item, 1, 20) <= 0) {
            continue;
        }
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&message);
            continue;
        }
        // Copied by length, as message data has no terminating NUL.
        std::string request(static_cast<const char*>(zmq_msg_data(&message)),
                            zmq_msg_size(&message));
        zmq_msg_close(&message);
        std::size_t index = 0;
        {
            // The lock ends before the callback runs, so a slow callback does not hold up
            // requests(), and one that calls it does not deadlock.
            const std::lock_guard<std::mutex> lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
        }
        const std::optional<std::string> reply = reply_(index, request);
        if (!reply) {
            return;  // stays silent; the REP socket can take nothing more
        }
        const auto parts = parts_.find(index);
        const bool more = parts != parts_.end() && !parts->second.empty();
        // Each frame but the last carries ZMQ_SNDMORE. With parts "a" and "b", the reply and "a"
        // carry it and "b" ends the message.
        zmq_send(socket_, reply->data(), reply->size(), more ? ZMQ_SNDMORE : 0);
        if (more) {
            for (std::size_t i = 0; i < parts->second.size(); ++i) {
                const std::string& part = parts->second[i];
                zmq_send(socket_, part.data(), part.size(),
                         i + 1 < parts->second.size() ? ZMQ_SNDMORE : 0);
            }
        }
    }
}

}  // namespace test_support
