// POST /ryx/pair: the one unsigned request. Validates the JSON body strictly,
// asks the pairing manager, audits the outcome and answers.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <type_traits>

#include "models/records.h"
#include "pairing/pairing_manager.h"
#include "pairing/storage_keys.h"
#include "transport/ryx_handlers.h"
#include "transport/ryx_server_events.h"
#include "util/errors.h"

namespace vex {

namespace {

namespace json = boost::json;

constexpr const char* kAllowedMembers[] = {"code", "qr_secret", "pin", "peer_pubkey", "node_id", "name"};
constexpr std::size_t kMaxNameUtf16 = 128;

bool isPairCode(const json::value* v) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_string();
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Walks valid UTF-8 (the JSON parser has checked it): at most 128 UTF-16 code
// units, and no code point below U+0020 or equal to U+007F.
bool isValidName(std::string_view name) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead < 0x20 || lead == 0x7F) return false;
        units += len == 4 ? 2 : 1;
        if (units > kMaxNameUtf16) return false;
        i += len;
    }
    return true;
}

// A string member, or nothing when absent or null; any other type is an
// internal error of the request (the frame answers 500).
std::optional<std::string> optionalString(const json::object& body, std::string_view key) {
    const json::value* v = body.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw ArgumentError(std::string(key) + " must be a string or null");
    return std::string(v->get_string());
}

}  // namespace

Reply RyxHandlers::_handlePair(const RyxRequest&, const Bytes& bodyBytes) {
    const Reply invalidJson = errorReply(400, "bad_request", "invalid json");
    const Reply invalidRequest = errorReply(400, "bad_request", "invalid pairing request");

    json::parse_options options;
    options.max_depth = 4096;  // the body limit bounds it anyway; only the members' types matter
    boost::system::error_code ec;
    json::value parsed = json::parse(json::string_view(reinterpret_cast<const char*>(bodyBytes.data()), bodyBytes.size()),
                                     ec, json::storage_ptr(), options);
    if (ec || !parsed.is_object()) return invalidJson;
    const json::object& body = parsed.get_object();
    for (const auto& member : body) {
        bool allowed = false;
        for (const char* name : kAllowedMembers) allowed = allowed || member.key() == name;
        if (!allowed) return invalidJson;
    }

    if (!isPairCode(body.if_contains("code"))) return invalidRequest;
    const json::value* pubkey = body.if_contains("peer_pubkey");
    if (!pubkey || !pubkey->is_string() || !StorageKeys::parsePublicKeyText(pubkey->get_string())) return invalidRequest;
    const json::value* nodeId = body.if_contains("node_id");
    if (!nodeId || !nodeId->is_string() || !isValidNodeId(nodeId->get_string())) return invalidRequest;
    std::string name;
    if (const json::value* n = body.if_contains("name"); n && !n->is_null()) {
        if (!n->is_string() || !isValidName(n->get_string())) return invalidRequest;
        name = std::string(n->get_string());
    }
    const auto qrSecret = optionalString(body, "qr_secret");
    const auto pin = optionalString(body, "pin");

    const std::string code(body.at("code").get_string());
    const std::string node(nodeId->get_string());
    const std::string peerKey(pubkey->get_string());
    const PairResult result = _pairing.pair(code, name, node, peerKey, pin, qrSecret);

    return std::visit(
        [&](const auto& r) -> Reply {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PairPending>) {
                _audit(audit::opPairRequest, audit::pending, node);
                if (r.created) _events.pairRequestCreated(r.request);
                json::object out;
                out["status"] = "pending";
                out["request_id"] = r.request.requestId;
                out["expires_at"] = r.request.expiresAt;
                return jsonReply(202, out);
            } else if constexpr (std::is_same_v<R, PairRateLimited>) {
                return errorReply(429, "rate_limited", "too many PIN attempts; retry later");
            } else if constexpr (std::is_same_v<R, PairDenied>) {
                _audit(audit::opPair, audit::denied, node);
                return errorReply(403, "access_denied", "invalid PIN or request denied");
            } else if constexpr (std::is_same_v<R, PairBadCode>) {
                _audit(audit::opPair, audit::badCode, node);
                return errorReply(403, "bad_code", "invalid or expired code");
            } else {
                static_assert(std::is_same_v<R, PairOk>);
                _audit(audit::opPair, audit::ok, node, name);
                _events.devicePaired(node, name);
                json::object out;
                out["storage_pubkey"] = r.storagePubkey;
                return jsonReply(200, out);
            }
        },
        result);
}

}  // namespace vex
