/*
 * Sizes the two pools and, at shutdown, joins the log's thread before the others.
 */
#include "util/sync_pool.h"

namespace vex {

SyncPool::SyncPool(asio::execution_context& context) : service(context), _pool(kThreads), _log(1) {}

void SyncPool::shutdown() {
    _log.join();
    _pool.join();
}

}  // namespace vex
