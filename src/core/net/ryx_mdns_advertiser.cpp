/*
 * Publishes one DNS-SD announcement through a replaceable platform and withdraws it again.
 * Starting runs the withdrawal first, then creates, prepares and starts a new handle. Other calls
 * can run while either coroutine waits, so both compare a generation number noted beforehand with
 * the current one. A process-wide factory, when set, supplies the platform instead of the
 * system's.
 */
#include "net/ryx_mdns_advertiser.h"

#include <utility>

#include "util/errors.h"

namespace vex {
namespace {

constexpr const char* kInstanceName = "storage-app";
constexpr const char* kServiceType = "_vex-ryx._tcp";
// The TXT record carries only the beginning of the key: "ed25519:" and the
// first 40 base64 characters.
constexpr std::size_t kAnnouncedKeyLength = 48;

RyxMdnsAdvertiser::PlatformFactory& platformFactory() {
    static RyxMdnsAdvertiser::PlatformFactory factory;
    return factory;
}

}  // namespace

RyxMdnsAdvertiser::RyxMdnsAdvertiser(std::unique_ptr<DnsSdPlatform> platform) : _platform(std::move(platform)) {
    if (!_platform) throw ArgumentError("no DNS-SD platform");
}

RyxMdnsAdvertiser::~RyxMdnsAdvertiser() = default;

Task<void> RyxMdnsAdvertiser::start(std::string fingerprint, int port, std::string publicKeyText) {
    // The port is checked after the withdrawal, so a bad one also ends the current announcement.
    co_await stop();
    if (port < 1 || port > 65535) throw ArgumentError("port out of range: " + std::to_string(port));

    DnsSdServiceDescription description;
    description.instanceName = kInstanceName;
    description.type = kServiceType;
    description.port = static_cast<std::uint16_t>(port);
    if (publicKeyText.size() > kAnnouncedKeyLength) publicKeyText.resize(kAnnouncedKeyLength);
    description.txt = {{"fp", std::move(fingerprint)}, {"pk", std::move(publicKeyText)}};

    // Kept at once, so that a stop while the platform prepares withdraws it.
    _broadcast = _platform->createAnnouncement(std::move(description));
    const std::uint64_t generation = ++_generation;
    co_await _broadcast->prepare();
    // A stop raises the number when it drops the handle, so after a change _broadcast may be null
    // or belong to a later start.
    if (_generation != generation) throw StateError("LAN announcement withdrawn while starting");
    co_await _broadcast->start();
}

Task<void> RyxMdnsAdvertiser::stop() {
    if (!_broadcast) co_return;
    const std::uint64_t generation = _generation;
    try {
        co_await _broadcast->stop();
    } catch (...) {
        // Withdrawing is best effort; the handle goes in any case.
    }
    // If another stop or start finished during the wait, _broadcast may already hold a newer
    // announcement, which a reset here would drop.
    if (_generation == generation) {
        _broadcast.reset();
        ++_generation;
    }
}

void RyxMdnsAdvertiser::setPlatformFactory(PlatformFactory factory) { platformFactory() = std::move(factory); }

std::unique_ptr<DnsSdPlatform> RyxMdnsAdvertiser::makePlatform(asio::any_io_executor executor) {
    if (const auto& factory = platformFactory()) return factory(std::move(executor));
    return makeSystemDnsSdPlatform(std::move(executor));
}

}  // namespace vex
