#pragma once
// How a phone reaches this node from outside the home network, as the
// pairing payload carries it. A plain value.
#include <string>

#include <boost/json/object.hpp>

namespace vex {

struct RyxRelayReach {
    std::string discoveryUrl;
    std::string storageNodeId;
    std::string relayUrl;
    // {"discovery_url":…,"storage_node_id":…,"relay_url":…} in this order.
    boost::json::object toJson() const {
        boost::json::object o;
        o["discovery_url"] = discoveryUrl;
        o["storage_node_id"] = storageNodeId;
        o["relay_url"] = relayUrl;
        return o;
    }
};

}  // namespace vex
