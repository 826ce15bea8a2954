#include "net/relay_env_config.h"

#include <cstdlib>
#include <string_view>

namespace vex {
namespace {

std::string stripped(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// The stripped value of a variable, or absent when it is not set at all.
std::optional<std::string> readVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return stripped(value);
}

}  // namespace

const char* RyxRelayEnvConfig::defaultRelayOrigin() { return VEX_DEFAULT_RELAY_ORIGIN; }
const char* RyxRelayEnvConfig::defaultDiscoveryOrigin() { return VEX_DEFAULT_DISCOVERY_ORIGIN; }

std::optional<RyxRelayEnvConfig> RyxRelayEnvConfig::fromPlatform() {
    auto nodeId = readVariable("RYX_STORAGE_NODE_ID");
    if (!nodeId || nodeId->empty()) return std::nullopt;
    RyxRelayEnvConfig config;
    // Only an absent variable falls back to the default; a blank one switches the service off.
    config.relayUrl = readVariable("RYX_RELAY_URL").value_or(defaultRelayOrigin());
    config.discoveryUrl = readVariable("RYX_DISCOVERY_URL").value_or(defaultDiscoveryOrigin());
    config.storageNodeId = std::move(*nodeId);
    config.discoveryNodeToken = readVariable("RYX_DISCOVERY_NODE_TOKEN").value_or("");
    return config;
}

std::optional<RyxRelayReach> RyxRelayEnvConfig::relayReach() const {
    if (!isRelayComplete()) return std::nullopt;
    return RyxRelayReach{discoveryUrl, storageNodeId, relayUrl};
}

}  // namespace vex
