// The route table of RyxServer and the admission of uploads to disk.
//
// Routes, in the order they are tried:
//   1 GET    /ryx/health                 no body, no authentication
//   2 POST   /ryx/pair                   body (64 KiB), no authentication
//   3 GET    /ryx/usage?user_id={id}     authenticated, owner of user_id
//   4 POST   /ryx/revoke                 authenticated
//   5 PUT    /ryx/blob/{user_id}/{hash}  body up to 512 MiB, authenticated, owner
//   6 GET    /ryx/blob/{user_id}/{hash}  authenticated, owner
//   7 DELETE /ryx/blob/{user_id}/{hash}  authenticated, owner
//   8 GET    /ryx/stat/{user_id}/{hash}  authenticated, owner
//   9 anything else: 404 once authenticated
// Every body is read (and counted against its limit) before authentication,
// because the signature covers its digest.
#include <boost/json/object.hpp>

#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "transport/ryx_handlers.h"
#include "transport/ryx_server_events.h"

namespace vex {

namespace {

bool match(const std::vector<std::string>& segments, std::initializer_list<std::string_view> expected) {
    if (segments.size() != expected.size()) return false;
    auto it = segments.begin();
    for (auto e : expected)
        if (*it++ != e) return false;
    return true;
}

bool isHealth(const RyxRequest& r) { return r.method == "GET" && match(r.segments, {"ryx", "health"}); }
bool isPair(const RyxRequest& r) { return r.method == "POST" && match(r.segments, {"ryx", "pair"}); }
// The upload limit applies to any PUT shaped like a blob address, under /ryx or not.
bool hasUploadLimit(const RyxRequest& r) {
    return r.method == "PUT" && r.segments.size() == 4 && r.segments[1] == "blob";
}

}  // namespace

RyxHandlers::RyxHandlers(std::string version, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                         std::unique_ptr<SignatureVerifier> verifier, RyxServerEvents* events)
    : _version(std::move(version)),
      _db(db),
      _blobStore(blobStore),
      _pairing(pairing),
      _verifier(std::move(verifier)),
      _events(events ? *events : [] () -> RyxServerEvents& {
          static RyxServerEvents none;
          return none;
      }()) {}

RyxHandlers::~RyxHandlers() = default;

BodyPlan RyxHandlers::planBody(const RyxRequest& request, const HeaderLookup& headers) {
    BodyPlan plan;
    if (isHealth(request)) {
        plan.read = false;
        return plan;
    }
    if (isPair(request)) {
        plan.keepBytes = true;
        return plan;
    }
    if (!hasUploadLimit(request)) return plan;
    plan.limit = kUploadBodyLimit;
    // An upload goes to disk only for a paired device that owns the address;
    // any other body is hashed and counted but never stored.
    const auto& segments = request.segments;
    if (segments[0] != "ryx") return plan;
    try {
        auto claimed = extractSignatureHeaders(headers);
        if (_ownsBlob(segments[2], segments[3], claimed) &&
            _db.peers().isPairedIdentity(claimed->nodeId, claimed->pubkey))
            plan.spoolPath = _blobStore.newSpoolPath(segments[3]);
    } catch (...) {
        // Decided again, with the specified answers, once the body is in.
    }
    return plan;
}

Task<Reply> RyxHandlers::dispatch(RyxRequest request, const HeaderLookup& headers, RequestBody body) {
    if (isHealth(request)) {
        boost::json::object out;
        out["status"] = "ok";
        out["version"] = _version;
        co_return jsonReply(200, out);
    }
    if (isPair(request)) co_return co_await _handlePair(request, std::move(body.bytes));

    request.headers = extractSignatureHeaders(headers);
    if (auto range = headers("range"); !range.empty()) request.range = range.front();
    const AuthResult auth = co_await _authenticate(request, body);
    if (auth != AuthResult::ok) co_return errorReply(401, "unauthorized", authResultName(auth));

    const auto& segments = request.segments;
    const std::string& method = request.method;
    if (method == "GET" && match(segments, {"ryx", "usage"})) {
        if (_ownsUser(request.queriedUserUuid, request.headers)) co_return _handleUsage(request);
        co_return _forbidden();
    }
    if (method == "POST" && match(segments, {"ryx", "revoke"})) co_return _handleRevoke(request);
    if (segments.size() == 4 && segments[0] == "ryx" && segments[1] == "blob") {
        if (!_ownsBlob(segments[2], segments[3], request.headers)) co_return _forbidden();
        if (method == "PUT") {
            // Signed correctly but not paired when the upload began: its body was not kept.
            if (!body.spool && !body.held && !body.noRoom) co_return errorReply(401, "unauthorized", authResultName(AuthResult::notPaired));
            co_return co_await _handlePut(request, segments[2], segments[3], std::move(body));
        }
        if (method == "GET") co_return co_await _handleGetBlob(request, segments[2], segments[3]);
        if (method == "DELETE") co_return co_await _handleDelete(request, segments[2], segments[3]);
    }
    if (method == "GET" && segments.size() == 4 && segments[0] == "ryx" && segments[1] == "stat") {
        if (_ownsBlob(segments[2], segments[3], request.headers))
            co_return co_await _handleStat(request, segments[2], segments[3]);
        co_return _forbidden();
    }
    co_return errorReply(404, "not_found", "no route");
}

Task<AuthResult> RyxHandlers::_authenticate(const RyxRequest& request, const RequestBody& body) {
    PairingTest isPaired = [this](const std::string& nodeId, const std::string& pubkey) {
        return _db.peers().isPairedIdentity(nodeId, pubkey);
    };
    co_return co_await _verifier->verify(body.digestHex, request.headers, std::move(isPaired), request.method,
                                         request.target);
}

}  // namespace vex
