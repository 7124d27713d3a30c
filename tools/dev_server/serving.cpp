#include "serving.h"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "server_log.h"

namespace dev_server {
namespace {

using std::chrono::milliseconds;

// How often resident memory is read while a connection is open, and how
// soon a stop signal is noticed; while memory grows fast or is over a
// quarter of the limit, it is read far more often: 64 connections flooding
// over loopback bring some 10 MiB a millisecond. A request under way (a
// password hash takes about 100 ms) is on the worker's thread and holds up
// no reading.
constexpr milliseconds kCheckInterval{5};
constexpr milliseconds kNearLimitCheckInterval{1};
constexpr milliseconds kQuietCheckInterval{1000};
// With no connection, nothing can make memory grow: the server sleeps, and
// wakes this often at most to notice a stop whose signal came just before
// its wait began (a signal during the wait ends it at once).
constexpr milliseconds kIdleWait{1000};
// How often the directory of client keys is looked at: a change is in
// force within two of these.
constexpr milliseconds kKeysCheckInterval{1000};
constexpr milliseconds kDescriptorDropSpacing{
    1000};  // drops for want of descriptors at most this often
// How long a stop waits for the client of the request in hand to take its
// reply and go.
constexpr milliseconds kStopReplyWait{2000};

volatile std::sig_atomic_t stopRequested = 0;
int inHandAtStop = -1;  // the connection of the request that a stop came during

extern "C" void request_stop(int /*sig*/)
{
    stopRequested = 1;
}

// Answers one of libzmq's questions about a CURVE client: a key on the
// lists gets in, any other is refused and logged. False when messaging
// fails.
bool answer_zap_request(Serving& serving)
{
    const zap::Answer answer = serving.zap.answer_one([&serving](const zap::Request& request) {
        if (serving.allowed.allows(request.clientKey)) {
            return true;
        }
        log_line("refused client key " + request.clientKey + " from " + printable(request.address) +
                 ": not allowed");
        return false;
    });
    switch (answer) {
    case zap::Answer::kMalformed:
        log_line("refused a connection: its ZAP request was not one for a CURVE client key");
        return true;
    case zap::Answer::kFailed:
        log_error(std::string("corvane-dev-server: answering a ZAP request failed: ") +
                  zmq_strerror(errno));
        return false;
    default: return true;
    }
}

// Receives every part of one request; the parts after the first are dropped
// and make it an error.
// One request as it came: its text, whether it had more parts, the
// connection it came on, and the client key that the ZAP handler let in
// for that connection (empty without one).
struct Received {
    std::string text;
    bool multipart = false;
    int sourceFd = -1;
    std::string clientKey;
};

bool receive_request(void* socket, Received& received)
{
    std::string& request = received.text;
    request.clear();
    received.multipart = false;
    received.sourceFd = -1;
    received.clientKey.clear();
    bool first = true;
    int more = 1;
    while (more != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, first ? 0 : ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        if (first) {
            request.assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            received.sourceFd = zmq_msg_get(&part, ZMQ_SRCFD);
            if (const char* user = zmq_msg_gets(&part, "User-Id")) {
                received.clientKey = user;
            }
        } else {
            received.multipart = true;
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
        first = false;
    }
    return true;
}

// Sends the reply to the request in hand; false when messaging fails.
bool send_reply(void* socket, const Received& request, const std::string& reply)
{
    while (zmq_send(socket, reply.data(), reply.size(), 0) < 0) {
        if (errno != EINTR) {
            log_error(std::string("corvane-dev-server: zmq_send failed: ") + zmq_strerror(errno));
            return false;
        }
    }
    if (stopRequested != 0) {
        inHandAtStop = request.sourceFd;
    }
    return true;
}

// Receives one request and hands it to the worker, whose reply
// finish_request() sends; false when messaging fails. A client whose key
// was allowed when it connected, and is no longer, gets an error reply at
// once instead: taking a key away shuts out a client that is connected
// too. Its connection completes no request, so it is closed with the quiet
// ones; the request's own descriptor may be another connection's by now,
// and is not touched.
bool start_request(Listener& listener, Serving& serving, Received& request)
{
    void* const socket = listener.socket;
    if (!receive_request(socket, request)) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        log_error(std::string("corvane-dev-server: zmq_msg_recv failed: ") + zmq_strerror(errno));
        return false;
    }
    const bool revoked = serving.allowed.checked() && !serving.allowed.allows(request.clientKey);
    if (revoked) {
        log_line("refused a request from client key " + printable(request.clientKey) +
                 ": no longer allowed");
        return send_reply(
            socket, request,
            R"({"status":"error","message":"this client's key is no longer allowed"})");
    }
    listener.connections.requested(request.sourceFd);
    serving.memory.in_hand(request.sourceFd);
    // Any request may be one that hashes a password: room is made for the
    // hash before it starts taking memory.
    if (!serving.memory.check(listener, serving.spare, serving.store.hashCost.memLimit)) {
        return false;
    }
    serving.worker.start(request.text, request.multipart);
    return true;
}

// Sends the worker's reply once it is ready; false when messaging fails.
// After a drop the reply's connection is gone, and the REP socket drops it.
bool finish_request(Listener& listener, Serving& serving, const Received& request)
{
    std::optional<RequestWorker::Done> done = serving.worker.finish();
    if (!done) {
        return true;
    }
    log_request(done->entry);
    serving.memory.none_in_hand();
    serving.memory.answered(request.sourceFd, Clock::now());
    return send_reply(listener.socket, request, done->reply);
}

// Sends the reply that the worker has ready, and hands it the next request
// once there is one and it is free; false when messaging fails.
bool take_requests(Listener& listener, Serving& serving, const zmq_pollitem_t& workerItem,
                   const zmq_pollitem_t& socketItem, Received& request)
{
    if ((workerItem.revents & ZMQ_POLLIN) != 0 && !finish_request(listener, serving, request)) {
        return false;
    }
    if ((socketItem.revents & ZMQ_POLLIN) == 0 || serving.worker.busy()) {
        return true;
    }
    if (!start_request(listener, serving, request)) {
        return false;
    }
    // Without a thread of its own the worker has answered at once.
    return serving.worker.ready_fd() >= 0 || finish_request(listener, serving, request);
}

// A stop that came while a request was handled: its client is given a
// while to take the reply and go. A libzmq client that waits for whole
// connections only (ZMQ_IMMEDIATE) loses a reply that it has not taken
// when the connection ends, even one that has arrived; the server's end
// of the connection must outlast the reading.
void let_the_reply_be_taken(Listener& listener, void* monitor)
{
    const auto deadline = Clock::now() + kStopReplyWait;
    (void)take_monitor_events(monitor, listener.connections);
    while (listener.connections.open(inHandAtStop) && Clock::now() < deadline) {
        zmq_pollitem_t item{monitor, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, kCheckInterval.count()) < 0 && errno != EINTR) {
            return;
        }
        (void)take_monitor_events(monitor, listener.connections);
    }
}

struct Timers {
    Clock::time_point nextMemoryCheck = Clock::now();
    Clock::time_point nextQuietCheck = Clock::now() + kQuietCheckInterval;
    Clock::time_point nextKeysCheck = Clock::now() + kKeysCheckInterval;
};

// The checks made on a clock: a bind again after a drop, memory, the
// directory of client keys, and connections that stay quiet.
// False when the server cannot go on.
bool timed_checks(Listener& listener, void* monitor, Serving& serving, Timers& timers,
                  Clock::time_point now)
{
    if (!listen_again(listener, serving.spare)) {
        return false;
    }
    if (listener.connections.none()) {
        // Read at once when the first connection comes.
        timers.nextMemoryCheck = now;
    } else if (now >= timers.nextMemoryCheck) {
        if (!serving.memory.check(listener, serving.spare)) {
            return false;
        }
        timers.nextMemoryCheck =
            now + (serving.memory.near_limit() ? kNearLimitCheckInterval : kCheckInterval);
    }
    if (now >= timers.nextKeysCheck) {
        // A look at a large directory comes in slices, with what waits
        // answered between them: the next slice is due at once.
        timers.nextKeysCheck = serving.allowed.refresh() ? now : now + kKeysCheckInterval;
    }
    if (now >= timers.nextQuietCheck) {
        // The monitor's news first, so that no descriptor that has just
        // been given to a new connection is taken for an old one.
        timers.nextQuietCheck = now + kQuietCheckInterval;
        (void)take_monitor_events(monitor, listener.connections);
        listener.connections.close_quiet();
    }
    return true;
}

// How long the serving loop may wait, in whole milliseconds rounded up, so
// that a check due in a fraction of one is not polled for at no wait again
// and again.
long wait_ms(const Listener& listener, const Timers& timers)
{
    const auto now = Clock::now();
    // With no connection, none can be quiet either.
    const Clock::time_point until = listener.connections.none()
                                        ? std::min(timers.nextKeysCheck, now + kIdleWait)
                                        : std::min({timers.nextKeysCheck, timers.nextQuietCheck,
                                                    timers.nextMemoryCheck, now + kCheckInterval});
    // After a drop, the next try to listen again.
    const Clock::time_point wake =
        std::min(until, listener.listenAgainAt.value_or(Clock::time_point::max()));
    return std::max<long>(0, std::chrono::ceil<milliseconds>(wake - now).count());
}

}  // namespace

void install_signal_handlers()
{
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &stop, nullptr);
    }
    // A log reader that goes away (corvane-dev-server 2>&1 | head) is no
    // reason to stop serving: the write fails, and is dropped.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int serve(Listener& listener, void* monitor, Serving& serving)
{
    Timers timers;
    auto lastDescriptorDrop = Clock::now() - kDescriptorDropSpacing;
    Received request;
    // A stop waits for the request under way: its reply is sent first.
    while (stopRequested == 0 || serving.worker.busy()) {
        // While a request is under way the REP socket reports no next one,
        // and is polled all the same: that is where it takes libzmq's news
        // of its connections, ended ones included, whose pipes go then.
        std::array<zmq_pollitem_t, 4> items = {{{monitor, 0, ZMQ_POLLIN, 0},
                                                {nullptr, serving.worker.ready_fd(), ZMQ_POLLIN, 0},
                                                {listener.socket, 0, ZMQ_POLLIN, 0},
                                                {serving.zap.socket(), 0, ZMQ_POLLIN, 0}}};
        const zmq_pollitem_t& monitorItem = items[0];
        const zmq_pollitem_t& workerItem = items[1];
        const zmq_pollitem_t& socketItem = items[2];
        const zmq_pollitem_t& zapItem = items[3];
        const int polled = serving.zap.socket() != nullptr ? 4 : 3;
        const int ready = zmq_poll(items.data(), polled, wait_ms(listener, timers));
        if (ready < 0 && errno != EINTR) {
            log_error(std::string("corvane-dev-server: zmq_poll failed: ") + zmq_strerror(errno));
            return 1;
        }
        const auto now = Clock::now();
        if (!timed_checks(listener, monitor, serving, timers, now)) {
            return 1;
        }
        if (ready <= 0) {
            continue;
        }
        if ((monitorItem.revents & ZMQ_POLLIN) != 0 &&
            take_monitor_events(monitor, listener.connections) &&
            now - lastDescriptorDrop >= kDescriptorDropSpacing) {
            // libzmq's accept loop spins on a connection that it cannot
            // take, and no new client gets in until descriptors are free.
            log_line("no descriptor left to accept a connection: dropping every connection");
            lastDescriptorDrop = now;
            if (!drop_connections(listener, serving.spare)) {
                return 1;
            }
        }
        if ((zapItem.revents & ZMQ_POLLIN) != 0 && !answer_zap_request(serving)) {
            return 1;
        }
        if (!take_requests(listener, serving, workerItem, socketItem, request)) {
            return 1;
        }
    }
    if (inHandAtStop >= 0) {
        let_the_reply_be_taken(listener, monitor);
    }
    return 0;
}

}  // namespace dev_server
