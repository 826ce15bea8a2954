#pragma once
// The bytes of buffers that relayed transfers may hold at once, shared by all
// of them: a transfer takes a lease for its buffers before it fills them and
// waits, in the order of asking, while the leases out would go over the
// total. The total is never exceeded; a lease larger than the total is
// refused at once (std::invalid_argument). Node loop only.
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/async.h"

namespace vex {

class RelayMemoryBudget {
public:
    // Gives its bytes back when destroyed (or reset); movable, not copyable.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { reset(); }
        void reset();
        std::size_t bytes() const { return _bytes; }

    private:
        friend class RelayMemoryBudget;
        Lease(std::shared_ptr<RelayMemoryBudget> budget, std::size_t bytes) : _budget(std::move(budget)), _bytes(bytes) {}
        std::shared_ptr<RelayMemoryBudget> _budget;
        std::size_t _bytes = 0;
    };

    static std::shared_ptr<RelayMemoryBudget> create(asio::any_io_executor executor, std::size_t totalBytes);

    // Completes once `bytes` fit beside the leases out and every earlier
    // caller has been served.
    Task<Lease> acquire(std::size_t bytes);

    std::size_t total() const { return _total; }
    std::size_t inUse() const { return _inUse; }
    // The most that was ever in use at once.
    std::size_t peak() const { return _peak; }
    std::size_t waiting() const { return _waiters.size(); }

    RelayMemoryBudget(asio::any_io_executor executor, std::size_t totalBytes)
        : _executor(std::move(executor)), _total(totalBytes) {}

private:
    struct Waiter {
        std::size_t bytes;
        std::shared_ptr<asio::steady_timer> wake;  // cancelled when the bytes are granted
        bool granted = false;
    };
    void _give(std::size_t bytes);
    void _grant(std::size_t bytes);
    void _serveWaiters();

    asio::any_io_executor _executor;
    const std::size_t _total;
    std::size_t _inUse = 0;
    std::size_t _peak = 0;
    std::deque<std::shared_ptr<Waiter>> _waiters;
    std::weak_ptr<RelayMemoryBudget> _self;
};

}  // namespace vex
