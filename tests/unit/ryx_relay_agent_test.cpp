// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <regex>
#include <set>

#include "net/relay_invoke.h"
#include "net/relay_liveness.h"
#include "net/relay_timeouts.h"
#include "net/ryx_relay_agent.h"
#include "pairing/storage_keys.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {
namespace {

namespace json = boost::json;

const char* const kUrlError = "RYX relay URL must be an HTTPS/WSS origin";
const char* const kConfigError = "invalid RYX relay agent configuration";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::unique_ptr<StorageKeys> testKeys(std::uint8_t fill = 7) {
    Bytes seed(32, fill);
    return StorageKeys::fromSeed(seed);
}

bool verifies(const StorageKeys& keys, const std::string& message, const std::string& signatureB64) {
    auto signature = base64DecodeCanonical(signatureB64);
    if (!signature) return false;
    return crypto::ed25519Verify(keys.publicKey(), asBytes(message), *signature);
}

// The error message of _validateConfiguration, or "" when it accepts.
std::string configError(const std::string& url, const std::string& nodeId, const std::string& pubkey, int port,
                        const StorageKeys& keys) {
    try {
        RelayInvoke::_validateConfiguration(url, nodeId, pubkey, port, keys);
        return "";
    } catch (const StateError& e) {
        return e.what();
    }
}

TEST(RelayConfiguration, UrlMustBeAnHttpsOrWssOrigin) {
    auto keys = testKeys();
    const std::string pub = keys->publicKeyString();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://relay.example", true},
        {"https://relay.example/", true},
        {"wss://relay.example:8443", true},
        {"HTTPS://Relay.Example", true},
        {"https://127.0.0.1:9443/", true},
        {"https://[::1]:9443", true},
        {"http://relay.example", false},
        {"ws://relay.example", false},
        {"ftp://relay.example", false},
        {"https://relay.example/relay", false},
        {"https://relay.example//", false},
        {"https://relay.example/?", false},
        {"https://relay.example?a=1", false},
        {"https://relay.example#frag", false},
        {"https://user@relay.example", false},
        {"https://user:pw@relay.example", false},
        {"https://", false},
        {"https:///", false},
        {"https:relay.example", false},
        {"relay.example", false},
        {"", false},
        {"https://relay.example:0", false},
        {"https://relay.example:70000", false},
        {"https://rel ay.example", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(configError(url, "node-1", pub, 7345, *keys), ok ? "" : kUrlError) << url;
}

TEST(RelayConfiguration, NodeKeyAndPortAreCheckedFirst) {
    auto keys = testKeys();
    auto other = testKeys(9);
    const std::string pub = keys->publicKeyString();
    const std::string url = "https://relay.example";
    struct Case {
        std::string nodeId;
        std::string pubkey;
        int port;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"node-1", pub, 7345, true},
        {"A.b_c:d-9", pub, 1, true},
        {std::string(256, 'n'), pub, 65535, true},
        {std::string(257, 'n'), pub, 7345, false},
        {"", pub, 7345, false},
        {"node 1", pub, 7345, false},
        {"node/1", pub, 7345, false},
        {"node-1\n", pub, 7345, false},
        {"nöde", pub, 7345, false},
        {"node-1", other->publicKeyString(), 7345, false},
        {"node-1", "", 7345, false},
        {"node-1", pub, 0, false},
        {"node-1", pub, 65536, false},
        {"node-1", pub, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configError(url, c.nodeId, c.pubkey, c.port, *keys), c.ok ? "" : kConfigError)
            << c.nodeId << " " << c.port;
        // A bad node configuration is reported before a bad URL.
        if (!c.ok) {
            EXPECT_EQ(configError("http://x", c.nodeId, c.pubkey, c.port, *keys), kConfigError);
        }
    }
}

TEST(RelayConfiguration, WebSocketUrlKeepsHostAndPortAndEndsInTheAgentPath) {
    struct Case {
        std::string url, uri, host, port, hostHeader;
    };
    const std::vector<Case> cases = {
        {"https://relay.example/", "wss://relay.example/relay/ryx/agent", "relay.example", "443", "relay.example"},
        {"https://relay.example", "wss://relay.example/relay/ryx/agent", "relay.example", "443", "relay.example"},
        {"wss://relay.example:8443", "wss://relay.example:8443/relay/ryx/agent", "relay.example", "8443",
         "relay.example:8443"},
        {"https://127.0.0.1:9443/", "wss://127.0.0.1:9443/relay/ryx/agent", "127.0.0.1", "9443", "127.0.0.1:9443"},
        {"https://[::1]:9443", "wss://[::1]:9443/relay/ryx/agent", "::1", "9443", "[::1]:9443"},
    };
    for (const auto& c : cases) {
        const RelayEndpoint e = RelayInvoke::_wsUri(c.url);
        EXPECT_EQ(e.uri, c.uri);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.hostHeader, c.hostHeader);
        EXPECT_EQ(e.target, "/relay/ryx/agent");
    }
}

