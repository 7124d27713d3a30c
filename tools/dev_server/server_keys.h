// The development server's own CURVE keys: from its key file, or a pair made
// for a key file that is not there yet, written only once the server has
// bound, so that a server that cannot start leaves nothing behind.
#pragma once

#include <optional>
#include <string>

#include "keys/key_file.h"

namespace dev_server {

struct ServerKeys {
    key_file::KeyPair pair;
    bool made = false;  // a new pair, which save_made_keys is to write
    // The public certificate beside the key file, when it holds this key.
    std::optional<std::string> certificate;
    // While a new pair is to be written: a lock on the key file's directory,
    // which other servers making the same key file wait for, and then read
    // what this one wrote.
    int makingLock = -1;

    ServerKeys() = default;
    ServerKeys(key_file::KeyPair keys, bool newPair, std::optional<std::string> publicCertificate)
        : pair(std::move(keys)), made(newPair), certificate(std::move(publicCertificate))
    {
    }
    ~ServerKeys();
    ServerKeys(ServerKeys&& other) noexcept;
    ServerKeys& operator=(ServerKeys&& other) noexcept;
    ServerKeys(const ServerKeys&) = delete;
    ServerKeys& operator=(const ServerKeys&) = delete;

    // Lets servers that wait to make the same key file go on.
    void release_lock();
};

// The keys of the key file at path, or a new pair when nothing is there and
// its name ends in _secret; nothing, with the reason on stderr, otherwise.
// Servers that make the same key file at once take turns: one makes it, and
// the others read it once it is whole.
std::optional<ServerKeys> load_server_keys(const std::string& path);

// Writes the pair made for path, and its public certificate beside it, then
// releases the lock; false, with the reason on stderr, when they cannot be
// written.
bool save_made_keys(const std::string& path, ServerKeys& keys);

// Makes socket a CURVE server with the secret key of pair, which is wiped
// here once libzmq has it; false with the reason on stderr.
bool make_curve_server(void* socket, key_file::KeyPair& pair);

}  // namespace dev_server
