#pragma once
// What the server tells its owner after a request has changed the node's
// state. The server calls these on the node loop, synchronously, right after
// the change is in the database (and on disk) and before the answer is
// written; an implementation must not call back into the server and should
// only record or post what it is told. Every method does nothing by default.
#include <cstdint>
#include <string>

#include "pairing/pairing_manager.h"

namespace vex {

class RyxServerEvents {
public:
    virtual ~RyxServerEvents() = default;

    // A phone asked to pair and now waits for the user's decision (first ask only).
    virtual void pairRequestCreated(const PendingPairRequest& /*request*/) {}
    // A phone was admitted and stored as a paired device.
    virtual void devicePaired(const std::string& /*userUuid*/, const std::string& /*name*/) {}
    // A device revoked itself (/ryx/revoke).
    virtual void deviceRevoked(const std::string& /*userUuid*/) {}
    // A new blob was stored for a device.
    virtual void blobStored(const std::string& /*userUuid*/, const std::string& /*hash*/, std::int64_t /*size*/) {}
    // A device deleted a blob (its last reference).
    virtual void blobDeleted(const std::string& /*userUuid*/, const std::string& /*hash*/) {}
};

}  // namespace vex
