#pragma once
// Announces the node on the local network: instance "storage-app", type
// "_vex-ryx._tcp", the bound port, TXT "fp" (key fingerprint) then "pk" (the
// public key text cut to 48 characters). Holds at most one announcement.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/dns_sd_platform.h"
#include "util/async.h"

namespace vex {

class RyxMdnsAdvertiser {
public:
    explicit RyxMdnsAdvertiser(std::unique_ptr<DnsSdPlatform> platform);
    ~RyxMdnsAdvertiser();

    // Withdraws any current announcement first; fails with the platform's
    // error when it refuses to prepare or start the new one (the handle is
    // then kept until the next stop or start), with ArgumentError for a port
    // outside 1-65535, and with StateError when a stop overtakes it.
    Task<void> start(std::string fingerprint, int port, std::string publicKeyText);
    // Never fails; ends idle.
    Task<void> stop();
    bool announcing() const { return _broadcast != nullptr; }

    // Which platform new nodes get; tests put a fake in place (never the
    // real network). Empty restores the system platform.
    using PlatformFactory = std::function<std::unique_ptr<DnsSdPlatform>(asio::any_io_executor)>;
    static void setPlatformFactory(PlatformFactory factory);
    static std::unique_ptr<DnsSdPlatform> makePlatform(asio::any_io_executor executor);

private:
    std::unique_ptr<DnsSdPlatform> _platform;
    std::unique_ptr<DnsSdAnnouncement> _broadcast;
    // Counts replacements of _broadcast, so that an operation resuming after
    // a wait can tell whether its announcement is still the current one.
    std::uint64_t _generation = 0;
};

}  // namespace vex