TEST(RelayConnection, TimestampHasMillisecondsAndMicrosecondsOnlyWhenNotZero) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1715000000123000, "2024-05-06T12:53:20.123Z"},
        {1715000000123456, "2024-05-06T12:53:20.123456Z"},
        {1715000000000001, "2024-05-06T12:53:20.000001Z"},
        {1715000000999999, "2024-05-06T12:53:20.999999Z"},
        {951782400000000, "2000-02-29T00:00:00.000Z"},
    };
    for (const auto& [micros, text] : cases) EXPECT_EQ(RelayInvoke::_timestampText(micros), text);
}

TEST(RelayConnection, UuidV4SetsVersionAndVariantBits) {
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(RelayInvoke::_uuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(RelayInvoke::_uuidV4(zeros), "00000000-0000-4000-8000-000000000000");

    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = RelayInvoke::_uuidV4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RelayConnection, FederationHeadersAreSignedOverTheFixedGetString) {
    auto keys = testKeys();
    const std::string nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string expected =
        "node-1|2024-05-06T12:53:20.123456Z|0f8fad5b-d9cb-469f-a165-70867728950e|GET|/relay/ryx/agent|" + kEmptySha;
    EXPECT_EQ(RelayInvoke::_federationString("node-1", "2024-05-06T12:53:20.123456Z", nonce), expected);

    const HeaderList headers = RelayInvoke::_federationHeaders("node-1", *keys, 1715000000123456, nonce);
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Federation-Node-Id", "node-1"}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"X-Federation-Timestamp", "2024-05-06T12:53:20.123456Z"}));
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"X-Federation-Nonce", nonce}));
    EXPECT_EQ(headers[3].first, "X-Federation-Signature");
    EXPECT_EQ(headers[3].second.size(), 88u);
    EXPECT_TRUE(verifies(*keys, expected, headers[3].second));
    EXPECT_FALSE(verifies(*testKeys(9), expected, headers[3].second));

    // Fresh ones carry the current time and a new nonce each time.
    const HeaderList a = RelayInvoke::_federationHeaders("node-1", *keys);
    const HeaderList b = RelayInvoke::_federationHeaders("node-1", *keys);
    EXPECT_NE(a[2].second, b[2].second);
    EXPECT_TRUE(verifies(*keys, RelayInvoke::_federationString("node-1", a[1].second, a[2].second), a[3].second));
}

TEST(RelayConnection, HandshakeIsCompactSignedJson) {
    auto keys = testKeys();
    const std::string head = "RELAY_HANDSHAKE\nnode-1\n1715000000";
    const std::string signedText = head + "\n" + crypto::sha256Hex(asBytes(head));
    EXPECT_EQ(RelayInvoke::_handshakeString("node-1", 1715000000), signedText);

    const std::string message = RelayInvoke::_buildHandshake("node-1", keys->publicKeyString(), *keys, 1715000000);
    const auto value = json::parse(message).as_object();
    const std::string signature(value.at("signature").as_string());
    EXPECT_EQ(message, R"({"node_id":"node-1","storage_pubkey":")" + keys->publicKeyString() +
                           R"(","timestamp":1715000000,"signature":")" + signature + R"("})");
    EXPECT_TRUE(verifies(*keys, signedText, signature));
}

// --- incoming messages -----------------------------------------------------

using Kind = RelayIncoming::Kind;

