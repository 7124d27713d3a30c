#include "server_log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace dev_server {
namespace {

// A line on its way to the log. A note that tells of dropped lines carries
// their count, so that a note that cannot be written gives it back.
struct QueuedLine {
    std::string text;
    unsigned long long tells = 0;  // for a note: the lines it counts
};

// What writing a batch came to.
struct WriteOutcome {
    unsigned long long lost = 0;  // lines that are not in the log, whole
    bool failed = false;          // the log took less than it was given
};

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
            lines_.push_back({std::move(line)});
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
    QueuedLine dropped_note()
    {
        QueuedLine note{
            stamped(std::to_string(dropped_) + " log line" + (dropped_ == 1 ? " was" : "s were") +
                    " dropped while the log could not be written"),
            dropped_};
        dropped_ = 0;
        return note;
    }

    void write_out()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        bool failed = false;
        for (;;) {
            if (failed) {
                // A log that failed (a full disk) is tried again with the
                // next line, or after a while with what it still owes: the
                // note of what was lost, the rest of a line it cut.
                if (!ready_.wait_for(hold, kLogRetry, [this] { return !lines_.empty(); }) &&
                    dropped_ > 0) {
                    lines_.push_back(dropped_note());
                }
            } else {
                ready_.wait(hold, [this] { return !lines_.empty(); });
            }
            std::deque<QueuedLine> batch;
            batch.swap(lines_);
            bytes_ = 0;
            writing_ = true;
            hold.unlock();
            const WriteOutcome outcome = write_batch(batch);
            hold.lock();
            writing_ = false;
            dropped_ += outcome.lost;
            failed = outcome.failed;
            if (!failed && lines_.empty() && dropped_ > 0) {
                lines_.push_back(dropped_note());
            }
            if (lines_.empty()) {
                idle_.notify_all();
            }
        }
    }

    // Writes what is owed of a line cut before, then the batch. A log is
    // whole lines or nothing: a line that the log took only part of (a
    // write cut short by a full disk or a file size limit, then failed) is
    // never followed by the next one.
    // - In a regular file the part is cut off again (ftruncate back to the
    //   end of the last whole line, and the offset set there, for a file
    //   not opened to append), and the line is lost and counted: a file
    //   holds only whole lines even if space never comes back, and what
    //   reads it (tail -f, a parser) never sees half of one. That is done
    //   only while the file ends where the part ends; when something else
    //   wrote to it after the part (a shell's 2>&1 into the same file),
    //   cutting would cut that, and the line is finished instead.
    // - A pipe, a terminal or a device cannot be taken back: the rest of
    //   the line is kept and written first, before anything else, once the
    //   log takes bytes again, so the line ends up whole (and is not lost).
    // Every other line that the log did not take is lost; a note gives its
    // count back.
    WriteOutcome write_batch(const std::deque<QueuedLine>& batch)
    {
        std::string text = owed_;
        std::vector<std::size_t> ends;          // where each line ends in text
        std::vector<unsigned long long> worth;  // lines lost if it is
        if (!owed_.empty()) {
            ends.push_back(owed_.size());
            worth.push_back(0);  // still in the log in part; never written twice
        }
        for (const QueuedLine& line : batch) {
            text += line.text;
            ends.push_back(text.size());
            worth.push_back(line.tells > 0 ? line.tells : 1);
        }
        const std::size_t done = write_all(text);
        WriteOutcome outcome;
        if (done == text.size()) {
            owed_.clear();
            return outcome;
        }
        outcome.failed = true;
        std::size_t at = 0;  // the line that the log took only part of, or none of
        while (ends[at] <= done) {
            ++at;
        }
        const std::size_t part = done - (at == 0 ? 0 : ends[at - 1]);
        if (at == 0 && !owed_.empty()) {
            owed_.erase(0, part);  // still owed, less what was taken now
        } else {
            owed_.clear();  // written whole before the failure
            if (part > 0 && !cut_back(part)) {
                owed_ = text.substr(done, ends[at] - done);
            } else {
                outcome.lost += worth[at];
            }
        }
        for (std::size_t i = at + 1; i < ends.size(); ++i) {
            outcome.lost += worth[i];
        }
        return outcome;
    }

    // Takes back the last part bytes written to a regular file that ends
    // just after them; false when the log is no such file.
    static bool cut_back(std::size_t part)
    {
        struct stat file {};
        if (fstat(STDERR_FILENO, &file) != 0 || !S_ISREG(file.st_mode)) {
            return false;
        }
        const off_t end = lseek(STDERR_FILENO, 0, SEEK_CUR);
        if (end < 0 || end != file.st_size || static_cast<std::size_t>(end) < part) {
            return false;
        }
        const off_t lineEnd = end - static_cast<off_t>(part);
        if (ftruncate(STDERR_FILENO, lineEnd) != 0) {
            return false;
        }
        (void)lseek(STDERR_FILENO, lineEnd, SEEK_SET);
        return true;
    }

    // The bytes of text that the log took before it failed; all of them
    // when it did not. A standard error left non-blocking by whoever
    // shares it is waited on here, in the log's own thread, as a blocking
    // one would be: its lines are queued, counted when dropped, and never
    // cut.
    static std::size_t write_all(const std::string& text)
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
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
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
    std::deque<QueuedLine> lines_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;  // lines lost since the last note
    bool writing_ = false;
    bool started_ = false;
    std::string owed_;  // the writer's own: the rest of a line cut in a pipe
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
