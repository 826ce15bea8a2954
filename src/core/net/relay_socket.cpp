// Built apart from the other files (no unity batch, no precompiled header):
// <linux/tcp.h>, whose tcp_info has tcpi_bytes_acked, cannot share a unit
// with glibc's <netinet/tcp.h>, which Asio includes.
#include "net/relay_socket.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vex {

void setRelayKeepAlive(int fd) {
    const int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

SocketQueues socketQueues(int fd) {
    SocketQueues progress;
    int queued = 0;
    progress.sendWaiting = ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;
    queued = 0;
    progress.receiveWaiting = ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
    struct tcp_info info {};
    socklen_t size = sizeof info;
    // An older kernel fills less of the structure than this one knows.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        progress.acked = info.tcpi_bytes_acked;
    return progress;
}

}  // namespace vex
