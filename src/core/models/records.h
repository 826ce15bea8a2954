#pragma once
// The plain records that cross the system.
//
// A phone's id is `nodeId` while it is what a request says (the
// X-RYX-Node-Id header, the pairing body, a waiting request) and `userUuid`
// once it names a stored device (rows, events, commands). The storage folder
// is `root`; the settings call the chosen one `allowedRoot`.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vex {

// The most rows a list that front ends show holds, newest first: the stored
// blobs of the storage browser and the entries of the activity list.
namespace listLimits {
inline constexpr int blobs = 500;
inline constexpr int audit = 200;
}  // namespace listLimits

struct StoredBlobMetadata {
    std::string userUuid;
    std::string hash;
    std::int64_t size = 0;
    std::int64_t createdAt = 0;
    std::int64_t lastAccess = 0;
};

struct AuditEntry {
    std::int64_t ts = 0;
    std::string op;
    std::optional<std::string> userUuid;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    std::string result;
    std::string detail;
};

struct Peer {
    std::string userUuid;
    std::string pubkey;
    std::string name;
    std::int64_t addedAt = 0;
    std::int64_t quotaBytes = 0;
    bool revoked = false;
};

struct Usage {
    std::int64_t usedBytes = 0;
    std::int64_t usedFiles = 0;
    std::int64_t quotaBytes = 0;
    // {"used_bytes":…,"used_files":…,"quota_bytes":…} in this order.
    boost::json::object toJson() const {
        boost::json::object o;
        o["used_bytes"] = usedBytes;
        o["used_files"] = usedFiles;
        o["quota_bytes"] = quotaBytes;
        return o;
    }
};

// Usage sums of userUsage and globalUsage.
struct UsageSums {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};

// What one device keeps: its usage sums and its latest access to any blob
// (absent when it has no rows).
struct UserBlobSummary {
    UsageSums usage;
    std::optional<std::int64_t> lastAccess;
};

struct BlobStat {
    std::int64_t size = 0;
};

struct GcCandidate {
    std::string hash;
    std::string userUuid;
};

// The audit vocabulary.
namespace audit {
inline constexpr const char* opPut = "PUT";
inline constexpr const char* opGet = "GET";
inline constexpr const char* opDelete = "DELETE";
inline constexpr const char* opRevoke = "REVOKE";
inline constexpr const char* opPair = "PAIR";
inline constexpr const char* opPairRequest = "PAIR_REQUEST";
inline constexpr const char* ok = "ok";
inline constexpr const char* quotaExceeded = "quota_exceeded";
inline constexpr const char* integrity = "integrity";
inline constexpr const char* range = "range";
inline constexpr const char* denied = "denied";
inline constexpr const char* badCode = "bad_code";
inline constexpr const char* pending = "pending";
}  // namespace audit

}  // namespace vex
