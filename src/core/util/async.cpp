#include "util/async.h"

namespace vex {

OffloadPool::OffloadPool(asio::execution_context& context) : service(context), _pool(2) {}

void OffloadPool::shutdown() { _pool.join(); }

}  // namespace vex
