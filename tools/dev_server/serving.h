// The development server's loop: one request at a time on the REP socket,
// the ZAP handler's questions, the monitor's news, and the checks made on a
// clock, until a stop signal comes.
#pragma once

#include <cstddef>

#include "client_keys.h"
#include "descriptors.h"
#include "dev_server.h"
#include "listener.h"
#include "memory_guard.h"
#include "request_worker.h"
#include "zap_handler.h"

namespace dev_server {

// What the loop works with, all made before the socket binds: once it has,
// connections may take every descriptor.
struct Serving {
    explicit Serving(std::size_t maxMemory, AllowedClientKeys allowedKeys)
        : memory(maxMemory), allowed(std::move(allowedKeys))
    {
    }

    Store store = make_store(interactive_hash_cost());
    RequestWorker worker{store};  // the store is its while a request is under way
    MemoryGuard memory;
    SpareDescriptors spare;
    AllowedClientKeys allowed;
    zap::Handler zap;  // bound only when client keys are checked
};

// SIGINT, SIGTERM and SIGHUP end serve(); SIGPIPE is ignored.
void install_signal_handlers();

// Serves until a stop signal (0) or a failure that it cannot go on from (1).
int serve(Listener& listener, void* monitor, Serving& serving);

}  // namespace dev_server
