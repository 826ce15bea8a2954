#pragma once
// AWS Signature Version 4 for requests to an S3-compatible store: the
// canonical request, the string to sign, the derived signing key and the
// Authorization header. Pure functions, no I/O; safe on any thread.
// The secret key never appears in any output.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::sigv4 {

// The payload hash of a body that is not signed (the transport protects it).
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body.
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
    std::string accessKeyId;
    std::string secretKey;
};

struct Scope {
    std::string amzDate;  // yyyymmddThhmmssZ (UTC); its first 8 characters are the date
    std::string region;
    std::string service = "s3";
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    // The path as sent on the wire: each segment already encoded with uriEncode.
    std::string canonicalUri;
    // Query parameters, not yet encoded (a parameter without value has "").
    Pairs query;
    // Every header to sign, host and x-amz-date among them; any case, any order.
    Pairs headers;
    // Lowercase hex SHA-256 of the body, or kUnsignedPayload.
    std::string payloadHash;
};

// RFC 3986 unreserved characters stay, everything else becomes %XX (upper
// case); '/' stays unless encodeSlash.
std::string uriEncode(std::string_view text, bool encodeSlash);
// The query string as signed and as sent: encoded names and values sorted by name, then value.
std::string canonicalQuery(const Pairs& query);
// "20130524T000000Z" for the given instant.
std::string amzDate(std::chrono::system_clock::time_point when);

std::string canonicalRequest(const Request& request);
std::string signedHeaders(const Request& request);
std::string stringToSign(const std::string& canonicalRequest, const Scope& scope);
// Lowercase hex HMAC-SHA256 of stringToSign under the key derived from secretKey and scope.
std::string signature(const std::string& secretKey, const Scope& scope, const std::string& stringToSign);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
std::string authorization(const Request& request, const Credentials& credentials, const Scope& scope);

}  // namespace vex::sigv4
