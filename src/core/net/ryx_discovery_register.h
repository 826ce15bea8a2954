#pragma once
// Lists the node in the discovery registry: one registration when the node
// starts listening (accepted only with "trust_status" "trusted"), then a
// heartbeat every 60 seconds, backing off 10, 20, 40 … 600 seconds after
// failures. HTTPS with certificate checks, no redirects followed. Lives on
// the node loop; created through create() because a heartbeat under way
// keeps it alive until it notices the register has stopped.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "util/async.h"

namespace vex {

// Wall-clock waits of the register. Production uses the defaults; tests
// shrink them. Log lines always name the nominal seconds.
struct RyxDiscoveryTiming {
    std::chrono::milliseconds heartbeatInterval{60'000};
    std::chrono::milliseconds backoffUnit{10'000};  // 10 s × 2^min(n, 10), capped
    std::chrono::milliseconds backoffCap{600'000};
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds responseTimeout{15'000};
};

class RyxDiscoveryRegister {
public:
    using Timing = RyxDiscoveryTiming;

    // Told, on the loop, after each heartbeat of a running register whether
    // it was accepted; error is the log line's text on failure. start reports
    // the registration itself to its caller.
    using HeartbeatListener = std::function<void(bool accepted, const std::string& error)>;

    // Whatever onHeartbeat refers to must outlive the register's running period.
    static std::shared_ptr<RyxDiscoveryRegister> create(asio::any_io_executor executor, std::string discoveryUrl,
                                                        std::string nodeId, std::string nodeUrl,
                                                        std::string storagePubkey, std::string nodeToken,
                                                        std::string softwareVersion, Timing timing = {},
                                                        HeartbeatListener onHeartbeat = {});
    virtual ~RyxDiscoveryRegister() = default;

    // Completes after a trusted registration with the first heartbeat
    // scheduled; fails with a StateError otherwise. A running register ignores it.
    virtual Task<void> start() = 0;
    // Clears running and cancels the pending heartbeat; completes at once.
    virtual Task<void> stop() = 0;

    virtual bool running() const = 0;
    virtual int failures() const = 0;

    // Nominal seconds before the next heartbeat after a failure, given the
    // consecutive failures before it: 10, 20, 40, 80, 160, 320, then 600.
    static int backoffSeconds(int failuresBefore);
};

}  // namespace vex
