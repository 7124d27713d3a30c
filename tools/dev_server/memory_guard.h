// Keeps the development server's memory under a limit: libzmq counts only
// whole messages against its queue limits, so parts marked "more" that never
// end grow without bound, and above the limit every connection is dropped.
#pragma once

#include <cstddef>

#include "descriptors.h"
#include "listener.h"

namespace dev_server {

inline constexpr std::size_t kMib = std::size_t{1} << 20;

// The server's resident size, from /proc/self/statm. The file stays open, so
// that it can be read when every other descriptor is taken.
class ResidentMeter {
public:
    ResidentMeter();
    ~ResidentMeter();
    ResidentMeter(const ResidentMeter&) = delete;
    ResidentMeter& operator=(const ResidentMeter&) = delete;

    bool works() const { return fd_ >= 0; }

    // In bytes; 0 when it cannot be read.
    std::size_t bytes() const;

private:
    int fd_;
};

// The resident size is read first, as it is cheap; only above the limit is
// the memory that the allocator has handed out counted (mallinfo2), and that
// decides. Freed memory that the allocator keeps for reuse (small parts
// leave it in pieces that cannot go back to the system) is not the
// connections' and raises no mark. Memory that stays handed out after a
// drop (accounts) raises the mark by what was left, so that each check does
// not drop again.
class MemoryGuard {
public:
    explicit MemoryGuard(std::size_t limit) : limit_(limit) {}

    // False when the socket cannot be bound again.
    bool check(Listener& listener, SpareDescriptors& spare);

    bool works() const { return meter_.works(); }

    // Whether memory is to be read again soon: the last reading was over a
    // quarter of the limit or a MiB above the one before, or a drop is
    // settling.
    bool near_limit() const
    {
        return lastResident_ > limit_ / 4 || lastResident_ > residentBefore_ + kMib || settling_;
    }

private:
    ResidentMeter meter_;
    std::size_t limit_;
    std::size_t floor_ = 0;  // the least memory in use since the last drop settled
    std::size_t lastResident_ = 0;
    std::size_t residentBefore_ = 0;  // the reading before the last
    bool settling_ = false;           // a drop was made; the next reading is the new floor
};

}  // namespace dev_server
