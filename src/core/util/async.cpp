/*
 * Lets blocking jobs end before their loop goes, and lets a coroutine sleep until a started job is
 * done.
 */
#include "util/async.h"

namespace vex {

OffloadPool::OffloadPool(asio::execution_context& context) : service(context), _pool(2) {}

void OffloadPool::shutdown() { _pool.join(); }

void OffloadPool::drain(asio::execution_context& loop) {
    if (asio::has_service<OffloadPool>(loop)) asio::use_service<OffloadPool>(loop)._pool.join();
}

Task<void> StartedJob::wait() {
    // Checking done first matters: a job that has already ended will not cancel the timer again.
    while (!_state->done) {
        boost::system::error_code cancelled;  // the job's end cancels the wait
        co_await _state->wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    if (_state->error) std::rethrow_exception(_state->error);
}

}  // namespace vex
