// The body of POST /ryx/pair, checked strictly before anything else looks at it.
#include "transport/pair_request.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "pairing/storage_keys.h"
#include "transport/signature_verifier.h"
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

std::variant<PairRequestFields, PairRequestError> parsePairRequest(ByteView body) {
    json::parse_options options;
    options.max_depth = 4096;  // the body limit bounds it anyway; only the members' types matter
    boost::system::error_code ec;
    json::value parsed = json::parse(json::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                     ec, json::storage_ptr(), options);
    if (ec || !parsed.is_object()) return PairRequestError::invalidJson;
    const json::object& object = parsed.get_object();
    for (const auto& member : object) {
        bool allowed = false;
        for (const char* name : kAllowedMembers) allowed = allowed || member.key() == name;
        if (!allowed) return PairRequestError::invalidJson;
    }

    if (!isPairCode(object.if_contains("code"))) return PairRequestError::invalidRequest;
    const json::value* pubkey = object.if_contains("peer_pubkey");
    if (!pubkey || !pubkey->is_string() || !StorageKeys::parsePublicKeyText(pubkey->get_string()))
        return PairRequestError::invalidRequest;
    const json::value* nodeId = object.if_contains("node_id");
    if (!nodeId || !nodeId->is_string() || !isValidNodeId(nodeId->get_string()))
        return PairRequestError::invalidRequest;
    std::string name;
    if (const json::value* n = object.if_contains("name"); n && !n->is_null()) {
        if (!n->is_string() || !isValidName(n->get_string())) return PairRequestError::invalidRequest;
        name = std::string(n->get_string());
    }
    PairRequestFields fields;
    fields.qrSecret = optionalString(object, "qr_secret");
    fields.pin = optionalString(object, "pin");
    fields.code = std::string(object.at("code").get_string());
    fields.nodeId = std::string(nodeId->get_string());
    fields.peerKey = std::string(pubkey->get_string());
    fields.name = std::move(name);
    return fields;
}

}  // namespace vex
