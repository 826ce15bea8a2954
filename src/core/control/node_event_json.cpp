/*
 * Turns a node event into a JSON object by visiting the event variant with one lambda per
 * alternative, each writing a fixed "event" name and then that alternative's fields. The phase
 * word comes from phaseName, which the snapshot code calls as well, so an event and a snapshot
 * spell a phase alike. No state is kept between calls.
 */
#include "control/node_event_json.h"

#include <type_traits>

namespace vex {
namespace json = boost::json;
namespace {

// Inherits the call operator of every lambda passed in, so std::visit picks the branch by ordinary
// overload resolution.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the lambda types from the braces, since a lambda's type cannot be written out by hand.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const char* phaseName(StorageUiPhase phase) {
    switch (phase) {
    case StorageUiPhase::loading: return "loading";
    case StorageUiPhase::onboarding: return "onboarding";
    case StorageUiPhase::ready: return "ready";
    case StorageUiPhase::error: return "error";
    }
    // Reached only by a value outside the four enumerators.
    return "loading";
}

json::object nodeEventJson(const NodeEvent& event) {
    using namespace node_event;
    // There is no catch-all lambda, so a new alternative in NodeEvent stops the build until it
    // gets a branch here. All branches must return the same type.
    return std::visit(
        Overloaded{
            [](const PairRequestCreated& e) {
                return json::object{{"event", "pair_request_created"}, {"request_id", e.requestId},
                                    {"node_id", e.nodeId}, {"name", e.name}};
            },
            [](const DevicePaired& e) {
                return json::object{{"event", "device_paired"}, {"user_id", e.userUuid}, {"name", e.name}};
            },
            [](const DeviceRevoked& e) {
                return json::object{{"event", "device_revoked"}, {"user_id", e.userUuid}, {"wiped", e.wiped}};
            },
            [](const BlobStored& e) {
                return json::object{{"event", "blob_stored"}, {"user_id", e.userUuid}, {"hash", e.hash},
                                    {"size", e.size}};
            },
            [](const BlobDeleted& e) {
                return json::object{{"event", "blob_deleted"}, {"user_id", e.userUuid}, {"hash", e.hash}};
            },
            [](const RelayConnected&) { return json::object{{"event", "relay_connected"}}; },
            [](const RelayLost&) { return json::object{{"event", "relay_lost"}}; },
            [](const DiscoveryRegistered&) { return json::object{{"event", "discovery_registered"}}; },
            [](const DiscoveryFailed& e) {
                return json::object{{"event", "discovery_failed"}, {"error", e.error}};
            },
            [](const ServerStarted& e) { return json::object{{"event", "server_started"}, {"port", e.port}}; },
            [](const ServerStopped&) { return json::object{{"event", "server_stopped"}}; },
            [](const PhaseChanged& e) {
                // Sent as a word, so reordering the enumeration leaves the stream unchanged.
                return json::object{{"event", "phase_changed"}, {"phase", phaseName(e.phase)}};
            },
            [](const StateChanged&) { return json::object{{"event", "state_changed"}}; },
        },
        event);
}

}  // namespace vex
