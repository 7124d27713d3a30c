// Loaded into the client (or the development server) with LD_PRELOAD by the
// tests to make its calls fail on request: ZMQ_FAULT_CALL names the call
// (zmq_socket, zmq_bind, zmq_send, zmq_msg_recv, zmq_poll, poll, in which
// the client waits, inotify_init1, with which the server watches a
// directory, or zmq_getsockopt, for ZMQ_EVENTS only),
// ZMQ_FAULT_ERRNO the error, and ZMQ_FAULT_COUNT how many calls fail before
// the rest reach libzmq (all of them when it is not set). write is faulted
// only on standard error, the server's log, as a full disk would: with
// ZMQ_FAULT_SHORT=N the first of its failing calls writes N bytes at most
// and returns that, a short write, before the rest fail. ZMQ_RAISE_AFTER
// names a call after whose first success the program gets SIGTERM, as if a
// stop came just then (zmq_msg_recv: the first request that a REP socket
// receives, while the server handles it). ZMQ_PAUSE_AFTER names a call
// after each success of which the calling thread sleeps ZMQ_PAUSE_MS
// milliseconds, as a thread that the system runs no further just then
// (zmq_bind: right after the server binds, before it does anything else).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <thread>

namespace {

int remainingFailures = -2;  // -2: not read yet; -1: every call fails

bool should_fail(const char* call)
{
    const char* target = std::getenv("ZMQ_FAULT_CALL");
    if (target == nullptr || std::strcmp(target, call) != 0) {
        return false;
    }
    if (remainingFailures == -2) {
        const char* count = std::getenv("ZMQ_FAULT_COUNT");
        remainingFailures = count != nullptr ? std::atoi(count) : -1;
    }
    if (remainingFailures == 0) {
        return false;
    }
    if (remainingFailures > 0) {
        --remainingFailures;
    }
    const char* error = std::getenv("ZMQ_FAULT_ERRNO");
    errno = error != nullptr ? std::atoi(error) : EFAULT;
    return true;
}

// Raises SIGTERM once, after the first success of the call named.
void raise_after(const char* call)
{
    static bool raised = false;
    const char* target = std::getenv("ZMQ_RAISE_AFTER");
    if (!raised && target != nullptr && std::strcmp(target, call) == 0) {
        raised = true;
        std::raise(SIGTERM);
    }
}

void pause_after(const char* call)
{
    const char* target = std::getenv("ZMQ_PAUSE_AFTER");
    const char* ms = std::getenv("ZMQ_PAUSE_MS");
    if (target != nullptr && ms != nullptr && std::strcmp(target, call) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
}

template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* zmq_socket(void* context, int type)
{
    if (should_fail("zmq_socket")) {
        return nullptr;
    }
    static const auto real = next<void* (*)(void*, int)>("zmq_socket");
    return real(context, type);
}

extern "C" int zmq_bind(void* socket, const char* endpoint)
{
    if (should_fail("zmq_bind")) {
        return -1;
    }
    static const auto real = next<int (*)(void*, const char*)>("zmq_bind");
    const int bound = real(socket, endpoint);
    if (bound == 0) {
        pause_after("zmq_bind");
    }
    return bound;
}

// Only the program's own reads of a socket's events: zmq_poll reads them
// too, from inside libzmq.
extern "C" int zmq_getsockopt(void* socket, int option, void* value, size_t* size)
{
    static const auto real = next<int (*)(void*, int, void*, size_t*)>("zmq_getsockopt");
    const char* target = std::getenv("ZMQ_FAULT_CALL");
    if (option == ZMQ_EVENTS && target != nullptr && std::strcmp(target, "zmq_getsockopt") == 0) {
        static const void* const libzmq = [] {
            Dl_info library{};
            return dladdr(reinterpret_cast<void*>(real), &library) != 0 ? library.dli_fbase
                                                                        : nullptr;
        }();
        Dl_info caller{};
        const bool fromLibzmq =
            dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fbase == libzmq;
        if (!fromLibzmq && should_fail("zmq_getsockopt")) {
            return -1;
        }
    }
    return real(socket, option, value, size);
}

extern "C" int zmq_send(void* socket, const void* buf, size_t len, int flags)
{
    if (should_fail("zmq_send")) {
        return -1;
    }
    static const auto real = next<int (*)(void*, const void*, size_t, int)>("zmq_send");
    return real(socket, buf, len, flags);
}

extern "C" int zmq_msg_recv(zmq_msg_t* message, void* socket, int flags)
{
    if (should_fail("zmq_msg_recv")) {
        return -1;
    }
    static const auto real = next<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_recv");
    const int received = real(message, socket, flags);
    // Only a request on a REP socket: not a monitor's event, nor a ZAP
    // handler's question.
    int type = 0;
    size_t size = sizeof type;
    if (received >= 0 && zmq_getsockopt(socket, ZMQ_TYPE, &type, &size) == 0 && type == ZMQ_REP) {
        raise_after("zmq_msg_recv");
    }
    return received;
}

extern "C" int zmq_poll(zmq_pollitem_t* items, int count, long timeout)
{
    if (should_fail("zmq_poll")) {
        return -1;
    }
    static const auto real = next<int (*)(zmq_pollitem_t*, int, long)>("zmq_poll");
    return real(items, count, timeout);
}

// Only the client's own waits, which watch two descriptors or more; the
// messaging library's own polls watch one.
extern "C" int poll(pollfd* items, nfds_t count, int timeout)
{
    if (count >= 2 && should_fail("poll")) {
        return -1;
    }
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    return real(items, count, timeout);
}

extern "C" int inotify_init1(int flags)
{
    if (should_fail("inotify_init1")) {
        return -1;
    }
    static const auto real = next<int (*)(int)>("inotify_init1");
    return real(flags);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd != STDERR_FILENO) {
        return real(fd, buf, count);
    }
    static bool cutShort = std::getenv("ZMQ_FAULT_SHORT") != nullptr;
    if (should_fail("write")) {
        if (cutShort) {
            cutShort = false;
            const auto most = static_cast<size_t>(std::atol(std::getenv("ZMQ_FAULT_SHORT")));
            return real(fd, buf, count < most ? count : most);
        }
        return -1;
    }
    return real(fd, buf, count);
}
