// corvane-dev-server: a development stand-in for the Corvane server. Binds a
// ZeroMQ REP socket on the loopback interface and answers every request with
// one JSON reply, keeping accounts in memory for the life of the process.
// With a key file it speaks CURVE only, and with allowed client keys it
// answers libzmq's ZAP requests for that socket itself.
#include <malloc.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "arguments.h"
#include "client_keys.h"
#include "descriptors.h"
#include "dev_server.h"
#include "ipc_path.h"
#include "listener.h"
#include "server_keys.h"
#include "server_log.h"
#include "serving.h"

namespace {

using namespace dev_server;

// How long a reply sent before a stop may take to leave, and the log to be
// written out, at the end.
constexpr int kStopLingerMs = 2000;
constexpr std::chrono::milliseconds kLogFinishWait{1000};

// The start-up lines on standard output: the bound endpoint first, as
// scripts read it, then the public key that clients need and the
// certificate that holds it.
void announce(const std::string& bound, const std::optional<ServerKeys>& keys,
              const AllowedClientKeys& allowed)
{
    std::printf("corvane-dev-server: listening on %s\n", bound.c_str());
    if (keys) {
        std::printf("corvane-dev-server: public key: %s\n", keys->pair.publicKey.c_str());
        if (keys->certificate) {
            std::printf("corvane-dev-server: public certificate: %s\n", keys->certificate->c_str());
        }
        log_line("CURVE only, public key: " + keys->pair.publicKey + "; " +
                 (allowed.checked() ? "client keys allowed: " + std::to_string(allowed.size())
                                    : std::string("any client key gets in")));
    }
    std::fflush(stdout);
}

// Plain TCP is where ZMTP 2.0 peers get in and the kernel counts what each
// connection carried, so that the server can judge greetings itself.
bool judges_greetings(const endpoint::Endpoint& bindPoint, const std::optional<ServerKeys>& keys)
{
    return !keys && bindPoint.ipcPath.empty();
}

// With a key the socket takes CURVE clients only, and with client keys to
// check, the ZAP handler is bound first: without it every client gets in.
bool secure(void* context, void* socket, ServerKeys& keys, Serving& serving)
{
    key_file::KeyPair forSocket = keys.pair;
    if (!keys.made) {
        key_file::wipe(keys.pair.secretKey);  // only a new pair is still to be written
    }
    if (!make_curve_server(socket, forSocket)) {
        return false;
    }
    if (serving.allowed.checked() && !serving.zap.bind(context)) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind the ZAP handler on %s: %s\n",
                     zap::kEndpoint, zmq_strerror(errno));
        return false;
    }
    return true;
}

// Closes the sockets and the context. After a stop, the reply to the
// request in hand, sent by now, is still on its way, and gets a short while
// to leave; the requests not yet read stay unread.
void close_all(void* context, void* socket, void* monitor, Serving& serving, bool stopped)
{
    if (stopped) {
        const int linger = kStopLingerMs;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    }
    serving.zap.close();
    // The socket stops sending events before its monitor goes: one sent to
    // a monitor already closed is never freed.
    zmq_socket_monitor(socket, nullptr, 0);
    zmq_close(monitor);
    zmq_close(socket);
    zmq_ctx_term(context);
}

// Said once, where the guard cannot read the resident size (no /proc).
void say_how_memory_is_counted(const MemoryGuard& memory)
{
    if (!memory.reads_resident()) {
        log_line("cannot read " + memory.meter_problem() +
                 "; the memory guard counts what the allocator has handed out instead");
    }
}

// The first bind, with the spare descriptors given up for it as for every
// later one; then they are taken again, and as many again must be free for
// the first connections. false, said on standard error, when either fails.
bool bind_first(Listener& listener, const std::string& address, std::optional<FileId> replaceable,
                SpareDescriptors& spare)
{
    spare.release();
    if (const std::optional<std::string> why = bind_listener(listener, address, replaceable)) {
        std::fprintf(stderr, "corvane-dev-server: cannot bind %s: %s\n", address.c_str(),
                     why->c_str());
        return false;
    }
    if (!room_to_serve(spare)) {
        std::fprintf(stderr,
                     "corvane-dev-server: too few file descriptors: the server keeps %zu free "
                     "for its connections and its own use, and the open-file limit (ulimit -n) "
                     "is %llu\n",
                     2 * SpareDescriptors::kCount, open_file_limit());
        return false;
    }
    return true;
}

