// The development server's requests, handled on a thread of their own: a
// password hash takes about 100 ms, and meanwhile the serving loop goes on
// reading memory and dropping floods. One request at a time, as a REP
// socket gives them: its reply is sent before the next is read.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dev_server.h"

namespace dev_server {

class RequestWorker {
public:
    // The thread and its descriptor are made here, before the socket binds.
    explicit RequestWorker(Store& store);
    ~RequestWorker();
    RequestWorker(const RequestWorker&) = delete;
    RequestWorker& operator=(const RequestWorker&) = delete;

    // Readable once a reply is ready (an eventfd); -1 when none could be
    // made, and then start() handles the request on the caller's thread.
    int ready_fd() const { return readyFd_; }

    bool busy() const { return busy_; }

    // Hands over one request; only while not busy. The store is the
    // worker's until finish() has taken the reply.
    void start(std::string request, bool multipart);

    // The reply and its log entry, once ready_fd() is readable; empty while
    // the request is still under way.
    struct Done {
        std::string reply;
        LogEntry entry;
    };
    std::optional<Done> finish();

private:
    void work();

    Store& store_;
    int readyFd_;
    bool busy_ = false;  // the serving thread's own view
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> request_;  // waiting for the thread
    bool multipart_ = false;
    std::optional<Done> done_;  // waiting for the serving thread
    bool stopping_ = false;
    std::thread thread_;
};

// The reply to a request as it came: one that has more parts is refused, and
// a failure inside is answered too.
std::string reply_or_refuse(Store& store, const std::string& request, bool multipart,
                            LogEntry& entry);

}  // namespace dev_server
