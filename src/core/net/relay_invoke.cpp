/*
 * Turns relay messages into checked invokes and builds what the agent sends: signed connection
 * headers, the signed handshake and the responses. _readInvoke takes a parsed message, has
 * _validateInvokePath and _stringMap judge its parts, and reports an invoke only when all of them
 * pass. On the way out, _responseMessage joins the head from _responseHead, the base64 body and a
 * fixed tail, and both error responses use it too. No mutable state is shared between calls.
 */
#include "net/relay_invoke.h"

#include "net/relay_message_reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>
#include <ctime>
#include <regex>

#include "pairing/storage_keys.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

constexpr std::size_t kMaxNodeIdChars = 256;
constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderName = 128;
constexpr std::size_t kMaxHeaderValue = 8192;
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::regex& _nodeIdPattern() {
    // Built once on first use, since compiling a std::regex is costly compared with matching a
    // short id.
    static const std::regex pattern("^[A-Za-z0-9._:-]+$");
    return pattern;
}

// Entries must stay lower case: isAllowedHeader compares exactly, and its caller lowers the name
// first.
const char* const kAllowedHeaders[] = {"content-type",    "range",          "x-ryx-node-id",
                                       "x-ryx-pubkey",    "x-ryx-timestamp", "x-ryx-signature"};

// Lengths count UTF-16 code units, as the phones and the relay count characters.
std::size_t charCount(std::string_view utf8) {
    // For "a", U+20AC and U+1F600 the count is 1 + 1 + 2 = 4, although the text has eight bytes.
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a character
        if (c >= 0xF0) ++n;           // outside the BMP: a surrogate pair
    }
    return n;
}

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isAllowedHeader(const std::string& lowerName) {
    for (const char* allowed : kAllowedHeaders)
        if (lowerName == allowed) return true;
    return false;
}

template <std::size_t N>
std::string base64Of(const std::array<std::uint8_t, N>& bytes) {
    return base64Encode(ByteView(bytes.data(), bytes.size()));
}

// A failure of the URL rule.
[[noreturn]] void badUrl() { throw StateError("RYX relay URL must be an HTTPS/WSS origin"); }

struct ParsedOrigin {
    std::string host;
    std::string hostHeader;
    std::string port;
};

// Accepts an https or wss URL with a host, an optional port and at most "/" as path; anything else
// ends in badUrl, so a returned origin is complete.
ParsedOrigin parseOrigin(const std::string& relayUrl) {
    auto parsed = urls::parse_uri(relayUrl);
    if (!parsed) badUrl();
    const urls::url_view& u = *parsed;
    const std::string scheme = asciiLower(u.scheme());
    if (scheme != "https" && scheme != "wss") badUrl();
    if (!u.has_authority() || u.has_userinfo() || u.has_query() || u.has_fragment()) badUrl();
    if (u.encoded_path() != "" && u.encoded_path() != "/") badUrl();
    ParsedOrigin origin;
    const auto hostType = u.host_type();
    // Refuses the remaining host forms, such as an IPvFuture literal, which is no address a
    // resolver or socket can take.
    if (hostType != urls::host_type::ipv6 && hostType != urls::host_type::ipv4 && hostType != urls::host_type::name)
        badUrl();
    origin.host = u.host_address();  // IPv6 without its brackets
    if (origin.host.empty()) badUrl();
    origin.hostHeader = std::string(u.encoded_host_and_port());
    if (u.has_port() && !u.port().empty()) {
        // A port that no socket can use is no origin.
        if (u.port_number() == 0) badUrl();
        // port_number is also 0 for a value that does not fit, so 70000 was refused above and the
        // text here lies between 1 and 65535.
        origin.port = std::to_string(u.port_number());
    } else {
        origin.port = "443";
        // "host:" has a port separator but no digits; taking the host alone drops the dangling
        // colon.
        origin.hostHeader = std::string(u.encoded_host());
    }
    return origin;
}

}  // namespace

void RelayInvoke::_validateConfiguration(const std::string& relayUrl, const std::string& nodeId,
                                         const std::string& storagePubkey, int localPort, const StorageKeys& keys) {
    // The configured key text must equal that of the key pair, because _buildHandshake sends the
    // former but signs with the latter.
    if (nodeId.empty() || charCount(nodeId) > kMaxNodeIdChars || !std::regex_match(nodeId, _nodeIdPattern()) ||
        storagePubkey != keys.publicKeyString() || localPort < 1 || localPort > 65535)
        throw StateError("invalid RYX relay agent configuration");
    // Called only for its exception; the origin itself is dropped. A bad URL is thus reported
    // after the other settings have passed.
    parseOrigin(relayUrl);
}

RelayEndpoint RelayInvoke::_wsUri(const std::string& relayUrl) {
    const ParsedOrigin origin = parseOrigin(relayUrl);
    RelayEndpoint endpoint;
    endpoint.host = origin.host;
    endpoint.port = origin.port;
    endpoint.hostHeader = origin.hostHeader;
    endpoint.target = std::string(agentPath);
    endpoint.uri = "wss://" + origin.hostHeader + endpoint.target;
    return endpoint;
}

