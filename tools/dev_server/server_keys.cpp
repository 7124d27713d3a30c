#include "server_keys.h"

#include <sys/stat.h>
#include <zmq.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "server_log.h"

namespace dev_server {
namespace {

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
                     "corvane-dev-server: key file '%s' does not exist, but '%s' does: a new "
                     "pair would stand beside a certificate of another key; remove that one, or "
                     "give the key file that belongs to it\n",
                     path.c_str(), publicPath->c_str());
        return std::nullopt;
    }
    std::optional<key_file::KeyPair> pair = key_file::fresh_pair();
    if (!pair) {
        std::fprintf(stderr, "corvane-dev-server: no key could be made: %s\n", zmq_strerror(errno));
        return std::nullopt;
    }
    return ServerKeys{*pair, /*made=*/true, publicPath};
}

}  // namespace

std::optional<ServerKeys> load_server_keys(const std::string& path)
{
    if (!exists(path)) {
        return new_pair(path);
    }
    const key_file::Result result = key_file::read(path);
    if (!result.keys) {
        std::fprintf(stderr, "corvane-dev-server: %s\n", result.error.c_str());
        return std::nullopt;
    }
    ServerKeys keys{*result.keys, /*made=*/false, key_file::public_path_for(path)};
    if (keys.certificate) {
        const key_file::Result beside = key_file::read_public(*keys.certificate);
        if (beside.keys && beside.keys->publicKey != keys.pair.publicKey) {
            log_line("the certificate " + printable(*keys.certificate, PATH_MAX) +
                     " beside the key file holds another key; give clients the public key "
                     "printed here");
        }
        if (!beside.keys || beside.keys->publicKey != keys.pair.publicKey) {
            keys.certificate.reset();
        }
    }
    return keys;
}

bool save_made_keys(const std::string& path, const ServerKeys& keys)
{
    const key_file::Result result = key_file::save_pair(*keys.certificate, path, keys.pair);
    if (!result.keys) {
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
