// The development server's memory guard, fed readings by the test: when it
// drops every connection, and how far the mark moves for memory that stays
// after a drop, for memory that comes back late, and for a password hash.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "memory_guard.h"

namespace {

using dev_server::Clock;
using dev_server::kMib;
using dev_server::MemoryGuard;
using std::chrono::milliseconds;

// One reading: when (ms after the first), the resident size, what the
// allocator has handed out and the hash under way, in MiB; whether the
// guard drops every connection then (as check() does when it is over), and
// the mark and the verdict it must come to.
struct Step {
    int atMs;
    std::size_t residentMib;
    std::size_t allocatedMib;
    std::size_t hashMib;
    std::size_t markMib;
    bool over;
};

void play(MemoryGuard& guard, const Step* steps, std::size_t count)
{
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const Step& step = steps[i];
        const auto now = start + milliseconds(step.atMs);
        const MemoryGuard::Reading reading = guard.decide(
            now, step.residentMib * kMib, [&](std::size_t) { return step.allocatedMib * kMib; },
            [&] { return step.hashMib * kMib; });
        EXPECT_EQ(reading.mark / kMib, step.markMib) << "at " << step.atMs << " ms";
        EXPECT_EQ(reading.over, step.over) << "at " << step.atMs << " ms";
        if (reading.over) {
            guard.dropped(now, true);
        }
    }
}

// A drop's memory comes back once libzmq's I/O thread has ended the
// connections, late on a busy machine: the readings meanwhile are the
// flood's, not memory that stays, and must not raise the mark; nor may a
// flood that comes back before them go past it.
TEST(MemoryGuardTest, MemoryThatComesBackLateAfterADropRaisesNoMark)
{
    MemoryGuard guard(32 * kMib, "/dev/null");
    const Step steps[] = {
        {0, 20, 18, 0, 32, false},   // under the limit: only the resident size is read
        {1, 80, 70, 0, 32, true},    // over: drop
        {2, 80, 70, 0, 32, true},    // nothing has come back yet: over all the same
        {3, 82, 72, 0, 32, true},    // new connections flood meanwhile
        {20, 75, 4, 0, 32, false},   // it has come back
        {40, 60, 30, 0, 32, false},  // a new flood, under the limit
        {300, 60, 40, 0, 32, true},  // settled: the mark is the limit again
    };
    play(guard, steps, std::size(steps));
}

// Memory that stays handed out after a drop (accounts) raises the mark by
// what stays, once the drop has settled: each check must not drop again.
TEST(MemoryGuardTest, MemoryThatStaysAfterADropRaisesTheMarkByWhatStays)
{
    MemoryGuard guard(32 * kMib, "/dev/null");
    const Step steps[] = {
        {0, 50, 40, 0, 32, true},    // over: drop
        {10, 45, 30, 0, 32, false},  // 30 MiB stays
        {100, 45, 31, 0, 32, false},
        {260, 45, 31, 0, 38, false},  // settled: 30 MiB stays, a quarter of the limit above it
        {270, 45, 36, 0, 38, false},
        {280, 48, 39, 0, 38, true},   // past it: drop
        {600, 40, 30, 0, 38, false},  // the least since that drop: 30 MiB again
    };
    play(guard, steps, std::size(steps));
}

// A password hash under way holds memory that no drop frees: it counts as
// memory in use, and where it fills most of the limit the connections get an
// eighth of the limit beside it.
TEST(MemoryGuardTest, AHashUnderWayLeavesTheConnectionsAnEighthOfTheLimit)
{
    MemoryGuard guard(64 * kMib, "/dev/null");
    const Step steps[] = {
        {0, 60, 40, 0, 64, false},  // under the limit
        {1, 90, 6, 64, 72, false},  // a hash of 64 MiB beside 6 MiB of connections
        {2, 96, 8, 64, 72, false},  {3, 100, 9, 64, 72, true},  // 9 MiB beside it: drop
        {300, 75, 2, 0, 64, false},                             // the hash is done; settled
        {301, 75, 70, 0, 64, true},                             // without a hash, the limit itself
    };
    play(guard, steps, std::size(steps));
}

// Where the hash leaves room under the limit, the limit holds as it is.
TEST(MemoryGuardTest, AHashUnderAFarHigherLimitCountsAsMemoryInUse)
{
    MemoryGuard guard(256 * kMib, "/dev/null");
    const Step steps[] = {
        {0, 280, 190, 64, 256, false},  // 254 MiB in use, the hash's included
        {1, 290, 193, 64, 256, true},   // 257 MiB: drop
    };
    play(guard, steps, std::size(steps));
}

// Without a statm file (no /proc) the guard counts the memory in use at
// every reading, and says why it cannot read the resident size.
TEST(MemoryGuardTest, WithoutStatmTheMemoryInUseDecides)
{
    const std::string missing = "/nonexistent-corvane/statm";
    MemoryGuard guard(32 * kMib, missing.c_str());
    EXPECT_FALSE(guard.reads_resident());
    EXPECT_EQ(guard.meter_problem(), missing + ": " + std::strerror(ENOENT));
    const Step steps[] = {
        {0, 0, 10, 0, 32, false},
        {1, 0, 30, 0, 32, false},
        {2, 0, 33, 0, 32, true},
    };
    play(guard, steps, std::size(steps));
    if (std::getenv("ASAN_OPTIONS") != nullptr) {
        return;  // a sanitizer's allocator, which mallinfo2 does not see
    }
    // The real reading counts what the allocator has handed out.
    MemoryGuard real(32 * kMib, missing.c_str());
    const std::string held(std::size_t{4} << 20, 'x');
    EXPECT_GE(real.read(Clock::now()).inUse, held.size());
}

TEST(MemoryGuardTest, AStatmFileIsRead)
{
    MemoryGuard guard(32 * kMib);
    EXPECT_TRUE(guard.reads_resident()) << guard.meter_problem();
    EXPECT_EQ(guard.meter_problem(), "");
    EXPECT_GT(guard.read(Clock::now()).resident, 0U);
}

}  // namespace
