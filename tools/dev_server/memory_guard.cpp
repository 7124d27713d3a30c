#include "memory_guard.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <cstring>
#include <limits>
#include <string>

#include "dev_server.h"

#include "server_log.h"

namespace dev_server {
namespace {

// How long after a drop the least memory in use is looked for: the dropped
// connections' memory comes back as libzmq's I/O thread ends them.
constexpr std::chrono::milliseconds kSettleTime{250};
// A connection that completed a request this lately is a client's, and is
// spared by a reset.
constexpr std::chrono::milliseconds kClientSpan{2000};
// While a drop settles, freed pages go back to the system at most this often.
constexpr std::chrono::milliseconds kTrimSpacing{10};

// A sanitizer brings an allocator of its own, which mallinfo2 does not see.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_OWN_ALLOCATOR 1
#endif

// The memory that the allocator has handed out; with a sanitizer's
// allocator, the resident size, which holds the hash's too.
std::size_t allocator_in_use([[maybe_unused]] std::size_t resident)
{
#ifdef CORVANE_OWN_ALLOCATOR
    if (resident > 0) {
        return resident;
    }
#endif
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

// The working memory of the hash under way, which the hashing library maps
// apart from the allocator.
std::size_t hash_part()
{
#ifdef CORVANE_OWN_ALLOCATOR
    return 0;
#else
    return hash_memory_in_use();
#endif
}

}  // namespace

ResidentMeter::ResidentMeter(const char* statmPath) : fd_(open(statmPath, O_RDONLY | O_CLOEXEC))
{
    if (fd_ < 0) {
        problem_ = std::string(statmPath) + ": " + std::strerror(errno);
    }
}

ResidentMeter::~ResidentMeter()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::size_t ResidentMeter::bytes() const
{
    if (fd_ < 0) {
        return 0;
    }
    std::array<char, 128> text{};
    const ssize_t size = pread(fd_, text.data(), text.size(), 0);
    if (size <= 0) {
        return 0;
    }
    // "SIZE RESIDENT SHARED ...", in pages.
    const char* begin = text.data();
    const char* end = begin + size;
    const char* field = std::find(begin, end, ' ');
    std::size_t pages = 0;
    if (field == end || std::from_chars(field + 1, end, pages).ec != std::errc()) {
        return 0;
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

MemoryGuard::Reading MemoryGuard::read(Clock::time_point now, std::size_t coming)
{
    const std::size_t resident = meter_.bytes();
    return decide(now, resident > 0 ? resident + coming : 0, allocator_in_use,
                  [coming] { return hash_part() + coming; });
}

MemoryGuard::Reading MemoryGuard::decide(Clock::time_point now, std::size_t resident,
                                         const std::function<std::size_t(std::size_t)>& allocated,
                                         const std::function<std::size_t()>& hash)
{
    Reading reading{};
    reading.resident = resident;
    readingBefore_ = lastReading_;
    lastReading_ = resident;
    reading.mark = limit_;
    if (resident > 0 && resident <= limit_ && !settling_) {
        floor_ = 0;
        return reading;
    }
    const std::size_t handedOut = allocated(resident);
    const std::size_t hashing = hash();
    reading.inUse = handedOut + hashing;
    reading.hash = hashing;
    if (resident == 0) {
        lastReading_ = reading.inUse;
    }
    if (settling_) {
        leastSinceDrop_ = std::min(leastSinceDrop_, handedOut);
        // What the dropped connections held is being freed: the pages that
        // it left wholly free go back to the system.
        if (now - lastTrim_ >= kTrimSpacing && resident > reading.inUse + limit_ / 4) {
            malloc_trim(0);
            lastTrim_ = now;
        }
        if (now >= settledAt_) {
            // Only a drop of every connection leaves a while in which none
            // can bring memory: after a reset the least reading may still
            // be the next flood's.
            floor_ = droppedAll_ ? leastSinceDrop_ : std::min(floor_, leastSinceDrop_);
            settling_ = false;
        }
    } else if (reading.inUse <= limit_) {
        floor_ = 0;
    } else {
        floor_ = std::min(floor_, handedOut);
    }
    reading.mark = floor_ <= limit_ - limit_ / 4 ? limit_ : floor_ + limit_ / 4;
    reading.mark = std::max(reading.mark, floor_ + hashing + limit_ / 8);
    reading.over = reading.inUse > reading.mark;
    return reading;
}

void MemoryGuard::dropped(Clock::time_point now, bool everyConnection)
{
    if (!settling_ || everyConnection) {
        leastSinceDrop_ = std::numeric_limits<std::size_t>::max();
        droppedAll_ = everyConnection;
    }
    settling_ = true;
    settledAt_ = now + kSettleTime;
}

bool MemoryGuard::check(Listener& listener, SpareDescriptors& spare, std::size_t coming)
{
    const auto now = Clock::now();
    const Reading reading = read(now, coming);
    if (!reading.over) {
        overNow_ = false;
        return true;
    }
    if (!overNow_) {
        overNow_ = true;
        overSince_ = now;
        heldAtReset_ = reading.inUse - reading.hash;
    }
    const std::string over =
        "memory in use " + std::to_string(reading.inUse / kMib) + " MiB" +
        (reading.resident > 0 ? " (resident " + std::to_string(reading.resident / kMib) + " MiB)"
                              : std::string()) +
        " is over the limit of " + std::to_string(limit_ / kMib) + " MiB: ";
    // Memory that goes on growing, or stays over the mark for a while
    // after a reset, is not only the reset connections'.
    if (reading.inUse - reading.hash <= heldAtReset_ + limit_ / 8 &&
        now - overSince_ < kSettleTime) {
        dropped(now, false);
        for (auto it = answered_.begin(); it != answered_.end();) {
            it = now - it->second > kClientSpan ? answered_.erase(it) : std::next(it);
        }
        // A descriptor answered before its connection was accepted was
        // another connection's.
        const bool unnamedClient = (handling_ && inHand_ < 0) ||
                                   (unnamedAnswered_ && now - *unnamedAnswered_ <= kClientSpan);
        const int reset = listener.connections.reset_unless(
            [this, unnamedClient](int fd, Clock::time_point started, bool zmtp2) {
                const auto found = answered_.find(fd);
                return (handling_ && fd == inHand_) || (zmtp2 && unnamedClient) ||
                       (found != answered_.end() && found->second >= started);
            });
        if (reset > 0) {
            log_line(over + "dropping every connection but the clients' (" + std::to_string(reset) +
                     " reset)");
        }
        return true;
    }
    log_line(over + "dropping every connection");
    dropped(now, true);
    answered_.clear();
    overSince_ = now;
    heldAtReset_ = reading.inUse - reading.hash;
    return drop_connections(listener, spare);
}

}  // namespace dev_server
