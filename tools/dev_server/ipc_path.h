// ipc:// paths as the development server takes them: one server a path,
// held with a lock beside it, and nobody else's file ever removed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dev_server {

// A file's identity, to tell later whether a path still names it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

bool same_file(const std::optional<FileId>& a, const std::optional<FileId>& b);

// The socket file at path, if a socket is there.
std::optional<FileId> socket_file_at(const std::string& path);

// The lock that makes an ipc:// path this server's, held on PATH.lock for
// the life of the process; its descriptor, or -1 with the reason on stderr.
int lock_ipc_path(const std::string& path);

// What is at an ipc:// path before the server binds there.
struct PathCheck {
    bool usable = false;             // nothing, or a socket left over
    std::optional<FileId> leftover;  // that socket, which the bind may replace
};

// Looks at path; when it is not usable, the reason is on stderr.
PathCheck check_ipc_path(const std::string& path);

}  // namespace dev_server