std::string RelayInvoke::_timestampText(std::int64_t unixMicros) {
    std::int64_t seconds = unixMicros / 1000000;
    std::int64_t micros = unixMicros % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes second -1
    // with 999999 microseconds, not second 0 with -1.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    const int millis = static_cast<int>(micros / 1000);
    const int rest = static_cast<int>(micros % 1000);
    // Microseconds are printed only when they are not zero: 1500000 ends in "01.500Z", 1500001 in
    // "01.500001Z".
    if (rest != 0)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%03dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, rest);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

std::string RelayInvoke::_federationString(const std::string& nodeId, const std::string& timestamp,
                                           const std::string& nonce) {
    // The signature covers these exact bytes, so field order, separators and the timestamp's
    // spelling cannot change without invalidating it for a verifier that rebuilds the string.
    std::string s;
    s += nodeId;
    s += '|';
    s += timestamp;
    s += '|';
    s += nonce;
    s += "|GET|";
    s += agentPath;
    s += '|';
    s += kEmptySha256;
    return s;
}

HeaderList RelayInvoke::_federationHeaders(const std::string& nodeId, const StorageKeys& keys) {
    // Takes the current time and a new nonce on each call, so headers are made afresh for each
    // connection attempt that calls this.
    return _federationHeaders(nodeId, keys, nowMicros(), _uuidV4());
}

HeaderList RelayInvoke::_federationHeaders(const std::string& nodeId, const StorageKeys& keys,
                                           std::int64_t unixMicros, const std::string& nonce) {
    // Formatted once and used both in the signed string and in the header; a second clock reading
    // could make the two differ.
    const std::string timestamp = _timestampText(unixMicros);
    const auto signature = keys.sign(asBytes(_federationString(nodeId, timestamp, nonce)));
    return {{"X-Federation-Node-Id", nodeId},
            {"X-Federation-Timestamp", timestamp},
            {"X-Federation-Nonce", nonce},
            {"X-Federation-Signature", base64Of(signature)}};
}

std::string RelayInvoke::_uuidV4() {
    const Bytes random = crypto::randomBytes(16);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(random.begin(), random.end(), bytes.begin());
    return _uuidV4(bytes);
}

std::string RelayInvoke::_uuidV4(const std::array<std::uint8_t, 16>& random) {
    std::array<std::uint8_t, 16> b = random;
    // UUID version 4 fixes the high half of byte 6 to 4 and the top two bits of byte 8 to 10: AB
    // becomes 4B, FF becomes BF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = toHex(ByteView(b.data(), b.size()));
    // The 32 hex digits are split 8-4-4-4-12; the last substr takes the remaining twelve.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string RelayInvoke::_handshakeString(const std::string& nodeId, std::int64_t unixSeconds) {
    // The digest covers the first three lines without a newline after the timestamp; that newline
    // is added only when the digest is appended as the fourth line.
    const std::string head = "RELAY_HANDSHAKE\n" + nodeId + "\n" + std::to_string(unixSeconds);
    return head + "\n" + crypto::sha256Hex(asBytes(head));
}

std::string RelayInvoke::_buildHandshake(const std::string& nodeId, const std::string& storagePubkey,
                                         const StorageKeys& keys, std::int64_t unixSeconds) {
    const auto signature = keys.sign(asBytes(_handshakeString(nodeId, unixSeconds)));
    json::object message;
    message["node_id"] = nodeId;
    message["storage_pubkey"] = storagePubkey;
    // Sent as a JSON number, whose decimal digits are the same as those in the signed text.
    message["timestamp"] = unixSeconds;
    message["signature"] = base64Of(signature);
    return json::serialize(message);
}

RelayIncoming RelayInvoke::_onMessage(std::string_view message, bool isText) {
    RelayMessageReader reader;
    // A binary message is not fed at all; finish learns of it through isText and decides the
    // result.
    if (isText) reader.feed(message);
    return reader.finish(isText);
}

RelayIncoming RelayInvoke::_readInvoke(const json::object& message, bool bodyAccepted) {
    RelayIncoming out;
    // Starts as a refusal so that each early return below is already a valid result; only the last
    // block turns it into an invoke.
    out.kind = RelayIncoming::Kind::invalidInvoke;
    const json::value* id = message.if_contains("id");
    const json::value* method = message.if_contains("method");
    const json::value* path = message.if_contains("path");
    // The id is stored before the other checks so that a refusal can still name the request. One
    // that is too long or not a string stays absent, which is itself a refusal.
    if (id && id->is_string() && charCount(id->get_string()) <= kMaxId) out.id = std::string(id->get_string());
    if (!out.id || !method || !method->is_string() || !path || !path->is_string()) return out;

    // The method is accepted in any case, but _validateInvokePath compares upper case only, so
    // this must come first.
    std::string verb = upper(method->get_string());
    auto validPath = _validateInvokePath(verb, std::string(path->get_string()));
    auto headers = _stringMap(message.if_contains("headers"));
    if (!validPath || !headers || !bodyAccepted) return out;

    // Everything has passed here; method, path and headers are filled only for an invoke and stay
    // at their defaults in a refusal.
    out.kind = RelayIncoming::Kind::invoke;
    out.method = std::move(verb);
    out.path = std::move(*validPath);
    out.headers = std::move(*headers);
    return out;
}

