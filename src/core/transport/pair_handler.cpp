// POST /ryx/pair: the one unsigned request. Validates the JSON body strictly,
// asks the pairing manager, audits the outcome and answers.
#include <type_traits>

#include "models/records.h"
#include "pairing/pairing_manager.h"
#include "transport/pair_request.h"
#include "transport/ryx_handlers.h"
#include "transport/ryx_server_events.h"
#include "util/errors.h"

namespace vex {

namespace json = boost::json;

Task<Reply> RyxHandlers::_handlePair(const RyxRequest& request, Bytes bodyBytes) {
    const Reply invalidJson = errorReply(400, "bad_request", "invalid json");
    const Reply invalidRequest = errorReply(400, "bad_request", "invalid pairing request");
    const Reply rateLimited = errorReply(429, "rate_limited", "too many PIN attempts; retry later");

    const auto parsed = parsePairRequest(bodyBytes);
    if (const auto* error = std::get_if<PairRequestError>(&parsed))
        co_return *error == PairRequestError::invalidJson ? invalidJson : invalidRequest;
    const PairRequestFields& fields = std::get<PairRequestFields>(parsed);
    const std::string& code = fields.code;
    const std::string& nodeId = fields.nodeId;
    const std::string& peerKey = fields.peerKey;
    const std::string& name = fields.name;
    const auto& qrSecret = fields.qrSecret;
    const auto& pin = fields.pin;

    // An address that keeps failing waits, with the answer of a PIN lock;
    // its attempts are not tried, counted or audited.
    if (!_pairThrottle.allows(request.peerAddress)) co_return rateLimited;

    // The PIN hash (120,000 rounds of SHA-256) is derived on the offload
    // pool, only for an attempt whose PIN pair() would check.
    std::optional<PinHashed> pinHashed;
    if (auto salt = _pairing.pinSaltToCheck(code, nodeId, peerKey, pin)) {
        auto derive = [salt = *salt, pin = *pin] { return PinHashed{salt, PairingManager::derivePinHash(salt, pin)}; };
        pinHashed = co_await offload(std::move(derive));
    }
    const PairResult result = _pairing.pair(code, name, nodeId, peerKey, pin, qrSecret, pinHashed);
    // Only wrong codes count: wrong PINs have the PIN lock of their own.
    if (std::holds_alternative<PairBadCode>(result)) _pairThrottle.recordFailure(request.peerAddress);
    for (int n = _pairing.takeWithdrawnCodes(); n > 0; --n)
        _audit(audit::opPair, audit::badCode, nodeId,
               "code withdrawn after " + std::to_string(PairingManager::maxWrongGuessesPerCode) + " wrong guesses");

    co_return std::visit(
        [&](const auto& r) -> Reply {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PairPending>) {
                _audit(audit::opPairRequest, audit::pending, nodeId);
                if (r.created) _events.pairRequestCreated(r.request);
                json::object out;
                out["status"] = "pending";
                out["request_id"] = r.request.requestId;
                out["expires_at"] = r.request.expiresAt;
                return jsonReply(202, out);
            } else if constexpr (std::is_same_v<R, PairRateLimited>) {
                return rateLimited;
            } else if constexpr (std::is_same_v<R, PairDenied>) {
                _audit(audit::opPair, audit::denied, nodeId);
                return errorReply(403, "access_denied", "invalid PIN or request denied");
            } else if constexpr (std::is_same_v<R, PairBadCode>) {
                _audit(audit::opPair, audit::badCode, nodeId);
                return errorReply(403, "bad_code", "invalid or expired code");
            } else {
                static_assert(std::is_same_v<R, PairOk>);
                _audit(audit::opPair, audit::ok, nodeId, name);
                _events.devicePaired(nodeId, name);
                json::object out;
                out["storage_pubkey"] = r.storagePubkey;
                return jsonReply(200, out);
            }
        },
        result);
}

}  // namespace vex
