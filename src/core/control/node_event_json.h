#pragma once
// A NodeEvent as one JSON object, the form the control socket's "watch"
// streams: {"event":"<name>", ...fields}. Pure; callable from any thread.
//   pair_request_created  request_id, node_id, name
//   device_paired         user_id, name
//   device_revoked        user_id, wiped
//   blob_stored           user_id, hash, size
//   blob_deleted          user_id, hash
//   relay_connected, relay_lost, discovery_registered, server_stopped, state_changed
//   discovery_failed      error
//   server_started        port
//   phase_changed         phase ("loading", "onboarding", "ready", "error")
#include <boost/json/object.hpp>

#include "models/node_events.h"

namespace vex {

boost::json::object nodeEventJson(const NodeEvent& event);

// "loading", "onboarding", "ready" or "error".
const char* phaseName(StorageUiPhase phase);

}  // namespace vex
