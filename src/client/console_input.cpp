#include "client/console_input.h"

#include <cerrno>
#include <unistd.h>

namespace console_input {
namespace {

int failedErrno = 0;
int inputFd = -1;
WaitFn waitFn = nullptr;

ssize_t refill(void* cookie, char* buffer, size_t size)
{
    const int fd = *static_cast<int*>(cookie);
    for (;;) {
        if (const int error = waitFn(fd); error != 0) {
            failedErrno = error;
            return -1;
        }
        // Readable, hung up or failed: the read says which.
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;  // a descriptor shared in non-blocking mode waits again
        }
        failedErrno = errno;
        return -1;
    }
}

}  // namespace

std::FILE* open(int fd, WaitFn wait)
{
    inputFd = fd;
    waitFn = wait;
    const cookie_io_functions_t functions = {refill, nullptr, nullptr, nullptr};
    return fopencookie(&inputFd, "r", functions);
}

int read_errno()
{
    return failedErrno;
}

}  // namespace console_input
