// Keeps the development server's memory under a limit: libzmq counts only
// whole messages against its queue limits, so parts marked "more" that never
// end grow without bound, and above the limit every connection is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "descriptors.h"
#include "listener.h"

namespace dev_server {

inline constexpr std::size_t kMib = std::size_t{1} << 20;

inline constexpr const char* kStatmPath = "/proc/self/statm";

// The server's resident size, from statm (kStatmPath unless a test names
// another file). The file stays open, so that it can be read when every
// other descriptor is taken.
class ResidentMeter {
public:
    explicit ResidentMeter(const char* statmPath = kStatmPath);
    ~ResidentMeter();
    ResidentMeter(const ResidentMeter&) = delete;
    ResidentMeter& operator=(const ResidentMeter&) = delete;

    bool works() const { return fd_ >= 0; }

    // Why the file could not be opened: "PATH: REASON"; empty when it was.
    const std::string& problem() const { return problem_; }

    // In bytes; 0 when it cannot be read.
    std::size_t bytes() const;

private:
    int fd_;
    std::string problem_;
};

// The resident size is read first, as it is cheap; only above the limit is
// the memory in use counted, and that decides: what the allocator has
// handed out (mallinfo2; libzmq's buffers come from it) and the password
// hash under way (which the hashing library maps apart). Freed memory that
// the allocator keeps for reuse (small parts leave it in pieces that cannot
// go back to the system) is not the connections' and raises no mark.
// Without a statm file the memory in use is counted at every check.
//
// Memory that stays handed out after a drop (accounts) raises the mark by
// what was left, so that each check does not drop again; what was left is
// the least memory in use over a while after the drop, as the dropped
// connections' memory comes back only once libzmq's I/O thread has ended
// them, late on a busy machine: the first reading after a drop would take
// the flood for what stays. Meanwhile the mark stays where it was. A hash
// under way counts as memory in use, and a login must not be what drops
// every connection: the connections get an eighth of the limit beside it
// at least.
class MemoryGuard {
public:
    explicit MemoryGuard(std::size_t limit, const char* statmPath = kStatmPath)
        : meter_(statmPath), limit_(limit)
    {
    }

    // Over the mark, the connections that hold memory are reset: all but
    // the one whose request is under way and those that completed a request
    // lately (clients, which send whole requests). Should memory go on
    // growing an eighth of the limit past where it was then, or stay over
    // the mark for a while, every connection is dropped. Before a request
    // that may hash a password, coming is the hash's size: its memory is
    // counted before it is taken, so that a flood that fills the limit is
    // reset first. False when the socket cannot be bound again.
    bool check(Listener& listener, SpareDescriptors& spare, std::size_t coming = 0);

    // The serving loop's news: the connection whose request is under way,
    // that none is, and one whose request has been answered. A ZMTP 2.0
    // peer's request comes with no connection named (fd -1): while one is
    // in hand, or was answered of late, every ZMTP 2.0 connection is spared.
    void in_hand(int fd)
    {
        inHand_ = fd;
        handling_ = true;
    }
    void none_in_hand()
    {
        inHand_ = -1;
        handling_ = false;
    }
    void answered(int fd, Clock::time_point now)
    {
        if (fd >= 0) {
            answered_[fd] = now;
        } else {
            unnamedAnswered_ = now;
        }
    }

    // Whether the resident size can be read; the guard works without it.
    bool reads_resident() const { return meter_.works(); }
    const std::string& meter_problem() const { return meter_.problem(); }

    // The memory in use and the mark above which every connection is
    // dropped, for the reading taken now; settles() marks a drop made then.
    struct Reading {
        std::size_t resident;  // 0 without a statm file
        std::size_t inUse;     // 0 when the resident size alone said enough
        std::size_t hash;      // of it, the password hash's
        std::size_t mark;
        bool over;
    };
    Reading read(Clock::time_point now, std::size_t coming = 0);
    void dropped(Clock::time_point now, bool everyConnection);

    // What read() decides from what it read: the resident size (0 when it
    // cannot be read), then, when asked for, the allocator's memory in use
    // and the hash's. Apart so that tests can play readings to it.
    Reading decide(Clock::time_point now, std::size_t resident,
                   const std::function<std::size_t(std::size_t)>& allocated,
                   const std::function<std::size_t()>& hash);

    // Whether memory is to be read again soon: the last reading was over a
    // quarter of the limit or a MiB above the one before, or a drop is
    // settling.
    bool near_limit() const
    {
        return lastReading_ > limit_ / 4 || lastReading_ > readingBefore_ + kMib || settling_;
    }

private:
    ResidentMeter meter_;
    std::size_t limit_;
    std::size_t floor_ = 0;  // allocator memory that stays, as last settled
    std::size_t lastReading_ = 0;
    std::size_t readingBefore_ = 0;  // the reading before the last
    bool settling_ = false;          // a drop was made; its memory is coming back
    Clock::time_point settledAt_{};  // when the least reading since the drop is the floor
    std::size_t leastSinceDrop_ = 0;
    Clock::time_point lastTrim_{};
    int inHand_ = -1;
    bool handling_ = false;
    std::optional<Clock::time_point> unnamedAnswered_;     // a ZMTP 2.0 peer's, last
    std::unordered_map<int, Clock::time_point> answered_;  // by descriptor, when
    // Since memory went over the mark, or since the last drop of every
    // connection: when, and what was in use but the hash.
    bool overNow_ = false;
    Clock::time_point overSince_{};
    std::size_t heldAtReset_ = 0;
    bool droppedAll_ = false;  // the drop settling was one of every connection
};
}  // namespace dev_server
