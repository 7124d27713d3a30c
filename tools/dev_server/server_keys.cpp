#include "server_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "server_log.h"

namespace dev_server {
namespace {

// How long a server waits for another that is making the same key file.
constexpr std::chrono::milliseconds kMakingWaitLimit{10000};
constexpr std::chrono::milliseconds kMakingWaitNotice{500};  // then it says that it waits

bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::optional<ServerKeys> new_pair(const std::string& path)
{
    const std::optional<std::string> publicPath = key_file::public_path_for(path);
    if (!publicPath) {
        std::fprintf(stderr,
                     "corvane-dev-server: key file '%s' does not exist; a new pair is made only "
                     "for a name that ends in _secret (such as server.key_secret), so that its "
                     "public certificate (server.key) can stand beside it\n",
                     path.c_str());
        return std::nullopt;
    }
    if (exists(*publicPath)) {
        std::fprintf(stderr,
                     "corvane-dev-server: key file '%s' does not exist, but '%s' does, where "
                     "its public certificate would go: a new pair is never written over a file; "
                     "remove that one, or give the key file that belongs to it\n",
                     path.c_str(), publicPath->c_str());
        return std::nullopt;
    }
    std::optional<key_file::KeyPair> pair = key_file::fresh_pair();
    if (!pair) {
        std::fprintf(stderr, "corvane-dev-server: no key could be made: %s\n", zmq_strerror(errno));
        return std::nullopt;
    }
    return ServerKeys(*pair, /*newPair=*/true, publicPath);
}

// Takes the lock on the directory of path, for making a key file there: -1
// without one where the directory cannot be opened (the link that puts the
// pair in place never overwrites, so the lock only spares a second server
// a failed start); -2, with the reason on stderr, when it is not had in time.
int lock_for_making(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (errno != EWOULDBLOCK || waited >= kMakingWaitLimit) {
            std::fprintf(stderr, "corvane-dev-server: key file '%s': %s%s; not starting\n",
                         path.c_str(),
                         errno == EWOULDBLOCK ? "the lock on its directory was held for 10 s"
                                              : "cannot lock its directory: ",
                         errno == EWOULDBLOCK ? "" : std::strerror(errno));
            close(fd);
            return -2;
        }
        if (!told && waited >= kMakingWaitNotice) {
            // Another server making the same key, or another program.
            std::fprintf(stderr,
                         "corvane-dev-server: key file '%s' is missing, and its directory is "
                         "locked; waiting up to 10 s for whoever makes a key there\n",
                         path.c_str());
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

}  // namespace

ServerKeys::~ServerKeys()
{
    key_file::wipe(pair.secretKey);
    release_lock();
}

ServerKeys::ServerKeys(ServerKeys&& other) noexcept
    : pair(std::move(other.pair)),
      made(other.made),
      certificate(std::move(other.certificate)),
      makingLock(other.makingLock)
{
    other.makingLock = -1;
}

ServerKeys& ServerKeys::operator=(ServerKeys&& other) noexcept
{
    if (this != &other) {
        key_file::wipe(pair.secretKey);
        release_lock();
        pair = std::move(other.pair);
        made = other.made;
        certificate = std::move(other.certificate);
        makingLock = other.makingLock;
        other.makingLock = -1;
    }
    return *this;
}

void ServerKeys::release_lock()
{
    if (makingLock >= 0) {
        close(makingLock);
        makingLock = -1;
    }
}

std::optional<ServerKeys> load_server_keys(const std::string& path)
{
    int lock = -1;
    if (!exists(path)) {
        // Another server may be making it: once it has, or has given up,
        // the file is whole, or still not there.
        if ((lock = lock_for_making(path)) == -2) {
            return std::nullopt;
        }
        if (!exists(path)) {
            std::optional<ServerKeys> made = new_pair(path);
            if (made) {
                made->makingLock = lock;
            } else if (lock >= 0) {
                close(lock);
            }
            return made;
        }
        if (lock >= 0) {
            close(lock);
        }
    }
    key_file::Result result = key_file::read(path);
    if (!result.keys) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", result.error.c_str());
        return std::nullopt;
    }
    ServerKeys keys(*result.keys, /*newPair=*/false, key_file::public_path_for(path));
    key_file::wipe(result.keys->secretKey);
    if (keys.certificate) {
        // Named only when it is this key's public certificate: a file there
        // that holds the secret key too must never be handed to clients.
        const key_file::Result beside = key_file::read_public(*keys.certificate);
        if (beside.keys && beside.keys->publicKey != keys.pair.publicKey) {
            log_line("the certificate " + printable(*keys.certificate, PATH_MAX) +
                     " beside the key file holds another key; give clients the public key "
                     "printed here");
        } else if (!beside.keys && exists(*keys.certificate)) {
            log_line("the file beside the key file is not its public certificate: " +
                     printable(beside.error, PATH_MAX) +
                     "; give clients the public key printed here");
        }
        if (!beside.keys || beside.keys->publicKey != keys.pair.publicKey) {
            keys.certificate.reset();
        }
    }
    return keys;
}

bool save_made_keys(const std::string& path, ServerKeys& keys)
{
    key_file::Result result = key_file::save_pair(*keys.certificate, path, keys.pair);
    keys.release_lock();
    if (result.keys) {
        key_file::wipe(result.keys->secretKey);
    } else {
        std::fprintf(stderr, "corvane-dev-server: %s\n", result.error.c_str());
        return false;
    }
    // The mode as it is, told by the file itself.
    struct stat info {};
    char mode[8] = "?";
    if (stat(path.c_str(), &info) == 0) {
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777U));
    }
    log_line("made a new key pair: the secret certificate " + printable(path, PATH_MAX) +
             " (mode " + mode + ") and the public one " + printable(*keys.certificate, PATH_MAX));
    return true;
}

bool make_curve_server(void* socket, key_file::KeyPair& pair)
{
    const int server = 1;
    const bool keyed = zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof server) == 0 &&
                       zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, pair.secretKey.data(),
                                      pair.secretKey.size()) == 0;
    key_file::wipe(pair.secretKey);  // libzmq has it now
    if (!keyed) {
        std::fprintf(stderr, "corvane-dev-server: cannot set the CURVE key: %s\n",
                     zmq_strerror(errno));
        return false;
    }
    return true;
}

}  // namespace dev_server
