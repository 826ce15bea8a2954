#pragma once
// The limits and timeouts of the web page's listener and of its sessions, in
// one place. Every wait on a browser is bounded: a connection sets its
// stream's deadline before each read and write.
#include <chrono>
#include <cstddef>

namespace vex::web_limits {

using namespace std::chrono_literals;

// A new connection's TLS handshake, and then the first byte of its first
// request: a browser sends at once, so a connection that stays silent this
// long is someone holding a place.
inline constexpr auto kFirstByteTimeout = 5s;
inline constexpr auto kHeaderTimeout = 30s;    // from the first byte of a request to the end of its body
inline constexpr auto kIdleTimeout = 60s;      // keep-alive connection without a new request
inline constexpr auto kWriteTimeout = 30s;     // one answer, or one event, written
inline constexpr auto kKeepAliveEvery = 15s;   // an idle event stream gets one comment line this often

inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 16 * 1024;    // a command's JSON
// Open at once, event streams not included, and from one address: beyond
// either cap the idlest connection not yet signed in makes room, never one
// that is (connection_admission.h). A browser keeps about six per page.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;
// Connections being refused in words at once; more are closed unanswered.
inline constexpr std::size_t kMaxRefusing = 16;
// Event streams of one session (one per open tab); a further one is refused.
inline constexpr std::size_t kMaxStreamsPerSession = 8;
inline constexpr std::size_t kMaxQueuedEvents = 1024;   // an event stream further behind is closed

inline constexpr auto kLoginLinkLifetime = 10min;  // a one-time link from `vex-storage-node web`
inline constexpr auto kSessionIdle = 60min;        // a session unused this long ends
inline constexpr auto kSessionLifetime = 12h;      // and every session ends this long after it began
inline constexpr std::size_t kMaxLoginLinks = 16;  // unused links kept; an older one is dropped
inline constexpr std::size_t kMaxSessions = 32;    // sessions kept; the least recently used is dropped

}  // namespace vex::web_limits
