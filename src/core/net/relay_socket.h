#pragma once
// What the relay agent asks of the kernel about its TCP connection to the
// relay, by file descriptor. Linux only; where the kernel refuses, nothing
// changes (keep-alive) or nothing is known (acknowledged bytes).
#include <cstdint>
#include <optional>

namespace vex {

// Turns on TCP keep-alive probes: the first after 60 s without traffic,
// then every 10 s, the connection failing after 6 unanswered ones. The
// agent's pings find a dead relay sooner; these also cover the time the
// agent holds the relay back and does not judge it (relay_liveness.h), and
// a kernel whose NAT mapping would otherwise lapse in between.
void setRelayKeepAlive(int fd);

// The connection's queues in the kernel: how many of our bytes the peer's
// TCP has acknowledged in all (tcpi_bytes_acked; absent when the kernel does
// not say), whether some of ours still wait in the send queue, sent or not,
// for its acknowledgement, and whether some of its bytes wait, unread, in
// the receive queue.
struct SocketQueues {
    std::optional<std::uint64_t> acked;
    bool sendWaiting = false;
    bool receiveWaiting = false;
};
SocketQueues socketQueues(int fd);

}  // namespace vex