std::optional<std::string> RelayInvoke::_validateInvokePath(const std::string& method, const std::string& path) {
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return std::nullopt;
    const std::size_t length = charCount(path);
    if (length < 1 || length > kMaxPath) return std::nullopt;
    if (!path.starts_with("/ryx/") || path.starts_with("//")) return std::nullopt;
    // Iterating as unsigned char keeps bytes of multi-byte characters from turning negative and
    // being taken for control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    // The path goes onto the request line as it is: only a well-formed
    // reference (no raw spaces, no bad escapes) can be sent unchanged.
    auto parsed = urls::parse_uri_reference(path);
    // A query may stay, a fragment may not: "/ryx/a?b=1" passes, while "/ryx/a#b" and "/ryx/a b"
    // are refused.
    if (!parsed || parsed->has_scheme() || parsed->has_authority() || parsed->has_fragment()) return std::nullopt;
    return path;
}

std::optional<HeaderList> RelayInvoke::_stringMap(const json::value* headers) {
    // The headers member is required even when there are none to send: an empty object gives an
    // empty list, a missing one refuses the invoke.
    if (!headers || !headers->is_object()) return std::nullopt;
    const json::object& object = headers->get_object();
    if (object.size() > kMaxHeaders) return std::nullopt;
    HeaderList out;
    out.reserve(object.size());
    for (const auto& entry : object) {
        const std::string_view name = entry.key();
        if (!entry.value().is_string()) return std::nullopt;
        const std::string_view value = entry.value().get_string();
        // Counting bytes is enough for names, as the next loop admits only printable ASCII.
        if (name.empty() || name.size() > kMaxHeaderName) return std::nullopt;
        for (unsigned char c : name)
            if (c < 0x21 || c > 0x7E) return std::nullopt;
        if (charCount(value) > kMaxHeaderValue) return std::nullopt;
        // Tab is the one control character below 0x20 allowed in a value; a CR or LF would break
        // the header line it is written to.
        for (unsigned char c : value)
            if (c < 0x20 && c != '\t') return std::nullopt;
        // Only the comparison uses lower case; the list keeps the sender's spelling, so "Range"
        // and "range" can both appear in it. One unlisted name refuses the whole map.
        if (!isAllowedHeader(asciiLower(name))) return std::nullopt;
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

std::optional<Bytes> RelayInvoke::_decodeBody(const json::value* bodyB64) {
    // A missing or null body is a valid empty one, distinct from the absent result that marks a
    // bad body.
    if (!bodyB64 || bodyB64->is_null()) return Bytes{};
    if (!bodyB64->is_string()) return std::nullopt;
    Bytes bytes;
    RelayBodyDecoder decoder;
    decoder.feed(bodyB64->get_string(), bytes);
    // The verdict is asked for after all input is fed; on failure the bytes decoded so far are
    // discarded.
    if (!decoder.finish()) return std::nullopt;
    return bytes;
}

std::string RelayInvoke::_responseHead(const std::optional<std::string>& id, int status, const HeaderList& headers) {
    json::object head;
    head["type"] = "response";
    // Without an id the key is left out, not sent as null.
    if (id) head["id"] = *id;
    head["status"] = status;
    json::object map;
    for (const auto& [name, value] : headers)
        if (!map.contains(name)) map[name] = value;  // the first value of a repeated name
    head["headers"] = std::move(map);
    // The body can be 64 MiB: its base64 follows the serialized head instead
    // of passing through a JSON value.
    std::string message = json::serialize(head);
    // The head has at least its type, status and headers, so a comma can follow once the brace is
    // gone. The text returned ends inside an open string: the caller must append base64 and then
    // responseTail to make it valid JSON.
    message.pop_back();  // the closing brace
    message += ",\"body_b64\":\"";
    return message;
}

std::string RelayInvoke::_responseMessage(const std::optional<std::string>& id, int status,
                                          const HeaderList& headers, ByteView body) {
    std::string message = _responseHead(id, status, headers);
    // Base64 takes four characters for each started group of three bytes, so 4 bytes need (4 + 2)
    // / 3 * 4 = 8. Reserving the full size avoids copying a large message as it grows.
    message.reserve(message.size() + (body.size() + 2) / 3 * 4 + responseTail.size());
    base64EncodeAppend(message, body);
    message += responseTail;
    return message;
}

std::string RelayInvoke::_invalidInvokeResponse(const std::optional<std::string>& id) {
    // Refusals use the ordinary response form, with the JSON error text as a base64 body like any
    // other.
    return _responseMessage(id, 400, {{"content-type", "application/json"}}, asBytes(R"({"error":"invalid_invoke"})"));
}

std::string RelayInvoke::_forwardFailedResponse(const std::optional<std::string>& id) {
    return _responseMessage(id, 502, {{"content-type", "application/json"}},
                            asBytes(R"({"error":"agent_forward_failed"})"));
}

}  // namespace vex
