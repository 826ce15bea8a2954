#pragma once
// The server's side that knows what requests mean: the route table, the
// admission of uploads to disk, authentication and the handlers, with the
// collaborators they use. Nothing here depends on the HTTP library. For each
// request the connection (ryx_server.cpp) parses the target (parse), asks how
// to read the body (planBody), reads it under that plan, and hands both to
// dispatch, which answers with a Reply. Node loop only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/pair_throttle.h"
#include "transport/ryx_reply.h"
#include "transport/signature_verifier.h"
#include "transport/upload_spool.h"
#include "util/async.h"
#include "util/bytes.h"

namespace vex {

class MetaDb;
class BlobStore;
class PairingManager;
class RyxServerEvents;

inline constexpr std::uint64_t kUploadBodyLimit = 536870912;  // 512 MiB, PUT of a blob
inline constexpr std::uint64_t kDefaultBodyLimit = 65536;     // every other route

// A request the HTTP layer itself refuses (malformed target or body framing): 400.
struct BadRequest {};

// The parts of a request that the handlers look at.
struct RyxRequest {
    std::string method;
    std::string target;                      // as sent (percent-encoded)
    std::vector<std::string> segments;       // percent-decoded path segments
    std::optional<std::string> queriedUserUuid;  // the "user_id" query parameter
    std::optional<std::string> range;        // the "range" header
    std::optional<SignatureHeaders> headers;
    std::string peerAddress;  // the connection's remote address (the relay agent's is loopback)
};

// How the connection reads a request's body before dispatch.
struct BodyPlan {
    bool read = true;         // false: the body is never read (the connection closes after the answer)
    std::uint64_t limit = kDefaultBodyLimit;
    bool keepBytes = false;   // hand the bytes to the handler
    // An admitted upload streams into this spool file (or, when declared
    // small, is held in memory); any other body is only hashed and counted.
    std::optional<std::filesystem::path> spoolPath;
};

// A request body as read under its limit: always its length and SHA-256; the
// bytes themselves only where a handler needs them, an upload on disk.
struct RequestBody {
    std::int64_t length = 0;
    std::string digestHex;
    Bytes bytes;
    std::unique_ptr<UploadSpool> spool;  // an admitted upload that streamed to disk
    bool held = false;                   // an admitted upload held in memory: its bytes are in bytes
    // An admitted upload that would have left less than the free-space
    // reserve: read and hashed, not kept (answered 500).
    bool noRoom = false;
};

class RyxHandlers {
public:
    // version: what the health route reports.
    RyxHandlers(std::string version, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                std::unique_ptr<SignatureVerifier> verifier, RyxServerEvents* events);
    ~RyxHandlers();

    // The request's method and target, with its path segments and query
    // parameter; BadRequest for a target that is not a URL.
    static RyxRequest parse(std::string method, std::string target);
    // Route table, first half: which limit applies to the body and whether an
    // upload goes to disk (only for a paired device that owns the address).
    BodyPlan planBody(const RyxRequest& request, const HeaderLookup& headers);
    // Route table, second half: authentication, ownership and the handler.
    Task<Reply> dispatch(RyxRequest request, const HeaderLookup& headers, RequestBody body);

private:
    Task<AuthResult> _authenticate(const RyxRequest& request, const RequestBody& body);

    // Blob, usage and revoke handlers (blob_handlers.cpp).
    Task<Reply> _handlePut(const RyxRequest& request, std::string userUuid, std::string hash, RequestBody body);
    Task<Reply> _handleGetBlob(const RyxRequest& request, std::string userUuid, std::string hash);
    Task<Reply> _handleStat(const RyxRequest& request, std::string userUuid, std::string hash);
    Task<Reply> _handleDelete(const RyxRequest& request, std::string userUuid, std::string hash);
    Reply _handleUsage(const RyxRequest& request);
    Reply _handleRevoke(const RyxRequest& request);
    std::optional<std::string> _quotaExceeded(const std::string& userUuid, std::int64_t incoming);
    std::int64_t _effectiveQuotaBytes(const std::string& userUuid);

    // Pairing (pair_handler.cpp). Wrong codes are throttled per source address.
    Task<Reply> _handlePair(const RyxRequest& request, Bytes body);

    static bool _ownsUser(const std::optional<std::string>& userUuid, const std::optional<SignatureHeaders>& headers);
    static bool _ownsBlob(const std::string& userUuid, const std::string& hash,
                          const std::optional<SignatureHeaders>& headers);
    static Reply _forbidden();
    void _audit(const std::string& op, const std::string& result, const std::string& userUuid,
                const std::string& detail = "", const std::optional<std::string>& hash = std::nullopt,
                std::int64_t size = 0);

    const std::string _version;
    MetaDb& _db;
    BlobStore& _blobStore;
    PairingManager& _pairing;
    std::unique_ptr<SignatureVerifier> _verifier;
    RyxServerEvents& _events;  // a do-nothing instance when the owner gave none
    PairThrottle _pairThrottle;
};

}  // namespace vex
