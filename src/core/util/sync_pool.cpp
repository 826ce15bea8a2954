#include "util/sync_pool.h"

namespace vex {

SyncPool::SyncPool(asio::execution_context& context) : service(context), _pool(kThreads) {}

void SyncPool::shutdown() { _pool.join(); }

}  // namespace vex
