#pragma once
// Asynchronous operations are C++20 coroutines on the node loop (one
// io_context, one thread). Blocking work that can take long runs on a small
// thread pool through offload(); the coroutine resumes on the loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace vex {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking work (two threads: one per core here).
asio::thread_pool& offloadPool();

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

// Runs fn on the offload pool and resumes the caller on its own executor with
// fn's result or exception. fn must touch only what it owns or was given.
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
    return asio::co_spawn(offloadPool(), detail::runOffloaded<F, R>(std::move(fn)), asio::use_awaitable);
}

}  // namespace vex
