#include "util/async.h"

namespace vex {

OffloadPool::OffloadPool(asio::execution_context& context) : service(context), _pool(2) {}

void OffloadPool::shutdown() { _pool.join(); }

void OffloadPool::drain(asio::execution_context& loop) {
    if (asio::has_service<OffloadPool>(loop)) asio::use_service<OffloadPool>(loop)._pool.join();
}

}  // namespace vex
