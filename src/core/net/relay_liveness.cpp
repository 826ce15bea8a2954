#include "net/relay_liveness.h"

namespace vex {

void RelayLiveness::heard(Clock::time_point now, bool data) {
    _alive(now);
    if (data) _lastData = now;
}

void RelayLiveness::messageOpen(bool open, Clock::time_point now) {
    if (open && !_messageOpen) _lastData = now;
    _messageOpen = open;
}

RelayLiveness::Verdict RelayLiveness::check(Clock::time_point now, bool reading, bool sending,
                                            std::optional<std::uint64_t> acked) {
    // Acknowledged bytes count while ours waited for the relay at this look
    // or the one before (they may have just been taken): a ping's few bytes,
    // acknowledged at once by the kernel of a relay that no longer runs and
    // so never seen waiting, do not.
    if (acked && _acked && *acked > *_acked && (sending || _wasSending)) _alive(now);
    if (acked) _acked = acked;
    _wasSending = sending;
    // Nothing to judge while the node itself holds the relay back (a
    // stalled send still is: the relay is not taking it).
    if (!reading) {
        _lastData = now;
        if (!sending) _alive(now);
    }

    if (_messageOpen && now - _lastData >= _timeouts.transferStall) return Verdict::messageStalled;
    const auto quiet = now - _lastLife;
    if (quiet >= _timeouts.deadAfter) return Verdict::dead;
    if (quiet >= _timeouts.pingAfter && !_pinged) {
        _pinged = true;
        return Verdict::ping;
    }
    return Verdict::fine;
}

}  // namespace vex
