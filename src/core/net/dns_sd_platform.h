#pragma once
// The operating system's DNS-SD service advertiser, reduced to what the node
// asks of it: create an announcement, prepare it, start it, stop it. Results
// arrive on the node loop. The Avahi client library implements it on Linux.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/async.h"
#include "util/errors.h"

namespace vex {

// A refusal of the DNS-SD service advertiser, with the platform's own text
// (e.g. "Daemon not running").
class DnsSdError : public VexError {
public:
    explicit DnsSdError(std::string message) : VexError("DnsSdError", std::move(message)) {}
};

struct DnsSdServiceDescription {
    std::string instanceName;
    std::string type;  // e.g. "_vex-ryx._tcp", default domain
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in announcement order
};

class DnsSdAnnouncement {
public:
    virtual ~DnsSdAnnouncement() = default;
    // prepare and start fail with the platform's error (a DnsSdError, e.g. no
    // DNS-SD daemon reachable); start completes once the service is announced.
    // stop withdraws the service; the handle may be dropped at any time, also
    // while one of its operations is waiting.
    virtual Task<void> prepare() = 0;
    virtual Task<void> start() = 0;
    virtual Task<void> stop() = 0;
};

class DnsSdPlatform {
public:
    virtual ~DnsSdPlatform() = default;
    virtual std::unique_ptr<DnsSdAnnouncement> createAnnouncement(DnsSdServiceDescription description) = 0;
};

// The platform of this operating system (Avahi), on the given loop. It
// connects on first use, so making one contacts nothing, and refuses when no
// daemon is reachable. A name that another service holds is announced under
// Avahi's alternative ("storage-app #2"); a started announcement comes back
// by itself when the daemon restarts.
std::unique_ptr<DnsSdPlatform> makeSystemDnsSdPlatform(asio::any_io_executor executor);

}  // namespace vex
