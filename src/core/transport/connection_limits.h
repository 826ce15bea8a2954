#pragma once
// The limits and timeouts of a RyxServer connection, in one place (body
// limits per route are in ryx_handlers.h). Every wait on the peer is bounded:
// the connection sets the deadline through its ExpectPeer hook before each one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vex::ryx_limits {

using namespace std::chrono_literals;

inline constexpr auto kHeaderTimeout = 30s;     // from the first byte of a request to the end of its header
inline constexpr auto kIdleTimeout = 60s;       // keep-alive connection without a new request
inline constexpr auto kBodyStallTimeout = 30s;  // no body bytes for this long ends the connection
inline constexpr auto kWriteStallTimeout = 60s;
inline constexpr auto kLingerTotal = 10s;       // draining an unread body after the final answer
inline constexpr auto kLingerStall = 2s;

// Open connections at most, and per remote address (connection_admission.h).
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;

inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kReadBufferLimit = 128 * 1024;
inline constexpr std::size_t kBodyChunk = 128 * 1024;
inline constexpr std::size_t kIdleRead = 8 * 1024;
// An upload declared this small is held in memory as it arrives and stored
// by one job (no spool file to create, finish and reopen); a larger one
// streams into its spool.
inline constexpr std::uint64_t kHeldUploadLimit = 64 * 1024;
// While an upload streams in, the free space is looked at once per this much.
inline constexpr std::uint64_t kRoomAhead = 1 << 20;
inline constexpr std::size_t kDownloadChunk = 256 * 1024;
// Downloads up to this size are read whole and written with their header.
inline constexpr std::size_t kSmallDownload = 64 * 1024;

}  // namespace vex::ryx_limits

namespace vex {

// Called before every wait on the peer (a read or a write) with the wait's
// timeout: the connection sets its stream's deadline and counts itself as
// waiting on its peer from now (connection_admission.h).
using ExpectPeer = std::function<void(std::chrono::steady_clock::duration)>;

}  // namespace vex
