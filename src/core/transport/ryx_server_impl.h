#pragma once
// Inside RyxServer: the collaborators, the handlers and the ownership tests.
// Nothing here depends on the HTTP library; the frame (listener, connections,
// body reading, routing) lives in ryx_server.cpp and hands the handlers a
// RyxRequest, they answer with a Reply.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/storage_config.h"
#include "pairing/pair_throttle.h"
#include "transport/ryx_reply.h"
#include "transport/ryx_server.h"
#include "transport/signature_verifier.h"
#include "transport/upload_spool.h"
#include "util/async.h"
#include "util/bytes.h"

namespace vex {

class MetaDb;
class BlobStore;
class PairingManager;
struct BoundServer;

// The parts of a request that the handlers look at.
struct RyxRequest {
    std::string method;
    std::string target;                      // as sent (percent-encoded)
    std::vector<std::string> segments;       // percent-decoded path segments
    std::optional<std::string> userIdParam;  // the "user_id" query parameter
    std::optional<std::string> range;        // the "range" header
    std::optional<SignatureHeaders> headers;
    std::string peerAddress;  // the connection's remote address (the relay agent's is loopback)
};

// A request body as read under its limit: always its length and SHA-256; the
// bytes themselves only where a handler needs them, an upload on disk.
struct RequestBody {
    std::int64_t length = 0;
    std::string digestHex;
    Bytes bytes;
    std::unique_ptr<UploadSpool> spool;  // only for an upload from a paired signer
    // An upload from a paired signer that would have left less than the
    // free-space reserve: read and hashed, not kept (answered 500).
    bool noRoom = false;
};

struct RyxServer::Impl {
    Impl(StorageConfig config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
         std::unique_ptr<SignatureVerifier> verifier);
    ~Impl();

    StorageConfig config;
    MetaDb& db;
    BlobStore& blobStore;
    PairingManager& pairing;
    std::unique_ptr<SignatureVerifier> verifier;
    std::unique_ptr<BoundServer> _server;  // present while listening

    Task<AuthResult> _authenticate(const RyxRequest& request, const RequestBody& body);

    // Blob, usage and revoke handlers (blob_handlers.cpp).
    Task<Reply> _handlePut(const RyxRequest& request, std::string userId, std::string hash, RequestBody body);
    Task<Reply> _handleGetBlob(const RyxRequest& request, std::string userId, std::string hash);
    Task<Reply> _handleStat(const RyxRequest& request, std::string userId, std::string hash);
    Task<Reply> _handleDelete(const RyxRequest& request, std::string userId, std::string hash);
    Reply _handleUsage(const RyxRequest& request);
    Reply _handleRevoke(const RyxRequest& request);
    std::optional<std::string> _quotaExceeded(const std::string& userId, std::int64_t incoming);
    std::int64_t _effectiveQuotaBytes(const std::string& userId);

    // Pairing (pair_handler.cpp). Failed attempts are throttled per source address.
    Task<Reply> _handlePair(const RyxRequest& request, Bytes body);
    PairThrottle pairThrottle;

    static bool _ownsUser(const std::optional<std::string>& userId, const std::optional<SignatureHeaders>& headers);
    static bool _ownsBlob(const std::string& userId, const std::string& hash,
                          const std::optional<SignatureHeaders>& headers);
    static Reply _forbidden();
    void _audit(const std::string& op, const std::string& result, const std::string& userId,
                const std::string& detail = "", const std::optional<std::string>& hash = std::nullopt,
                std::int64_t size = 0);
};

}  // namespace vex
