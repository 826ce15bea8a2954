#pragma once
// Judges one relay connection alive or dead from what the agent sees of it,
// by the figures of RelayTimeouts. Plain bookkeeping: the agent tells it
// what happened and asks it, from a periodic tick, what to do.
//
// Signs of life: any bytes from the relay (data, or a ping, pong or close
// frame, read or still waiting in the socket), and, while our bytes wait for it (a message being written, or
// bytes in the socket's send queue), the relay's TCP acknowledging more of
// them: a relay reading a long response slowly sends nothing back, not even
// the pong to a ping queued behind that response, yet is alive. Silence counts only while the listener
// is reading: it stops reading on purpose while relayed transfers use up
// their memory, and then the relay's pongs wait, unread, in the socket.
//
// Verdicts: a ping once per quiet period (pingAfter without a sign of life),
// dead after deadAfter without one, and a stalled message when a message the
// relay began sending gets no further data for transferStall (its pings and
// pongs still arrive, but the invoke it carries would never end).
#include <chrono>
#include <cstdint>
#include <optional>

#include "net/relay_timeouts.h"

namespace vex {

class RelayLiveness {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { fine, ping, dead, messageStalled };

    RelayLiveness(RelayTimeouts timeouts, Clock::time_point now)
        : _timeouts(timeouts), _lastLife(now), _lastData(now) {}

    // Bytes arrived from the relay: data of a message, or a control frame.
    void heard(Clock::time_point now, bool data);
    // Whether a message from the relay has begun and not yet ended.
    void messageOpen(bool open, Clock::time_point now);

    // One look at the connection: whether the listener waits on the relay
    // now, whether bytes of ours wait for the relay (being written, or not
    // yet acknowledged), and how many of them the relay's TCP has
    // acknowledged in all (absent when unknown).
    Verdict check(Clock::time_point now, bool reading, bool sending, std::optional<std::uint64_t> acked);

    const RelayTimeouts& timeouts() const { return _timeouts; }

private:
    void _alive(Clock::time_point now) {
        _lastLife = now;
        _pinged = false;
    }

    const RelayTimeouts _timeouts;
    Clock::time_point _lastLife;
    Clock::time_point _lastData;  // the open message's last data
    bool _pinged = false;         // a ping went out in this quiet period
    bool _messageOpen = false;
    bool _wasSending = false;     // at the previous look
    std::optional<std::uint64_t> _acked;
};

}  // namespace vex