const std::string kSig = R"("X-RYX-Signature":"c2ln")";

TEST(RelayInvokeReading, MessagesAreClassifiedAsTheRelayMeansThem) {
    struct Case {
        const char* name;
        std::string message;
        Kind kind;
        bool hasId;
    };
    const std::string longId(128, 'i');
    const std::string tooLongId(129, 'i');
    const std::vector<Case> cases = {
        {"plain invoke", R"({"type":"invoke","id":"a","method":"GET","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"no type", R"({"id":"a","method":"GET","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"null type", R"({"type":null,"id":"a","method":"GET","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"ping", R"({"type":"ping","id":"a","method":"GET","path":"/ryx/health","headers":{}})", Kind::ignored, false},
        {"numeric type", R"({"type":1,"id":"a","method":"GET","path":"/ryx/health","headers":{}})", Kind::ignored, false},
        {"no method", R"({"type":"invoke","id":"a","path":"/ryx/health","headers":{}})", Kind::ignored, false},
        {"no path", R"({"id":"a","method":"GET","headers":{}})", Kind::ignored, false},
        {"hello", R"({"type":"hello"})", Kind::ignored, false},
        {"empty object", R"({})", Kind::ignored, false},
        {"null method", R"({"id":"a","method":null,"path":"/ryx/health","headers":{}})", Kind::invalidInvoke, true},
        {"numeric path", R"({"id":"a","method":"GET","path":5,"headers":{}})", Kind::invalidInvoke, true},
        {"numeric id", R"({"id":7,"method":"GET","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, false},
        {"no id", R"({"method":"GET","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, false},
        {"128-char id", R"({"id":")" + longId + R"(","method":"GET","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"129-char id", R"({"id":")" + tooLongId + R"(","method":"GET","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, false},
        {"empty id", R"({"id":"","method":"GET","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"lower-case method", R"({"id":"a","method":"get","path":"/ryx/health","headers":{}})", Kind::invoke, true},
        {"mixed-case method", R"({"id":"a","method":"dElEtE","path":"/ryx/blob/u/h","headers":{}})", Kind::invoke, true},
        {"PATCH", R"({"id":"a","method":"PATCH","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, true},
        {"HEAD", R"({"id":"a","method":"HEAD","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, true},
        {"OPTIONS", R"({"id":"a","method":"OPTIONS","path":"/ryx/health","headers":{}})", Kind::invalidInvoke, true},
        {"no headers", R"({"id":"a","method":"GET","path":"/ryx/health"})", Kind::invalidInvoke, true},
        {"null headers", R"({"id":"a","method":"GET","path":"/ryx/health","headers":null})", Kind::invalidInvoke, true},
        {"array headers", R"({"id":"a","method":"GET","path":"/ryx/health","headers":[]})", Kind::invalidInvoke, true},
        {"content-length", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{"content-length":"3"}})", Kind::invalidInvoke, true},
        {"host header", R"({"id":"a","method":"GET","path":"/ryx/health","headers":{"Host":"x"}})", Kind::invalidInvoke, true},
        {"numeric header value", R"({"id":"a","method":"GET","path":"/ryx/health","headers":{"range":5}})", Kind::invalidInvoke, true},
        {"signature any case", R"({"id":"a","method":"GET","path":"/ryx/health","headers":{"x-RyX-sIgNaTuRe":"s"}})", Kind::invoke, true},
        {"all six", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{"Content-Type":"application/octet-stream","Range":"bytes=0-1","X-RYX-Node-Id":"n","X-RYX-Pubkey":"p","X-RYX-Timestamp":"1",)" + kSig + "}}", Kind::invoke, true},
        {"unpadded body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":"YWI"})", Kind::invalidInvoke, true},
        {"url-safe body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":"-_8="})", Kind::invalidInvoke, true},
        {"stray bits body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":"YWJ="})", Kind::invalidInvoke, true},
        {"numeric body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":12})", Kind::invalidInvoke, true},
        {"empty body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":""})", Kind::invoke, true},
        {"null body", R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64":null})", Kind::invoke, true},
        {"bad path with valid id", R"({"id":"a","method":"GET","path":"/other","headers":{}})", Kind::invalidInvoke, true},
    };
    for (const auto& c : cases) {
        const RelayIncoming in = RelayInvoke::_onMessage(c.message, true);
        EXPECT_EQ(in.kind, c.kind) << c.name;
        EXPECT_EQ(in.id.has_value(), c.hasId) << c.name;
    }
}

