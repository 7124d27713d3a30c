// A REP socket that plays the Corvane server for the client's tests, and the
// exact texts the client writes and sends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline constexpr const char* kFixedEndpoint = "tcp://127.0.0.1:5559";

// The console texts as the operator sees them, each with its line feed.
extern const std::string kConnectingText;
extern const std::string kMenuText;
extern const std::string kNumberExpectedText;
std::string user_prompt(const std::string& verb);   // "add", "delete" or "login"
std::string sending_line(const std::string& name);  // "LIST_USERS", ...
std::string reply_line(const std::string& reply);

// The request bodies as the server must see them.
extern const std::string kListRequest;
extern const std::string kLogoutRequest;
extern const std::string kCurrentRequest;
extern const std::string kReportRequest;
std::string add_request(int user, const std::string& password);
std::string delete_request(int user);
std::string login_request(int user, const std::string& password);

// Records every request and answers it with what reply() gives;
// std::nullopt leaves it unanswered, and the peer takes nothing more.
class Peer {
public:
    using ReplyFn =
        std::function<std::optional<std::string>(std::size_t index, const std::string& request)>;

    ~Peer() { stop(); }

    // Parts sent after the reply to request index, making it a multipart reply.
    void add_parts(std::size_t index, std::vector<std::string> parts);

    // Binds endpoint (the fixed one by default); the failure names the port
    // when it is taken.
    ::testing::AssertionResult start(ReplyFn reply = numbered_reply,
                                     const std::string& endpoint = kFixedEndpoint);
    void stop();

    // The endpoint bound, with the port that a wildcard chose.
    std::string endpoint() const { return bound_; }
    std::vector<std::string> requests();
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

    static std::optional<std::string> numbered_reply(std::size_t index, const std::string&);

private:
    void serve();

    ReplyFn reply_;
    std::map<std::size_t, std::vector<std::string>> parts_;
    std::string bound_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace test_support
