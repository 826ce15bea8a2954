#pragma once
// Asynchronous operations are C++20 coroutines on the node loop (one
// io_context, one thread). Blocking work that can take long runs on a small
// thread pool through offload(); the coroutine resumes on the loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>

namespace vex {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The blocking-work pool of one loop (two threads: one per core here). It is a
// service of the loop's execution context, so it lives exactly as long as the
// loop: destroying the io_context first joins the pool, and only then frees
// the loop's scheduler.
//
// That order is what makes offload() safe at the end of a test and at node
// shutdown. A finished job posts its result to the loop and then, still on
// the pool thread, drops its claim on the loop's outstanding work. The loop
// may run the result and be stopped in between; without the join, the claim
// would be dropped on a freed scheduler.
class OffloadPool : public asio::execution_context::service {
public:
    using key_type = OffloadPool;
    static inline asio::execution_context::id id;

    explicit OffloadPool(asio::execution_context& context);
    asio::thread_pool& pool() { return _pool; }

    // Waits for every job offloaded from this loop to finish. For the end of
    // a program, before what the node owns is taken apart: no job may be
    // offloaded from this loop afterwards.
    static void drain(asio::execution_context& loop);

private:
    // Lets every queued and running job finish; runs before the loop's own
    // services are shut down (services shut down newest first).
    void shutdown() override;

    asio::thread_pool _pool;
};

namespace detail {
template <class F, class R>
Task<R> runOffloaded(F fn) {
    if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
    } else {
        co_return fn();
    }
}
}  // namespace detail

// Runs fn on the pool of the caller's loop and resumes the caller on its own
// executor with fn's result or exception. fn must touch only what it owns or
// was given. Guarantee: when the caller's io_context is destroyed, every job
// it offloaded has finished and no pool thread refers to the loop any more.
//
// GCC 12 destroys a lambda temporary that captures by value twice when the
// lambda is written inside a co_await expression. Name such a lambda first:
//   auto job = [path = std::move(path)] { ... };
//   co_await offload(std::move(job));
// (Lambdas that capture only references or trivial values are safe inline.)
// For the same reason the pool-side coroutine is a function, not a lambda.
template <class F>
Task<std::invoke_result_t<F>> offload(F fn) {
    using R = std::invoke_result_t<F>;
    auto loop = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<OffloadPool>(asio::query(loop, asio::execution::context)).pool();
    co_return co_await asio::co_spawn(pool, detail::runOffloaded<F, R>(std::move(fn)), asio::use_awaitable);
}

// A job started on the pool now and awaited later, so that the loop can go
// on (for example, receive the next piece of an upload while the last one is
// written). Not awaiting it is allowed: the job still runs to its end, so it
// must own what it touches, as with offload().
class StartedJob {
public:
    template <class F>
    static StartedJob start(asio::any_io_executor loop, F fn) {
        StartedJob job(loop);
        asio::co_spawn(loop, _run(job._state, std::move(fn)), asio::detached);
        return job;
    }
    // Waits for the end of the job (one waiter at most); rethrows its exception.
    Task<void> wait();
    bool done() const { return _state->done; }

private:
    struct State {
        explicit State(asio::any_io_executor loop) : wake(loop, asio::steady_timer::time_point::max()) {}
        bool done = false;
        std::exception_ptr error;
        asio::steady_timer wake;  // cancelled when the job ends
    };
    explicit StartedJob(asio::any_io_executor loop) : _state(std::make_shared<State>(loop)) {}

    template <class F>
    static Task<void> _run(std::shared_ptr<State> state, F fn) {
        try {
            co_await offload(std::move(fn));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        state->wake.cancel();
    }

    std::shared_ptr<State> _state;
};

}  // namespace vex