TEST(RelayInvokeReading, AnInvokeCarriesUpperCaseMethodHeadersAsSentAndTheBody) {
    const RelayIncoming in = RelayInvoke::_onMessage(
        R"({"id":"r1","method":"put","path":"/ryx/blob/u/h?x=1","headers":{"X-RYX-Node-Id":"n","content-type":"t"},"body_b64":"YWJj"})",
        true);
    ASSERT_EQ(in.kind, Kind::invoke);
    EXPECT_EQ(*in.id, "r1");
    EXPECT_EQ(in.method, "PUT");
    EXPECT_EQ(in.path, "/ryx/blob/u/h?x=1");
    EXPECT_EQ(in.headers, (HeaderList{{"X-RYX-Node-Id", "n"}, {"content-type", "t"}}));
    EXPECT_EQ(asString(in.body), "abc");

    const RelayIncoming empty =
        RelayInvoke::_onMessage(R"({"id":"r2","method":"POST","path":"/ryx/revoke","headers":{},"body_b64":""})", true);
    ASSERT_EQ(empty.kind, Kind::invoke);
    EXPECT_TRUE(empty.headers.empty());
    EXPECT_TRUE(empty.body.empty());
}

TEST(RelayInvokeReading, NonTextNonJsonAndNonObjectMessagesAreBad) {
    const std::string invalid = "FormatError: invalid relay message";
    auto binary = RelayInvoke::_onMessage(R"({"id":"a","method":"GET","path":"/ryx/health","headers":{}})", false);
    EXPECT_EQ(binary.kind, Kind::badMessage);
    EXPECT_EQ(binary.error, invalid);
    for (const char* text : {"[1,2]", "\"invoke\"", "null", "42"}) {
        auto in = RelayInvoke::_onMessage(text, true);
        EXPECT_EQ(in.kind, Kind::badMessage) << text;
        EXPECT_EQ(in.error, invalid) << text;
    }
    for (const char* text : {"{", "", "{\"a\":1,}", "not json"}) {
        auto in = RelayInvoke::_onMessage(text, true);
        EXPECT_EQ(in.kind, Kind::badMessage) << text;
        EXPECT_TRUE(in.error.starts_with("FormatError: ")) << in.error;
    }
    const std::string huge(RelayInvoke::maxMessageBytes + 1, ' ');
    auto tooLarge = RelayInvoke::_onMessage(huge, true);
    EXPECT_EQ(tooLarge.kind, Kind::badMessage);
    EXPECT_EQ(tooLarge.error, invalid);
}

TEST(RelayInvokeReading, PathRules) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/ryx/health", true},
        {"/ryx/usage?user_id=abc", true},
        {"/ryx/blob/u/" + std::string(64, 'a'), true},
        {"/ryx/a%20b", true},
        {"/ryx/" + std::string(2043, 'a'), true},
        {"/ryx/" + std::string(2044, 'a'), false},
        {"", false},
        {"/ryx", false},
        {"/RYX/health", false},
        {"ryx/health", false},
        {"//ryx/health", false},
        {"/other/ryx/", false},
        {"/ryx/health#frag", false},
        {"/ryx/a b", false},
        {"/ryx/a\tb", false},
        {"/ryx/a\x7f", false},
        {"/ryx/a\r\nHost: x", false},
        {"/ryx/%zz", false},
        {"/ryx/\xc3\xa4", false},
    };
    for (const auto& [path, ok] : cases) {
        EXPECT_EQ(RelayInvoke::_validateInvokePath("GET", path).has_value(), ok) << path;
    }
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        EXPECT_TRUE(RelayInvoke::_validateInvokePath(method, "/ryx/health")) << method;
    for (const char* method : {"get", "HEAD", "PATCH", "OPTIONS", "CONNECT", "TRACE", ""})
        EXPECT_FALSE(RelayInvoke::_validateInvokePath(method, "/ryx/health")) << method;
}

