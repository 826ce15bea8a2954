#pragma once
// Avahi's main-loop abstraction (AvahiPoll) on an asio executor, so that the
// Avahi client runs on the node loop without a thread of its own. Watches
// behave like poll(2): a callback comes as long as the descriptor stays ready,
// also when the previous callback did not drain it. Timeouts take Avahi's
// absolute wall-clock times. Every callback runs on the executor's thread.
#include <memory>

#include <avahi-common/watch.h>
#include <boost/asio/any_io_executor.hpp>

#include "util/async.h"

namespace vex {

class AvahiAsioPoll {
public:
    explicit AvahiAsioPoll(asio::any_io_executor executor);
    // Free the Avahi objects that use this poll first; watches and timeouts
    // still open then are dropped without further callbacks.
    ~AvahiAsioPoll();
    AvahiAsioPoll(const AvahiAsioPoll&) = delete;
    AvahiAsioPoll& operator=(const AvahiAsioPoll&) = delete;

    const AvahiPoll* api() const { return &_api; }

    struct Registry;

private:
    AvahiPoll _api;
    std::unique_ptr<Registry> _registry;
};

}  // namespace vex
