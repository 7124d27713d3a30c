#include "client/connection_watch.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace connection_watch {

Heard heard(int fd)
{
    Heard heard;
    tcp_info info{};
    socklen_t size = sizeof info;
    // A kernel too old to count the bytes gives a shorter structure.
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return heard;
    }
    heard.bytes = static_cast<std::int64_t>(info.tcpi_bytes_received);
    heard.lastMs = info.tcpi_last_data_recv;
    return heard;
}

}  // namespace connection_watch