TEST(RelayInvokeReading, HeaderRules) {
    auto check = [](const std::string& headersJson) {
        const json::value v = json::parse(headersJson);
        return RelayInvoke::_stringMap(&v).has_value();
    };
    EXPECT_TRUE(check(R"({})"));
    EXPECT_TRUE(check(R"({"range":""})"));
    EXPECT_TRUE(check(R"({"range":"bytes=0-1\t "})"));
    EXPECT_TRUE(check(R"({"range":")" + std::string(8192, 'a') + R"("})"));
    EXPECT_FALSE(check(R"({"range":")" + std::string(8193, 'a') + R"("})"));
    EXPECT_FALSE(check(R"({"range":"a\nb"})"));
    EXPECT_FALSE(check(R"({"range":"a\rb"})"));
    EXPECT_FALSE(check(R"({"range":"a\u0000b"})"));
    EXPECT_FALSE(check(R"({"x-ryx-node-id ":"a"})"));
    EXPECT_FALSE(check(R"({"":"a"})"));
    EXPECT_FALSE(check(R"({"content-length":"1"})"));
    EXPECT_FALSE(check(R"({"transfer-encoding":"chunked"})"));
    EXPECT_FALSE(check(R"({"connection":"close"})"));
    EXPECT_FALSE(check(R"({"range":null})"));
    EXPECT_FALSE(check(R"("range")"));
    // One refused entry refuses the whole map.
    EXPECT_FALSE(check(R"({"range":"bytes=0-1","cookie":"x"})"));

    // At most 64 entries (only six names are allowed, so case variants fill it).
    auto manyNames = [](int count) {
        std::string out = "{";
        for (int i = 0; i < count; ++i) {
            std::string name = "x-ryx-signature";
            const int letters[] = {0, 2, 3, 4, 6, 7, 8};
            for (int bit = 0; bit < 7; ++bit)
                if (i & (1 << bit)) name[letters[bit]] = static_cast<char>(std::toupper(name[letters[bit]]));
            out += (i ? "," : "") + std::string("\"") + name + "\":\"v\"";
        }
        return out + "}";
    };
    EXPECT_TRUE(check(manyNames(64)));
    EXPECT_FALSE(check(manyNames(65)));
    EXPECT_FALSE(RelayInvoke::_stringMap(nullptr));
}

TEST(RelayInvokeReading, BodyMustBeCanonicalBase64WithinTheLimit) {
    auto decode = [](const json::value& v) { return RelayInvoke::_decodeBody(&v); };
    EXPECT_EQ(RelayInvoke::_decodeBody(nullptr), Bytes{});
    EXPECT_EQ(decode(nullptr), Bytes{});
    EXPECT_EQ(decode(""), Bytes{});
    EXPECT_EQ(decode("YWJj"), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(decode("+/8="), (Bytes{0xfb, 0xff}));
    EXPECT_FALSE(decode("-_8="));
    EXPECT_FALSE(decode("YQ"));
    EXPECT_FALSE(decode("YR=="));
    EXPECT_FALSE(decode("YWJj\n"));
    EXPECT_FALSE(decode(3));

    const Bytes max(RelayInvoke::maxBodyBytes, 0x5a);
    const std::string maxText = base64Encode(max);
    EXPECT_EQ(maxText.size(), 89478488u);
    auto decoded = decode(json::value(maxText));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), max.size());
    const Bytes over(RelayInvoke::maxBodyBytes + 1, 0x5a);
    EXPECT_FALSE(decode(json::value(base64Encode(over))));
}

