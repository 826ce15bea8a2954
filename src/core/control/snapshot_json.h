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
StorageSnapshot snapshotFromJson(const AnswerFields& fields);

// The records inside the snapshot and the list commands, each shape written
// once: a paired device and a waiting pairing request (the snapshot,
// "peers", "requests"), an audit row ("audit") and a stored blob ("blobs").
boost::json::object peerSummaryJson(const PeerSummary& peer);
PeerSummary peerSummaryFromJson(const AnswerFields& fields);
boost::json::object pendingRequestJson(const PendingPairRequest& request);
PendingPairRequest pendingRequestFromJson(const AnswerFields& fields);
// {"ts","op","user_id":text|null,"hash":text|null,"size","result","detail"}
boost::json::object auditEntryJson(const AuditEntry& entry);
AuditEntry auditEntryFromJson(const AnswerFields& fields);
// {"user_id","hash","size","created_at","last_access"}
boost::json::object storedBlobJson(const StoredBlobMetadata& blob);
StoredBlobMetadata storedBlobFromJson(const AnswerFields& fields);

// "loading", "onboarding", "ready" or "error" back to the phase; FormatError otherwise.
StorageUiPhase phaseFromName(std::string_view name);

}  // namespace vex
