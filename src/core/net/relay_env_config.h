#pragma once
// Relay and discovery settings from the environment ("RYX_STORAGE_NODE_ID",
// "RYX_RELAY_URL", "RYX_DISCOVERY_URL", "RYX_DISCOVERY_NODE_TOKEN"), read
// afresh on every fromPlatform call, and the reach record that phones get.
#include <optional>
#include <string>

#include "models/relay_reach.h"

namespace vex {

struct RyxRelayEnvConfig {
    std::string relayUrl;
    std::string discoveryUrl;
    std::string storageNodeId;
    std::string discoveryNodeToken;

    static const char* defaultRelayOrigin();
    static const char* defaultDiscoveryOrigin();

    // Absent when no node id is configured.
    static std::optional<RyxRelayEnvConfig> fromPlatform();
    bool isRelayComplete() const { return !relayUrl.empty() && !storageNodeId.empty(); }
    bool isDiscoveryComplete() const {
        return !relayUrl.empty() && !discoveryUrl.empty() && !storageNodeId.empty() && !discoveryNodeToken.empty();
    }
    std::optional<RyxRelayReach> relayReach() const;
};

}  // namespace vex