TEST(RelayResponses, AreCompactWithKeysInWireOrder) {
    EXPECT_EQ(RelayInvoke::_invalidInvokeResponse(std::string("r1")),
              R"({"type":"response","id":"r1","status":400,"headers":{"content-type":"application/json"},"body_b64":")" +
                  base64Encode(asBytes(R"({"error":"invalid_invoke"})")) + R"("})");
    EXPECT_EQ(RelayInvoke::_invalidInvokeResponse(std::nullopt),
              R"({"type":"response","status":400,"headers":{"content-type":"application/json"},"body_b64":")" +
                  base64Encode(asBytes(R"({"error":"invalid_invoke"})")) + R"("})");
    EXPECT_EQ(RelayInvoke::_forwardFailedResponse(std::string("r2")),
              R"({"type":"response","id":"r2","status":502,"headers":{"content-type":"application/json"},"body_b64":")" +
                  base64Encode(asBytes(R"({"error":"agent_forward_failed"})")) + R"("})");

    const std::string message = RelayInvoke::_responseMessage(
        std::string("q\"\\"), 206, {{"content-type", "a/b"}, {"content-range", "bytes 0-1/9"}, {"content-type", "c/d"}},
        asBytes("hi"));
    EXPECT_EQ(message,
              R"({"type":"response","id":"q\"\\","status":206,"headers":{"content-type":"a/b","content-range":"bytes 0-1/9"},"body_b64":"aGk="})");
    EXPECT_EQ(RelayInvoke::_responseMessage(std::string("e"), 204, {}, {}),
              R"({"type":"response","id":"e","status":204,"headers":{},"body_b64":""})");
}

// --- liveness -----------------------------------------------------------------

TEST(RelayTimeouts, OnlyAWholeNumberOfMillisecondsShortensThem) {
    using namespace std::chrono_literals;
    const RelayTimeouts standard;
    EXPECT_EQ(standard.pingAfter, 30s);
    EXPECT_EQ(standard.deadAfter, 90s);
    EXPECT_EQ(standard.transferStall, 120s);
    struct Case {
        std::optional<std::string_view> value;
        std::chrono::milliseconds dead;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 90s}, {"", 90s}, {"3000", 3000ms}, {"30", 30ms},
                                           {"29", 90s}, {"-3000", 90s}, {"3000ms", 90s}, {"3.5", 90s},
                                           {" 3000", 90s}, {"99999999999999999999", 90s}}) {
        const RelayTimeouts t = RelayTimeouts::fromTestValue(c.value);
        EXPECT_EQ(t.deadAfter, c.dead) << c.value.value_or("(unset)");
        if (c.dead != 90s) {
            EXPECT_EQ(t.pingAfter, c.dead / 3);
            EXPECT_EQ(t.transferStall, c.dead * 4 / 3);
        } else {
            EXPECT_EQ(t.pingAfter, 30s);
        }
    }
}

// One connection's life as steps on a clock (milliseconds from its start),
// with ping after 1 s, dead after 3 s, a stalled message after 4 s.
struct LivenessStep {
    enum Kind { check, heardControl, heardData, messageOpens, messageEnds } kind;
    int at;
    bool reading = true;
    bool writing = false;
    std::optional<std::uint64_t> acked = std::nullopt;
    RelayLiveness::Verdict expected = RelayLiveness::Verdict::fine;
};

