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

// Runs fn on the offload pool and resumes the caller on its own executor with
// fn's result or exception. fn must touch only what it owns or was given.
template <class F>
Task<std::invoke_result_t<F>> offload(F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        offloadPool(),
        [fn = std::move(fn)]() mutable -> Task<R> {
            if constexpr (std::is_void_v<R>) {
                fn();
                co_return;
            } else {
                co_return fn();
            }
        },
        asio::use_awaitable);
}

}  // namespace vex
