#pragma once
// Checks a signed storage request: the four X-RYX-* headers, a freshness
// window on the timestamp, the Ed25519 signature over
//   method \n canonical path \n timestamp \n sha256(body) hex
// and finally that (node id, key text) is a paired, unrevoked device.
// The cheap format checks come first, so malformed or stale requests cost no
// signature work; the signature itself is verified on the caller's loop.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.h"
#include "util/clock.h"

namespace vex {

struct SignatureHeaders {
    std::string nodeId;     // X-RYX-Node-Id
    std::string pubkey;     // X-RYX-Pubkey
    std::int64_t timestamp = 0;  // X-RYX-Timestamp
    std::string signature;  // X-RYX-Signature
};

enum class AuthResult { ok, missingHeaders, badTimestamp, badSignature, notPaired };

// "ok", "missingHeaders", "badTimestamp", "badSignature", "notPaired": the
// names the server sends as the detail of a 401.
const char* authResultName(AuthResult result);

// Answers whether (node id, public key text) is a paired, unrevoked device.
using PairingTest = std::function<bool(const std::string& nodeId, const std::string& pubkeyText)>;

// Every value a request carries under a header name (matched without regard to case).
using HeaderLookup = std::function<std::vector<std::string>(std::string_view name)>;

// The four signature headers of a request, or nothing when one is missing or
// the timestamp is not a decimal integer (an optional sign allowed, 64 bits).
// Empty values pass. A header sent more than once throws FormatError.
std::optional<SignatureHeaders> extractSignatureHeaders(const HeaderLookup& lookup);

// True for 1 to 256 characters of [A-Za-z0-9._:-].
bool isValidNodeId(std::string_view id);

class SignatureVerifier {
public:
    explicit SignatureVerifier(std::int64_t maxSkewSeconds = 300, SecondsClock clock = nowSeconds);

    const std::int64_t maxSkewSeconds;

    // The signed message. The body enters as its SHA-256 in lowercase hex,
    // because the server hashes a body once while it streams in.
    static std::string canonicalString(std::string_view bodyDigestHex, std::string_view method,
                                       std::string_view canonicalPath, std::int64_t timestamp);
    // The percent-encoded path of a request target, plus "?" and the encoded
    // query when the query is not empty.
    static std::string canonicalPath(std::string_view target);
    // The 32 key bytes of a canonical "ed25519:" key text, or nothing.
    static std::optional<std::array<std::uint8_t, 32>> _decodePubkey(std::string_view text);

    // The checks that need neither the body nor the database (every step up to
    // the signature itself): ok, or the result that verify would give.
    AuthResult checkFormat(const std::optional<SignatureHeaders>& headers) const;

    // The whole verification; the first failing step decides. isPaired runs on
    // the caller's executor after the signature verified. Only an exception of
    // isPaired leaves this function.
    Task<AuthResult> verify(std::string bodyDigestHex, std::optional<SignatureHeaders> headers,
                            PairingTest isPaired, std::string method, std::string target) const;

private:
    SecondsClock _clock;
};

}  // namespace vex
