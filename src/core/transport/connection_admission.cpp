/*
 * Counts open connections and picks the one to close when a cap is reached. A seat enters the set
 * and both counts in its constructor; release() takes it out of the counts, its destructor out of
 * the set. admit() reserves nothing, so the new seat must exist before the next call.
 */
#include "transport/connection_admission.h"

namespace vex {

ConnectionSeat::ConnectionSeat(ConnectionAdmission& admission, std::string address, std::function<void()> close)
    : _admission(admission), _address(std::move(address)), _close(std::move(close)) {
    _admission._seats.insert(this);
    ++_admission._open;
    ++_admission._openPerAddress[_address];
}

ConnectionSeat::~ConnectionSeat() {
    release();
    _admission._seats.erase(this);
}

void ConnectionSeat::waiting(Clock::time_point since) {
    _busy = false;
    _idle = false;
    _waitingSince = since;
}

void ConnectionSeat::release() {
    // Both _drop() and the destructor come here; a second decrement would wrap the unsigned
    // counts.
    if (!_counted) return;
    _counted = false;
    --_admission._open;
    auto it = _admission._openPerAddress.find(_address);
    if (it != _admission._openPerAddress.end() && --it->second == 0) _admission._openPerAddress.erase(it);
}

std::optional<ConnectionSeat::Clock::time_point> ConnectionSeat::waitingSince() const {
    if (!_counted || _busy) return std::nullopt;
    return _waitingSince;
}

void ConnectionSeat::_drop() {
    // Released before closing, so the room exists as soon as admit() continues, even though the
    // seat itself lives on.
    release();
    _close();
}

bool ConnectionAdmission::admit(const std::string& address) {
    const auto perAddress = _openPerAddress.find(address);
    // The address cap goes first because a connection closed for it also frees a place in the
    // total.
    const bool roomForAddress = perAddress == _openPerAddress.end() || perAddress->second < _maxPerAddress ||
                                _closeLongestWaiting(&address);
    return roomForAddress && (_open < _maxConnections || _closeLongestWaiting(nullptr));
}

void ConnectionAdmission::dropAll() {
    // close must not destroy a seat: the destructor erases from the set this loop is walking.
    for (ConnectionSeat* seat : _seats) seat->_drop();
}

void ConnectionAdmission::dropIdle() {
    for (ConnectionSeat* seat : _seats)
        if (seat->_idle) seat->_drop();
}

bool ConnectionAdmission::_closeLongestWaiting(const std::string* address) {
    ConnectionSeat* longest = nullptr;
    ConnectionSeat::Clock::time_point since{};
    for (ConnectionSeat* seat : _seats) {
        if (seat->_trusted || (address && seat->address() != *address)) continue;
        const auto waiting = seat->waitingSince();
        if (waiting && (!longest || *waiting < since)) {
            longest = seat;
            since = *waiting;
        }
    }
    if (!longest) return false;
    longest->_drop();
    return true;
}

}  // namespace vex
