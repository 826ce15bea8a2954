#pragma once
// Threads that wait for the disk: fsync, fdatasync and the renames between
// them. Such a job uses next to no CPU but can wait a millisecond or more,
// and the file system merges flushes that run at the same time into one
// journal commit, so many uploads' flushes in parallel cost about what one
// does. On the two threads of the offload pool they would queue behind each
// other (and hold up signature checks). Like OffloadPool, the pool is a
// service of the loop: destroying the io_context joins it first.
#include <type_traits>

#include "util/async.h"

namespace vex {

class SyncPool : public asio::execution_context::service {
public:
    using key_type = SyncPool;
    static inline asio::execution_context::id id;
    // Enough for the uploads that the server lets finish at once to flush
    // side by side; idle threads cost nothing.
    static constexpr int kThreads = 16;

    explicit SyncPool(asio::execution_context& context);
    asio::thread_pool& pool() { return _pool; }

private:
    void shutdown() override;

    asio::thread_pool _pool;
};

// offload() for a job that mostly waits for the disk to flush: runs fn on the
// sync pool of the caller's loop and resumes the caller on its own executor
// with fn's result or exception. The same rules as offload(): fn touches only
// what it owns or was given, and a lambda that captures by value is named
// before the co_await.
template <class F>
Task<std::invoke_result_t<F>> offloadSync(F fn) {
    using R = std::invoke_result_t<F>;
    auto loop = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<SyncPool>(asio::query(loop, asio::execution::context)).pool();
    co_return co_await asio::co_spawn(pool, detail::runOffloaded<F, R>(std::move(fn)), asio::use_awaitable);
}

}  // namespace vex
