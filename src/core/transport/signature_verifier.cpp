/*
 * Turns a request's signature headers into a verdict on who sent it. extractSignatureHeaders
 * gathers the raw values, checkFormat refuses what can be refused without the body, and verify
 * repeats that check before it rebuilds the signed text, tests the signature and asks the pairing
 * test last. The verifier changes no state of its own, so checkFormat can run before a body is
 * read and verify after it.
 */
#include "transport/signature_verifier.h"

#include <boost/url/parse.hpp>

#include <charconv>

#include "pairing/storage_keys.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {

namespace {

constexpr std::size_t kMaxNodeIdBytes = 256;
constexpr std::size_t kMaxPubkeyText = 64;
// The 64 signature bytes take 88 base64 characters, so this only bounds the decoding work; the
// exact size is tested after decoding.
constexpr std::size_t kMaxSignatureText = 128;

bool nodeIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

}  // namespace

const char* authResultName(AuthResult result) {
    switch (result) {
        case AuthResult::ok: return "ok";
        case AuthResult::missingHeaders: return "missingHeaders";
        case AuthResult::badTimestamp: return "badTimestamp";
        case AuthResult::badSignature: return "badSignature";
        case AuthResult::notPaired: return "notPaired";
    }
    // Reached only by a value outside the enum. Without a default case the compiler can warn when
    // a new result has no name here.
    return "badSignature";
}

namespace {

std::optional<std::int64_t> parseTimestamp(std::string_view text) {
    // from_chars accepts a minus but no plus, so one plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end test is what refuses
    // "12x"; a number beyond 64 bits arrives as an error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SignatureHeaders> extractSignatureHeaders(const HeaderLookup& lookup) {
    auto single = [&](const char* name) -> std::optional<std::string> {
        auto values = lookup(name);
        if (values.empty()) return std::nullopt;
        if (values.size() > 1) throw FormatError(std::string("header occurs more than once: ") + name);
        return std::move(values.front());
    };
    auto nodeId = single("X-RYX-Node-Id");
    if (!nodeId) return std::nullopt;
    auto pubkey = single("X-RYX-Pubkey");
    if (!pubkey) return std::nullopt;
    auto timestamp = single("X-RYX-Timestamp");
    if (!timestamp) return std::nullopt;
    auto signature = single("X-RYX-Signature");
    if (!signature) return std::nullopt;
    auto ts = parseTimestamp(*timestamp);
    // An unreadable timestamp ends up like an absent header: checkFormat then answers
    // missingHeaders, not badTimestamp.
    if (!ts) return std::nullopt;
    return SignatureHeaders{std::move(*nodeId), std::move(*pubkey), *ts, std::move(*signature)};
}

bool isValidNodeId(std::string_view id) {
    if (id.empty() || id.size() > kMaxNodeIdBytes) return false;
    for (char c : id)
        if (!nodeIdChar(c)) return false;
    return true;
}

SignatureVerifier::SignatureVerifier(std::int64_t maxSkewSeconds, SecondsClock clock)
    : maxSkewSeconds(maxSkewSeconds), _clock(std::move(clock)) {}

std::string SignatureVerifier::canonicalString(std::string_view bodyDigestHex, std::string_view method,
                                               std::string_view canonicalPath, std::int64_t timestamp) {
    std::string out;
    // 24 covers the three newlines and the longest 64-bit timestamp, 20 characters with its sign.
    out.reserve(method.size() + canonicalPath.size() + bodyDigestHex.size() + 24);
    out.append(method).append("\n").append(canonicalPath).append("\n");
    out.append(std::to_string(timestamp)).append("\n").append(bodyDigestHex);
    return out;
}

std::string SignatureVerifier::canonicalPath(std::string_view target) {
    namespace urls = boost::urls;
    auto parsed = (!target.empty() && target.front() == '/') ? urls::parse_origin_form(target) : urls::parse_uri(target);
    if (parsed) {
        std::string out(parsed->encoded_path());
        if (parsed->has_query() && !parsed->encoded_query().empty()) out.append("?").append(parsed->encoded_query());
        return out;
    }
    // Not a target the server accepts; keep it as sent.
    auto q = target.find('?');
    // Drops a lone trailing "?" as the parsed branch does; with no "?" at all, q is npos and
    // substr returns the whole target.
    if (q == std::string_view::npos || q + 1 == target.size()) return std::string(target.substr(0, q));
    return std::string(target);
}

std::optional<std::array<std::uint8_t, 32>> SignatureVerifier::_decodePubkey(std::string_view text) {
    return StorageKeys::parsePublicKeyText(text);
}

AuthResult SignatureVerifier::checkFormat(const std::optional<SignatureHeaders>& headers) const {
    if (!headers) return AuthResult::missingHeaders;
    if (!isValidNodeId(headers->nodeId)) return AuthResult::badSignature;
    if (headers->pubkey.size() > kMaxPubkeyText) return AuthResult::badSignature;
    if (headers->signature.size() > kMaxSignatureText) return AuthResult::badSignature;
    // The distance in unsigned arithmetic cannot overflow, whatever the timestamp.
    const std::int64_t now = _clock();
    const std::uint64_t skew = headers->timestamp > now
                                   ? static_cast<std::uint64_t>(headers->timestamp) - static_cast<std::uint64_t>(now)
                                   : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(headers->timestamp);
    // The limit is inclusive in both directions: with 300 seconds and a clock at 1000, stamps from
    // 700 to 1300 pass and 1301 does not. maxSkewSeconds must not be negative, since the cast
    // would make it a huge window.
    if (skew > static_cast<std::uint64_t>(maxSkewSeconds)) return AuthResult::badTimestamp;
    if (!_decodePubkey(headers->pubkey)) return AuthResult::badSignature;
    auto sig = base64DecodeCanonical(headers->signature);
    if (!sig || sig->size() != 64) return AuthResult::badSignature;
    return AuthResult::ok;
}

// The arguments are taken by value so that the coroutine frame owns them, even if the caller's own
// strings are gone by the time the body runs.
Task<AuthResult> SignatureVerifier::verify(std::string bodyDigestHex, std::optional<SignatureHeaders> headers,
                                           PairingTest isPaired, std::string method, std::string target) const {
    const AuthResult format = checkFormat(headers);
    if (format != AuthResult::ok) co_return format;

    // Both optionals hold a value because checkFormat decoded the same texts and returned early on
    // failure; without that step these dereferences would be undefined.
    auto key = *_decodePubkey(headers->pubkey);
    auto sig = *base64DecodeCanonical(headers->signature);
    std::string message = canonicalString(bodyDigestHex, method, canonicalPath(target), headers->timestamp);
    // On the loop: one verification (about 45 us of CPU) costs less than the
    // two thread switches of a trip to the offload pool and back.
    if (!crypto::ed25519Verify(key, asBytes(message), sig)) co_return AuthResult::badSignature;
    // The node id is not part of the signed message; this lookup of the pair is what ties it to
    // the key. Coming last, it gives notPaired only to a sender whose signature verified.
    co_return isPaired(headers->nodeId, headers->pubkey) ? AuthResult::ok : AuthResult::notPaired;
}

}  // namespace vex
