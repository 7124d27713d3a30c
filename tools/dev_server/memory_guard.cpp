#include "memory_guard.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "server_log.h"

namespace dev_server {
namespace {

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
// allocator, the resident size.
std::size_t memory_in_use([[maybe_unused]] std::size_t resident)
{
#ifdef CORVANE_OWN_ALLOCATOR
    return resident;
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

}  // namespace

ResidentMeter::ResidentMeter() : fd_(open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}

ResidentMeter::~ResidentMeter()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::size_t ResidentMeter::bytes() const
{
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

bool MemoryGuard::check(Listener& listener, SpareDescriptors& spare)
{
    const std::size_t resident = meter_.bytes();
    residentBefore_ = lastResident_;
    lastResident_ = resident;
    if (resident <= limit_ && !settling_) {
        floor_ = 0;
        return true;
    }
    if (settling_) {
        // What the dropped connections held has been freed by now: the
        // pages that it left wholly free go back to the system.
        malloc_trim(0);
    }
    const std::size_t inUse = memory_in_use(resident);
    if (settling_) {
        floor_ = inUse;
        settling_ = false;
    }
    floor_ = std::min(floor_, inUse);
    const std::size_t mark = floor_ <= limit_ - limit_ / 4 ? limit_ : floor_ + limit_ / 4;
    if (inUse <= mark) {
        return true;
    }
    log_line("memory in use " + std::to_string(inUse / kMib) + " MiB (resident " +
             std::to_string(resident / kMib) + " MiB) is over the limit of " +
             std::to_string(limit_ / kMib) + " MiB: dropping every connection");
    settling_ = true;
    return drop_connections(listener, spare);
}

}  // namespace dev_server
