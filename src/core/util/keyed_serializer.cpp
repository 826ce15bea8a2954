/*
 * Queues coroutines per key: an entry in the map means the key is held, and its deque holds those
 * waiting. acquire creates the entry or parks on a timer, and releasing a Guard hands the key to
 * the first waiter or erases the entry. Guards point back to the serializer, so it must outlive
 * them.
 */
#include "util/keyed_serializer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vex {

struct KeyedSerializer::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    // Tells a hand-over from an outside cancellation, since both end the timer wait early.
    bool granted = false;
};

KeyedSerializer::KeyedSerializer() = default;
KeyedSerializer::~KeyedSerializer() = default;

KeyedSerializer::Guard& KeyedSerializer::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Gives up the key held so far before taking over the other one.
        release();
        _owner = other._owner;
        _key = std::move(other._key);
        other._owner = nullptr;
    }
    return *this;
}

void KeyedSerializer::Guard::release() {
    if (_owner) {
        auto* owner = _owner;
        // Cleared first, so a repeated release, such as the destructor's, does nothing.
        _owner = nullptr;
        owner->_release(_key);
    }
}

Task<KeyedSerializer::Guard> KeyedSerializer::acquire(std::string key) {
    auto it = _entries.find(key);
    if (it == _entries.end()) {
        _entries.emplace(key, Entry{});
        co_return Guard(this, std::move(key));
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    it->second.waiters.push_back(waiter);
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so that granted can decide what the wake-up
    // meant.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->granted) {
        // Cancelled from outside: leave the queue without taking the key.
        auto e = _entries.find(key);
        if (e != _entries.end()) std::erase(e->second.waiters, waiter);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Guard(this, std::move(key));
}

void KeyedSerializer::_release(const std::string& key) {
    auto it = _entries.find(key);
    if (it == _entries.end()) return;
    auto& waiters = it->second.waiters;
    if (waiters.empty()) {
        _entries.erase(it);
        return;
    }
    // Hand the key straight to the next waiter; it stays held.
    auto next = waiters.front();
    waiters.pop_front();
    // Set before the cancel, so the waiter finds it true when it resumes.
    next->granted = true;
    next->timer.cancel();
}

}  // namespace vex
