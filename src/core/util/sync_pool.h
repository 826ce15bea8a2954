#pragma once
// Threads that wait for the disk: fsync, fdatasync and the renames between
// them. Such a job uses next to no CPU but can wait a millisecond or more,
// and the disk takes many flushes at once about as fast as one (the block
// layer merges the cache flushes that meet), so many uploads' flushes in
// parallel cost about what one does. On the two threads of the offload pool
// they would queue behind each other (and hold up signature checks). Like
// OffloadPool, the pool is a service of the loop: destroying the io_context
// joins it first.
//
// The database's log has a thread of its own (offloadLogSync): a group
// commit, which a whole group of uploads waits for, never queues behind the
// uploads' own file flushes, however many are waiting for a thread.
#include <type_traits>

#include "util/async.h"

namespace vex {

class SyncPool : public asio::execution_context::service {
public:
    using key_type = SyncPool;
    static inline asio::execution_context::id id;
    // As many as the uploads that the server lets finish at once under a
    // heavy load, so that their flushes go to the disk together rather than
    // wait in a queue; idle threads cost nothing.
    static constexpr int kThreads = 64;

    explicit SyncPool(asio::execution_context& context);
    asio::thread_pool& pool() { return _pool; }
    asio::thread_pool& logThread() { return _log; }

private:
    void shutdown() override;

    asio::thread_pool _pool;
    asio::thread_pool _log;
};

namespace detail {
template <class F>
Task<std::invoke_result_t<F>> runOn(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(pool, detail::runOffloaded<F, R>(std::move(fn)), asio::use_awaitable);
}

inline SyncPool& syncPoolOf(const asio::any_io_executor& loop) {
    return asio::use_service<SyncPool>(asio::query(loop, asio::execution::context));
}
}  // namespace detail

// offload() for a job that mostly waits for the disk to flush: runs fn on the
// sync pool of the caller's loop and resumes the caller on its own executor
// with fn's result or exception. The same rules as offload(): fn touches only
// what it owns or was given, and a lambda that captures by value is named
// before the co_await.
template <class F>
Task<std::invoke_result_t<F>> offloadSync(F fn) {
    auto loop = co_await asio::this_coro::executor;
    co_return co_await detail::runOn(detail::syncPoolOf(loop).pool(), std::move(fn));
}

// The same on the log's own thread, for the flush of the database's log
// (one at a time: the group commit runs one sync at a time).
template <class F>
Task<std::invoke_result_t<F>> offloadLogSync(F fn) {
    auto loop = co_await asio::this_coro::executor;
    co_return co_await detail::runOn(detail::syncPoolOf(loop).logThread(), std::move(fn));
}

}  // namespace vex
