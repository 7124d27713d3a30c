#include "client/console_input.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "client/exit_signals.h"

namespace console_input {
namespace {

int failedErrno = 0;
int watchedFd = -1;
void (*watchWork)() = nullptr;

ssize_t refill(void* cookie, char* buffer, size_t size)
{
    const int fd = *static_cast<int*>(cookie);
    for (;;) {
        pollfd waits[3] = {
            {fd, POLLIN, 0}, {exit_signals::wake_fd(), POLLIN, 0}, {watchedFd, POLLIN, 0}};
        const int ready = poll(waits, 3, -1);  // negative descriptors are not polled
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // poll is never restarted; the pipe tells why it woke
            }
            failedErrno = errno;
            return -1;
        }
        if (waits[1].revents != 0) {
            exit_signals::act_on_pending();
        }
        if (waits[2].revents != 0 && watchWork != nullptr) {
            watchWork();
        }
        if (waits[0].revents == 0) {
            continue;
        }
        // Readable, hung up or failed: the read says which.
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;  // a descriptor shared in non-blocking mode waits in poll
        }
        failedErrno = errno;
        return -1;
    }
}

int inputFd = -1;

}  // namespace

std::FILE* open(int fd)
{
    inputFd = fd;
    const cookie_io_functions_t functions = {refill, nullptr, nullptr, nullptr};
    return fopencookie(&inputFd, "r", functions);
}

int read_errno()
{
    return failedErrno;
}

void also_watch(int fd, void (*work)())
{
    watchedFd = fd;
    watchWork = work;
}

}  // namespace console_input
