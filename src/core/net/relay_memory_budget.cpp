/*
 * Keeps a running count of the bytes leased out. acquire either grants at once or queues a Waiter
 * and suspends; bytes handed back go through _give to _serveWaiters, which books them for the
 * waiters that now fit and wakes those. Bytes count from the grant, before the woken coroutine
 * runs, so no later caller can take them in between.
 */
#include "net/relay_memory_budget.h"

#include <algorithm>
#include <stdexcept>

namespace vex {

RelayMemoryBudget::Lease::Lease(Lease&& other) noexcept
    : _budget(std::move(other._budget)), _bytes(std::exchange(other._bytes, 0)) {}

RelayMemoryBudget::Lease& RelayMemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        _budget = std::move(other._budget);
        _bytes = std::exchange(other._bytes, 0);
    }
    return *this;
}

void RelayMemoryBudget::Lease::reset() {
    // Emptying _budget first makes a second reset, or the destructor after one, give nothing back.
    if (auto budget = std::exchange(_budget, nullptr)) budget->_give(std::exchange(_bytes, 0));
    _bytes = 0;
}

std::shared_ptr<RelayMemoryBudget> RelayMemoryBudget::create(asio::any_io_executor executor, std::size_t totalBytes) {
    auto budget = std::make_shared<RelayMemoryBudget>(std::move(executor), totalBytes);
    budget->_self = budget;
    return budget;
}

Task<RelayMemoryBudget::Lease> RelayMemoryBudget::acquire(std::size_t bytes) {
    if (bytes > _total) throw std::invalid_argument("relay memory lease larger than the budget");
    // Declared before abandon and so destroyed after it: the budget outlives the cleanup that
    // refers to it.
    auto self = _self.lock();
    if (_waiters.empty() && _inUse + bytes <= _total) {
        _grant(bytes);
        co_return Lease(self, bytes);
    }
    auto waiter = std::make_shared<Waiter>(Waiter{bytes, std::make_shared<asio::steady_timer>(_executor), false});
    waiter->wake->expires_at(asio::steady_timer::time_point::max());
    _waiters.push_back(waiter);
    // A caller that goes away while it waits (its coroutine destroyed) must
    // neither keep its place nor keep bytes granted to nobody.
    struct Abandon {
        RelayMemoryBudget& budget;
        std::shared_ptr<Waiter> waiter;
        bool taken = false;
        ~Abandon() {
            if (taken) return;
            if (waiter->granted) {
                budget._give(waiter->bytes);
            } else {
                std::erase(budget._waiters, waiter);
                // The one leaving may have blocked the rest: with 100 in all, 60 in use and 50
                // then 30 waiting, dropping the 50 lets the 30 in.
                budget._serveWaiters();
            }
        }
    } abandon{*this, waiter};
    // The wait ends when the timer is cancelled, which ec absorbs as an error; only granted
    // decides whether to go on.
    while (!waiter->granted) {
        boost::system::error_code ec;
        co_await waiter->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    abandon.taken = true;
    co_return Lease(self, bytes);
}

void RelayMemoryBudget::_grant(std::size_t bytes) {
    _inUse += bytes;
    _peak = std::max(_peak, _inUse);
}

void RelayMemoryBudget::_give(std::size_t bytes) {
    _inUse -= bytes;
    _serveWaiters();
}

// First come, first served: a large lease at the head is not overtaken by
// smaller ones behind it, which could otherwise keep it waiting for ever.
void RelayMemoryBudget::_serveWaiters() {
    while (!_waiters.empty() && _inUse + _waiters.front()->bytes <= _total) {
        auto waiter = _waiters.front();
        _waiters.pop_front();
        _grant(waiter->bytes);
        waiter->granted = true;
        waiter->wake->cancel();
    }
}

}  // namespace vex
