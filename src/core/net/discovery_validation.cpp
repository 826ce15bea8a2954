/*
 * Checks a node's discovery settings, builds the registry request paths and JSON bodies, and reads
 * the answers, with no I/O and no stored state. _validateConfiguration tests both URLs first, then
 * the node id, key and token, and throws at the first failure. The path and body builders do no
 * checking themselves, so they rely on values that have already passed. An answer goes through
 * decodeResponse, and isTrusted then looks at the resulting object.
 */
#include "net/discovery_validation.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "pairing/storage_keys.h"
#include "util/errors.h"

namespace vex::discovery {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

constexpr std::size_t kKeyPrefixLength = 8;  // "ed25519:"
constexpr std::size_t kMaxNodeIdLength = 256;
constexpr std::size_t kMinTokenLength = 32;
constexpr std::size_t kMaxTokenLength = 4096;

bool isNodeIdChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

// Number of characters in strict UTF-8 text (no overlongs, no surrogates,
// nothing past U+10FFFF); none when the text is not UTF-8.
std::optional<std::size_t> utf8Length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // The range starts at C2 because C0 and C1 could only begin overlong forms, so
            // two-byte sequences need no minimum check later.
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            // Stray continuation bytes (80 to BF), C0, C1 and everything from F5 up end here.
            return std::nullopt;
        }
        // The remaining bytes include the lead byte, so more than extra must be left: a lone E2 at
        // the end leaves 1, which is not above 2.
        if (text.size() - i <= extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Lead bytes alone cannot rule these out: E0 80 80 decodes to 0, ED A0 80 to 0xD800 and F4
        // 90 80 80 to 0x110000.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += extra + 1;
    }
    return count;
}

}  // namespace

bool _isSecureOrigin(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return false;
    const auto& u = *parsed;
    return u.scheme_id() == urls::scheme::https && u.has_authority() && !u.encoded_host().empty() &&
           !u.has_userinfo() && (u.encoded_path().empty() || u.encoded_path() == "/") && !u.has_query() &&
           !u.has_fragment();
}

bool _validNodeId(std::string_view nodeId) {
    return !nodeId.empty() && nodeId.size() <= kMaxNodeIdLength &&
           std::all_of(nodeId.begin(), nodeId.end(), [](char c) { return isNodeIdChar(static_cast<unsigned char>(c)); });
}

bool _validStoragePubkey(std::string_view storagePubkey) {
    return StorageKeys::parsePublicKeyText(storagePubkey).has_value();
}

bool _validNodeToken(std::string_view nodeToken) {
    const auto length = utf8Length(nodeToken);
    // The limits count characters, not bytes: 16 two-byte characters fill 32 bytes but are still
    // too short.
    if (!length || *length < kMinTokenLength || *length > kMaxTokenLength) return false;
    // Bytes of multi-byte characters are all >= 0x80, so a byte check is a character check.
    return std::none_of(nodeToken.begin(), nodeToken.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

void _validateConfiguration(std::string_view discoveryUrl, std::string_view nodeId, std::string_view nodeUrl,
                            std::string_view storagePubkey, std::string_view nodeToken) {
    if (!_isSecureOrigin(discoveryUrl)) throw StateError("RYX Discovery URL must be an HTTPS origin");
    if (!_isSecureOrigin(nodeUrl)) throw StateError("RYX advertised node URL must be an HTTPS origin");
    // These three share one message, which does not tell which value was refused.
    if (!_validNodeId(nodeId) || !_validStoragePubkey(storagePubkey) || !_validNodeToken(nodeToken))
        throw StateError("invalid RYX Discovery identity configuration");
}

std::string joinUrl(std::string_view origin, std::string_view path) {
    while (origin.ends_with('/')) origin.remove_suffix(1);
    std::string out(origin);
    out += path;
    return out;
}

std::string registrationPath() { return "/registry/nodes"; }

std::string heartbeatPath(std::string_view nodeId) {
    std::string out = "/registry/nodes/";
    out += nodeId;
    out += "/heartbeat";
    return out;
}

std::string registrationBody(std::string_view nodeId, std::string_view nodeUrl, std::string_view softwareVersion,
                             std::string_view storagePubkey) {
    json::object body;
    // Boost.JSON objects serialize in insertion order, so the order of these assignments is the
    // order sent.
    body["node_id"] = nodeId;
    body["node_url"] = nodeUrl;
    body["capabilities"] = json::array{"storage"};
    body["software_version"] = softwareVersion;
    body["cluster_id"] = "default";
    // The prefix is cut by length, not compared. Without the min, substr would throw on a key
    // shorter than eight characters; with it the result is empty.
    body["signing_public_key"] = storagePubkey.substr(std::min(kKeyPrefixLength, storagePubkey.size()));
    return json::serialize(body);
}

std::string heartbeatBody(std::string_view softwareVersion, std::string_view storagePubkey) {
    json::object body;
    body["software_version"] = softwareVersion;
    body["signing_public_key"] = storagePubkey.substr(std::min(kKeyPrefixLength, storagePubkey.size()));
    return json::serialize(body);
}

json::object decodeResponse(std::string_view body) {
    json::parse_options options;
    // Only the top-level object matters, but any well-formed answer is taken;
    // the body limit bounds the work.
    options.max_depth = 1000;
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, {}, options);
    // Syntax errors arrive in ec instead of as a Boost exception, so callers see one FormatError
    // for bad JSON and for a non-object alike.
    if (ec || !value.is_object()) throw FormatError("invalid Discovery response");
    return std::move(value.as_object());
}

bool isTrusted(const json::object& answer) {
    const auto* status = answer.if_contains("trust_status");
    // A missing key, a non-string value or another spelling such as "Trusted" all count as not
    // trusted.
    return status && status->is_string() && status->as_string() == "trusted";
}

}  // namespace vex::discovery
