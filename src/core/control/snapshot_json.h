#pragma once
// A StorageSnapshot as one JSON object and back: the "view" command sends it
// to a front end that shows a node running in another process, which reads it
// into the same value an in-process front end takes from the service. What
// the snapshot carries only for the node's own use (the PIN's hash and salt)
// is left out, and reads back as absent.
//
// Pure; callable from any thread. snapshotFromJson throws FormatError naming
// the field when the object is not what snapshotJson writes.
#include <boost/json/object.hpp>

#include "models/storage_snapshot.h"

namespace vex {

class AnswerFields;

boost::json::object snapshotJson(const StorageSnapshot& snapshot);
StorageSnapshot snapshotFromJson(const boost::json::object& object);

// One paired device and one waiting pairing request, as the snapshot, the
// "peers" and the "requests" commands carry them.
boost::json::object peerSummaryJson(const PeerSummary& peer);
PeerSummary peerSummaryFromJson(const AnswerFields& fields);
boost::json::object pendingRequestJson(const PendingPairRequest& request);
PendingPairRequest pendingRequestFromJson(const AnswerFields& fields);

// "loading", "onboarding", "ready" or "error" back to the phase; FormatError otherwise.
StorageUiPhase phaseFromName(std::string_view name);

}  // namespace vex
