#include "util/async.h"

namespace vex {

asio::thread_pool& offloadPool() {
    static asio::thread_pool pool(2);
    return pool;
}

}  // namespace vex
