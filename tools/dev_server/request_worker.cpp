/*
 * Answers requests one at a time on a thread of its own, so that the caller need not wait while
 * one is handled. start() hands the request over under the mutex, work() answers it and signals
 * the eventfd, and finish() collects the reply. Request and reply have one slot each, so finish()
 * must have returned a reply before the next start().
 */
#include "request_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

namespace dev_server {

std::string reply_or_refuse(Store& store, const std::string& request, bool multipart,
                            LogEntry& entry)
{
    if (multipart) {
        return R"({"status":"error","message":"a request must be one single-part message"})";
    }
    try {
        return handle_request(store, request, entry);
    } catch (const std::exception&) {
        entry.status = "error";
        return R"({"status":"error","message":"internal error"})";
    }
}

RequestWorker::RequestWorker(Store& store)
    : store_(store), readyFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (readyFd_ >= 0) {
        thread_ = std::thread([this] { work(); });
    }
}

RequestWorker::~RequestWorker()
{
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (readyFd_ >= 0) {
        close(readyFd_);
    }
}

void RequestWorker::start(std::string request, bool multipart)
{
    busy_ = true;
    // Without an eventfd there is no thread: the request is answered here, and the next finish()
    // returns its reply.
    if (readyFd_ < 0) {
        Done done;
        done.reply = reply_or_refuse(store_, request, multipart, done.entry);
        done_ = std::move(done);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        request_ = std::move(request);
        multipart_ = multipart;
    }
    wake_.notify_one();
}

std::optional<RequestWorker::Done> RequestWorker::finish()
{
    if (readyFd_ >= 0) {
        // Empties the counter; nothing to read is no fault.
        std::uint64_t count = 0;
        // Emptied before the reply is taken: the other way round, a reply stored in between would
        // lose its signal.
        [[maybe_unused]] const ssize_t taken = read(readyFd_, &count, sizeof count);
    }
    std::optional<Done> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done.swap(done_);
    }
    if (done) {
        busy_ = false;
    }
    return done;
}

void RequestWorker::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || request_.has_value(); });
        // A request not yet taken is dropped at a stop; one under way is finished first.
        if (stopping_) {
            return;
        }
        const std::string request = std::move(*request_);
        // A moved-from optional still holds a value, so without this the next wait would return at
        // once.
        request_.reset();
        const bool multipart = multipart_;
        // Unlocked while handling, so that finish() does not block meanwhile.
        lock.unlock();
        Done done;
        done.reply = reply_or_refuse(store_, request, multipart, done.entry);
        lock.lock();
        done_ = std::move(done);
        // An eventfd's counter does not fill up at one a request.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t told = write(readyFd_, &one, sizeof one);
    }
}

}  // namespace dev_server
