#include "server_log.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace dev_server {
namespace {

// The queue between the serving thread and the one that writes the log.
// Made once and never destroyed: its writer may be blocked in a write for
// good when the program ends.
class LogQueue {
public:
    void start()
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        start_locked();
    }

    void push(std::string line)
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        start_locked();
        if (dropped_ > 0 && fits(0)) {
            lines_.push_back(dropped_note());
        }
        if (fits(line.size())) {
            bytes_ += line.size();
            lines_.push_back(std::move(line));
            ready_.notify_one();
        } else {
            ++dropped_;
        }
    }

    void finish(std::chrono::milliseconds within)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        idle_.wait_for(hold, within, [this] { return lines_.empty() && !writing_; });
    }

private:
    // Called with the mutex held.
    void start_locked()
    {
        if (started_) {
            return;
        }
        // Stop signals are the serving thread's to take, so that they cut
        // its wait short.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread([this] { write_out(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        started_ = true;
    }

    bool fits(std::size_t size) const
    {
        return lines_.size() < kLogQueueLines && bytes_ + size <= kLogQueueBytes;
    }

    // Called with the mutex held.
    std::string dropped_note()
    {
        std::string note =
            stamped(std::to_string(dropped_) + " log line" + (dropped_ == 1 ? " was" : "s were") +
                    " dropped while the log could not be written");
        dropped_ = 0;
        return note;
    }

    void write_out()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            ready_.wait(hold, [this] { return !lines_.empty(); });
            std::deque<std::string> batch;
            batch.swap(lines_);
            bytes_ = 0;
            writing_ = true;
            hold.unlock();
            std::string text;
            for (const std::string& line : batch) {
                text += line;
            }
            write_all(text);
            hold.lock();
            writing_ = false;
            if (lines_.empty() && dropped_ > 0) {
                lines_.push_back(dropped_note());
            }
            if (lines_.empty()) {
                idle_.notify_all();
            }
        }
    }

    // A log that cannot be written (its reader gone, say) loses the text.
    // A standard error left non-blocking by whoever shares it is waited on
    // here, in the log's own thread, as a blocking one would be: its lines
    // are queued, counted when dropped, and never cut.
    static void write_all(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd writable{STDERR_FILENO, POLLOUT, 0};
                (void)poll(&writable, 1, -1);
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

public:
    static std::string stamped(const std::string& what)
    {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(stamp) + " " + what + "\n";
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;
    bool writing_ = false;
    bool started_ = false;
};

LogQueue& queue()
{
    static LogQueue* const made = new LogQueue;  // NOLINT(cppcoreguidelines-owning-memory)
    return *made;
}

}  // namespace

void start_log()
{
    queue().start();
}

void log_line(const std::string& what)
{
    queue().push(LogQueue::stamped(what));
}

void log_error(const std::string& text)
{
    queue().push(text + "\n");
}

void finish_log(std::chrono::milliseconds within)
{
    queue().finish(within);
}

void log_request(const LogEntry& entry)
{
    // The name comes from the request: shown quoted, cut short, and with
    // every byte outside printable ASCII escaped, so that it can neither
    // forge a line nor reorder what a terminal shows.
    const std::string name =
        entry.username.empty()
            ? "-"
            : nlohmann::json(entry.username.substr(0, kLoggedNameMax))
                  .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    log_line(entry.command + " " + name + " " + entry.status);
}

std::string printable(const std::string& text, std::size_t limit)
{
    std::string shown = text.substr(0, limit);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return shown.empty() ? "-" : shown;
}

}  // namespace dev_server
