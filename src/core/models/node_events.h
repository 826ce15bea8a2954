#pragma once
// Typed notifications from the node up through the storage service. Each is
// posted to the node loop after the operation that caused it has finished,
// never delivered from inside it, so a subscriber may call back into the
// service. Subscribers run on the node loop.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "models/storage_snapshot.h"

namespace vex {

namespace node_event {
struct PairRequestCreated { std::string requestId; std::string nodeId; std::string name; };
struct DevicePaired { std::string userUuid; std::string name; };
struct DeviceRevoked { std::string userUuid; bool wiped = false; };
struct BlobStored { std::string userUuid; std::string hash; std::int64_t size = 0; };
struct BlobDeleted { std::string userUuid; std::string hash; };
struct RelayConnected {};
struct RelayLost {};
struct DiscoveryRegistered {};
struct DiscoveryFailed { std::string error; };
struct ServerStarted { int port = 0; };
struct ServerStopped {};
struct PhaseChanged { StorageUiPhase phase = StorageUiPhase::loading; };
// Something else a screen shows changed (settings, active code, a decision on a request).
struct StateChanged {};
}  // namespace node_event

using NodeEvent = std::variant<node_event::PairRequestCreated, node_event::DevicePaired, node_event::DeviceRevoked,
                               node_event::BlobStored, node_event::BlobDeleted, node_event::RelayConnected,
                               node_event::RelayLost, node_event::DiscoveryRegistered, node_event::DiscoveryFailed,
                               node_event::ServerStarted, node_event::ServerStopped, node_event::PhaseChanged,
                               node_event::StateChanged>;

// Where the node hands its events: the storage service gives each node one
// that posts them to the loop. Called on the node loop, mid-operation; it
// must only queue the event.
using NodeEventSink = std::function<void(NodeEvent)>;

}  // namespace vex
