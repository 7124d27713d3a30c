/*
 * Finds out how many file descriptors the process can still get, and holds some back. The probes
 * open /dev/null for real and close it again, so their answer holds only for that moment, while
 * SpareDescriptors keeps its own open until release(). check_standard_descriptors() has to run
 * before other descriptors are opened, because it counts on the kernel handing out the lowest
 * closed number.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dev_server {
namespace {

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

bool descriptors_free(std::size_t count)
{
    std::vector<int> taken;
    // Reserved before the first open, so that push_back cannot throw and leave descriptors open.
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        taken.push_back(fd);
    }
    const bool free = taken.size() == count;
    for (const int fd : taken) {
        close(fd);
    }
    return free;
}

}  // namespace

bool check_standard_descriptors()
{
    // All three are asked before the loop opens anything: with 0 and 2 closed, its first open gets
    // 0 and its second gets 2.
    const bool inputClosed = is_closed(STDIN_FILENO);
    const bool outputClosed = is_closed(STDOUT_FILENO);
    const bool errorClosed = is_closed(STDERR_FILENO);
    // Opened lowest first, each lands on the lowest closed number.
    for (const bool closed : {inputClosed, outputClosed, errorClosed}) {
        if (closed) {
            (void)open("/dev/null", O_RDWR);
        }
    }
    if (outputClosed) {
        std::fputs("corvane-dev-server: standard output is closed; not starting\n", stderr);
        return false;
    }
    // Opened for reading only (1</dev/null), it loses the endpoint line as
    // a closed one would.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    // The access mode is a field, not a single flag, so it is masked out and compared.
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        std::fputs("corvane-dev-server: standard output is open for reading only; not starting\n",
                   stderr);
        return false;
    }
    return true;
}

void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot raise the open-file limit from %llu: %s\n",
                     static_cast<unsigned long long>(soft), std::strerror(errno));
    }
}

bool SpareDescriptors::take()
{
    for (int& fd : fds_) {
        // Only empty slots are filled; one whose open fails stays negative and is tried again at
        // the next call.
        if (fd < 0) {
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }
    return complete();
}

bool SpareDescriptors::complete() const
{
    return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
}

void SpareDescriptors::release()
{
    for (int& fd : fds_) {
        if (fd >= 0) {
            close(fd);
            // Marks the slot empty, so that a second release, the destructor's for one, does not
            // close a number handed out again since.
            fd = -1;
        }
    }
}

bool room_to_serve(SpareDescriptors& spare)
{
    // The spares come first, so the probe counts descriptors beyond them: with none held yet, 16
    // must be free.
    return spare.take() && descriptors_free(SpareDescriptors::kCount);
}

bool enough_descriptors_to_start()
{
    constexpr std::size_t kNeeded = 16;
    if (descriptors_free(kNeeded)) {
        return true;
    }
    std::fprintf(stderr,
                 "corvane-dev-server: too few file descriptors: the server needs %zu free to "
                 "start, and the open-file limit (ulimit -n) is %llu\n",
                 kNeeded, open_file_limit());
    return false;
}

unsigned long long open_file_limit()
{
    rlimit limit{};
    // 0 stands for a limit that could not be read.
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<unsigned long long>(limit.rlim_cur)
                                                 : 0;
}

}  // namespace dev_server