int run(int argc, char** argv)
{
    Arguments arguments;
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }
    // The log's thread starts before the server takes descriptors: under a
    // flood it may have none left, and a thread started then was seen to
    // trip the sanitizer build (whose checks need a descriptor of their own).
    start_log();
    const endpoint::Endpoint& bindPoint = *arguments.bindPoint;
    std::optional<ServerKeys> keys;
    if (arguments.keyFile && !(keys = load_server_keys(*arguments.keyFile))) {
        return 1;
    }
    Serving serving(arguments.maxMemory,
                    AllowedClientKeys(arguments.allowedKeys, arguments.allowedKeysDirectory));
    serving.store.maxAccounts = arguments.maxAccounts;
    if (!serving.allowed.load()) {
        return 1;
    }

    // Message buffers of more than 256 KiB get pages of their own, which go
    // back to the system as soon as they are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!dev_server::init()) {
        std::fputs("corvane-dev-server: the password hashing library cannot start\n", stderr);
        return 1;
    }
    raise_open_file_limit();
    if (!enough_descriptors_to_start()) {
        return 1;
    }
    install_signal_handlers();

    void* context = zmq_ctx_new();
    void* socket = context != nullptr ? zmq_socket(context, ZMQ_REP) : nullptr;
    if (socket == nullptr) {
        std::fprintf(stderr, "corvane-dev-server: cannot open a ZeroMQ socket: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    if (set_socket_options(socket, bindPoint.ipv6, judges_greetings(bindPoint, keys)) != 0 ||
        (keys && !secure(context, socket, *keys, serving))) {
        return 1;
    }
    void* monitor = open_monitor(context, socket);
    if (monitor == nullptr) {
        std::fprintf(stderr, "corvane-dev-server: cannot watch the socket: %s\n",
                     zmq_strerror(errno));
        return 1;
    }
    Listener listener;
    listener.socket = socket;
    listener.ipcPath = bindPoint.ipcPath;
    int lock = -1;
    if (!listener.ipcPath.empty()) {
        lock = lock_ipc_path(listener.ipcPath);
        if (lock < 0) {
            return 1;  // the lock file is another server's
        }
    }
    int status = 1;
    // The path is looked at right before the bind, which never removes
    // what was not there then.
    PathCheck path{true, std::nullopt};
    say_how_memory_is_counted(serving.memory);
    if (!dev_server::prepare(serving.store)) {
        std::fputs("corvane-dev-server: the password hashing library failed\n", stderr);
    } else if ((!listener.ipcPath.empty() && !(path = check_ipc_path(listener.ipcPath)).usable) ||
               !bind_first(listener, bindPoint.text, path.leftover, serving.spare)) {
        // check_ipc_path or bind_first said why.
    } else if (!keys || !keys->made || save_made_keys(*arguments.keyFile, *keys)) {
        if (keys) {
            key_file::wipe(keys->pair.secretKey);
        }
        announce(listener.endpoint, keys, serving.allowed);
        status = serve(listener, monitor, serving);
    }
    if (keys) {
        key_file::wipe(keys->pair.secretKey);
    }
    close_all(context, socket, monitor, serving, status == 0);
    listener.remove_file();
    if (lock >= 0) {
        // Removed while still held, so that no other server locks a file
        // that is about to go.
        unlink((listener.ipcPath + ".lock").c_str());
        close(lock);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!check_standard_descriptors()) {
        return 1;
    }
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        log_error(std::string("corvane-dev-server: ") + e.what());
    }
    finish_log(kLogFinishWait);
    return status;
}