TEST(RelayLiveness, PingsAQuietRelayAndGivesUpOnlyOnSilenceOrAStalledMessage) {
    using V = RelayLiveness::Verdict;
    using S = LivenessStep;
    RelayTimeouts timeouts;
    timeouts.pingAfter = std::chrono::milliseconds(1000);
    timeouts.deadAfter = std::chrono::milliseconds(3000);
    timeouts.transferStall = std::chrono::milliseconds(4000);
    struct Scenario {
        const char* name;
        std::vector<LivenessStep> steps;
    };
    const std::vector<Scenario> scenarios = {
        {"a silent relay is pinged once, then given up",
         {{S::check, 999}, {S::check, 1000, true, false, {}, V::ping}, {S::check, 1500},
          {S::check, 2999}, {S::check, 3000, true, false, {}, V::dead}}},
        {"a pong starts the quiet period again",
         {{S::check, 1000, true, false, {}, V::ping}, {S::heardControl, 1200}, {S::check, 2199},
          {S::check, 2200, true, false, {}, V::ping}, {S::check, 4199}, {S::check, 4200, true, false, {}, V::dead}}},
        {"the listener holding the relay back is not judged",
         {{S::check, 5000, false}, {S::check, 5999}, {S::check, 6000, true, false, {}, V::ping}}},
        {"a relay reading a long answer slowly is alive while its TCP acknowledges",
         {{S::check, 500, true, true, 50}, {S::check, 1000, true, true, 100}, {S::check, 2000, true, true, 150},
          {S::check, 3000, true, true, 151},
          {S::check, 4000, true, true, 400}, {S::check, 5000, true, false, 500}, {S::check, 5999},
          {S::check, 6000, true, false, 500, V::ping}}},
        {"a relay that stops acknowledging a write is dead, even with the listener held back",
         {{S::check, 500, false, true, 100}, {S::check, 1500, false, true, 100, V::ping},
          {S::check, 2999, false, true, 100}, {S::check, 3000, false, true, 100, V::dead}}},
        {"a ping acknowledged by the kernel of a frozen relay is no sign of life",
         {{S::check, 1000, true, false, 10, V::ping}, {S::check, 1100, true, false, 60},
          {S::check, 3000, true, false, 60, V::dead}}},
        {"a message that stops while pongs still come",
         {{S::messageOpens, 0}, {S::heardData, 100}, {S::heardControl, 1000}, {S::heardControl, 2000},
          {S::heardControl, 3000}, {S::heardControl, 4000}, {S::check, 4099}, {S::check, 4100, true, false, {}, V::messageStalled}}},
        {"a message arriving slowly goes on",
         {{S::messageOpens, 0}, {S::heardData, 900}, {S::check, 1000}, {S::heardData, 1900}, {S::heardData, 2800},
          {S::heardData, 3700}, {S::heardData, 4600}, {S::check, 5000}, {S::messageEnds, 5000}, {S::check, 5599},
          {S::check, 5600, true, false, {}, V::ping}}},
        {"a message held back by the listener is not stalled",
         {{S::messageOpens, 0}, {S::check, 4500, false}, {S::check, 5000}, {S::check, 5499},
          {S::check, 5500, true, false, {}, V::ping}}},
    };
    const auto start = RelayLiveness::Clock::now();
    for (const auto& scenario : scenarios) {
        RelayLiveness live(timeouts, start);
        for (const auto& step : scenario.steps) {
            const auto at = start + std::chrono::milliseconds(step.at);
            switch (step.kind) {
            case S::check:
                EXPECT_EQ(live.check(at, step.reading, step.writing, step.acked), step.expected)
                    << scenario.name << " at " << step.at;
                break;
            case S::heardControl: live.heard(at, false); break;
            case S::heardData: live.heard(at, true); break;
            case S::messageOpens: live.messageOpen(true, at); break;
            case S::messageEnds: live.messageOpen(false, at); break;
            }
        }
    }
}

// --- the agent --------------------------------------------------------------

TEST(RelayAgent, BadConfigurationFailsStartAndLeavesItStopped) {
    asio::io_context io;
    auto keys = testKeys();
    auto agent = RyxRelayAgent::create(io.get_executor(), "http://relay.example", "node-1", keys->publicKeyString(),
                                       7345, *keys);
    try {
        test::run(io, agent->start());
        FAIL() << "start accepted an http URL";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), kUrlError);
    }
    EXPECT_FALSE(agent->running());

    auto badNode =
        RyxRelayAgent::create(io.get_executor(), "https://relay.example", "node 1", keys->publicKeyString(), 7345, *keys);
    EXPECT_THROW(test::run(io, badNode->start()), StateError);
    EXPECT_FALSE(badNode->running());
    test::run(io, badNode->stop());
}

TEST(RelayAgent, StartCompletesAfterAFailedFirstAttemptAndStopEndsRetrying) {
    asio::io_context io;
    auto keys = testKeys();
    // A port that was free a moment ago: the connection is refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();

    auto agent = RyxRelayAgent::create(io.get_executor(), "https://127.0.0.1:" + std::to_string(port), "node-1",
                                       keys->publicKeyString(), 7345, *keys);
    testing::internal::CaptureStderr();
    test::run(io, agent->start());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(agent->running());
    EXPECT_FALSE(agent->connected());
    EXPECT_EQ(log, "relay agent connect failed: Connection refused\n");

    test::run(io, agent->start());  // a running agent ignores a second start
    test::run(io, agent->stop());
    EXPECT_FALSE(agent->running());
    // No further attempt after the stop.
    testing::internal::CaptureStderr();
    io.restart();
    io.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vex
