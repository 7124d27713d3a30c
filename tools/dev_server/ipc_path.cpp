#include "ipc_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dev_server {

bool same_file(const std::optional<FileId>& a, const std::optional<FileId>& b)
{
    return a && b && a->device == b->device && a->inode == b->inode;
}

std::optional<FileId> socket_file_at(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return FileId{info.st_dev, info.st_ino};
}

// A server that stops removes the lock file while it still holds it; one
// that is killed leaves it, and the next server takes it over, since the
// kernel has let go of the lock.
int lock_ipc_path(const std::string& path)
{
    const std::string lockPath = path + ".lock";
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::fprintf(stderr,
                         "corvane-dev-server: cannot open the lock file %s: %s; not binding\n",
                         lockPath.c_str(), std::strerror(errno));
            return -1;
        }
        struct stat held {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            std::fprintf(stderr, "corvane-dev-server: %s is not a regular file; not binding\n",
                         lockPath.c_str());
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                std::fprintf(stderr,
                             "corvane-dev-server: another server already listens on ipc://%s; not "
                             "binding\n",
                             path.c_str());
            } else {
                std::fprintf(stderr, "corvane-dev-server: cannot lock %s: %s; not binding\n",
                             lockPath.c_str(), std::strerror(error));
            }
            return -1;
        }
        // A lock on a file that a stopping server has just removed proves
        // nothing: the next server would make a new one. Open it again.
        struct stat named {};
        if (stat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return fd;
        }
        close(fd);
    }
    std::fprintf(stderr, "corvane-dev-server: %s keeps changing; not binding\n", lockPath.c_str());
    return -1;
}

// Only a stream connection that is refused proves a socket left over by a
// server that is gone; anything else there (a live or busy listener, a
// datagram or seqpacket socket, a file that is not a socket) is someone's,
// and refused.
PathCheck check_ipc_path(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {true, std::nullopt};
        }
        std::fprintf(stderr, "corvane-dev-server: cannot look at %s: %s; not binding\n",
                     path.c_str(), std::strerror(errno));
        return {};
    }
    if (!S_ISSOCK(info.st_mode)) {
        std::fprintf(stderr, "corvane-dev-server: %s exists and is not a socket; not binding\n",
                     path.c_str());
        return {};
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        std::fprintf(stderr, "corvane-dev-server: cannot probe %s: %s; not binding\n", path.c_str(),
                     std::strerror(errno));
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(probe);
    if (connected != 0 && error == ECONNREFUSED) {
        return {true, FileId{info.st_dev, info.st_ino}};
    }
    if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
        std::fprintf(
            stderr, "corvane-dev-server: another server already listens on ipc://%s; not binding\n",
            path.c_str());
    } else {
        std::fprintf(
            stderr,
            "corvane-dev-server: %s is a socket that is not known to be left over (%s); not "
            "binding\n",
            path.c_str(), std::strerror(error));
    }
    return {};
}

}  // namespace dev_server
