#pragma once
// Who the server lets in. Open connections are capped in total and per remote
// address (IPv6: per address too; the caps are in connection_limits.h). A new
// connection beyond either cap makes room by closing the connection that has
// waited on its peer longest (idle, or stalled mid-request) — of the same
// address for the per-address cap, of any for the total — so one misbehaving
// device cannot lock the others out. Connections whose request is being
// handled, and connections whose peer has proved who it is (trusted), are
// never closed for room; with none to close, the new one is turned away.
// Node loop only; nothing here locks or does I/O of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "transport/connection_limits.h"

namespace vex {

class ConnectionAdmission;

// One connection's place under the caps, held by the connection for its whole
// life. It counts under the caps from construction until release() or its
// destruction; the admission knows it until its destruction.
class ConnectionSeat {
public:
    using Clock = std::chrono::steady_clock;

    // close shuts the connection's socket (its coroutine then ends on its
    // own). It is called when the connection is closed for room or the server
    // drops every connection; it must neither throw nor destroy the seat.
    // A new seat counts as waiting on its peer from now.
    ConnectionSeat(ConnectionAdmission& admission, std::string address, std::function<void()> close);
    ~ConnectionSeat();
    ConnectionSeat(const ConnectionSeat&) = delete;
    ConnectionSeat& operator=(const ConnectionSeat&) = delete;

    // Waiting on the peer (header, body bytes, or a write) since `since`.
    void waiting(Clock::time_point since = Clock::now());
    // Waiting for the peer's next request on a kept-alive connection: waiting,
    // and closed by dropIdle.
    void betweenRequests(Clock::time_point since = Clock::now()) {
        waiting(since);
        _idle = true;
    }
    // A request is being handled: never closed for room until the next waiting().
    void working() {
        _busy = true;
        _idle = false;
    }
    // The peer proved who it is (a session of the web page): from now on it is
    // never closed for room, only when the server drops every connection.
    void trusted() { _trusted = true; }
    // No longer counted under the caps (the connection is closing). Later calls do nothing.
    void release();
    // Since when it has waited on its peer; absent while working or once released.
    std::optional<Clock::time_point> waitingSince() const;
    const std::string& address() const { return _address; }

private:
    friend class ConnectionAdmission;
    void _drop();

    ConnectionAdmission& _admission;
    const std::string _address;
    const std::function<void()> _close;
    Clock::time_point _waitingSince = Clock::now();
    bool _busy = false;
    bool _idle = false;  // between requests
    bool _trusted = false;
    bool _counted = true;
};

// The caps and the seats of one listening server. Must outlive every seat.
class ConnectionAdmission {
public:
    explicit ConnectionAdmission(std::size_t maxConnections = ryx_limits::kMaxConnections,
                                 std::size_t maxPerAddress = ryx_limits::kMaxConnectionsPerAddress)
        : _maxConnections(maxConnections), _maxPerAddress(maxPerAddress) {}
    ConnectionAdmission(const ConnectionAdmission&) = delete;
    ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

    // Whether a connection from `address` (empty when unknown), just accepted,
    // may be served: room under both caps, made where one is full by closing
    // the longest-waiting connection (see above). False: the caller closes the
    // new connection at once. The caller then gives it a seat without
    // yielding to the loop in between.
    bool admit(const std::string& address);
    // Closes every connection that still has a seat, counted or not (the
    // server stops or goes away).
    void dropAll();
    // Closes the connections that wait for their next request (the server
    // moves to another port: the others finish what they are doing).
    void dropIdle();
    // Connections counted under the total cap.
    std::size_t open() const { return _open; }

private:
    friend class ConnectionSeat;
    // Closes the connection (of this address, or of any) that has waited on
    // its peer longest; false when every one is busy with a request.
    bool _closeLongestWaiting(const std::string* address);

    const std::size_t _maxConnections;
    const std::size_t _maxPerAddress;
    std::unordered_set<ConnectionSeat*> _seats;  // until their connections are destroyed
    std::size_t _open = 0;                       // seats not yet released
    std::unordered_map<std::string, std::size_t> _openPerAddress;
};

}  // namespace vex
