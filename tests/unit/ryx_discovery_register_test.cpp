#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "net/discovery_validation.h"
#include "net/ryx_discovery_register.h"
#include "pairing/storage_keys.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace vex {
namespace {

using namespace discovery;

const std::string kToken32 = "abcdefghijklmnopqrstuvwxyz012345";

std::string publicKeyText() {
    Bytes seed(32, 7);
    return StorageKeys::fromSeed(seed)->publicKeyString();
}

TEST(DiscoveryValidation, SecureOrigins) {
    struct Case {
        const char* url;
        bool secure;
    };
    const Case cases[] = {
        {"https://discovery.example", true},
        {"https://discovery.example/", true},
        {"https://discovery.example:8443", true},
        {"https://127.0.0.1:8443/", true},
        {"https://[::1]:8443", true},
        {"HTTPS://discovery.example", true},  // schemes are case-insensitive
        {"http://discovery.example", false},
        {"wss://relay.example", false},
        {"https://discovery.example/api", false},
        {"https://discovery.example//", false},
        {"https://discovery.example?x=1", false},
        {"https://discovery.example/?", false},
        {"https://discovery.example#top", false},
        {"https://discovery.example/#", false},
        {"https://user:pass@discovery.example", false},
        {"https://user@discovery.example", false},
        {"https://@discovery.example", false},
        {"https://", false},
        {"https:///", false},
        {"https:discovery.example", false},
        {"discovery.example", false},
        {"//discovery.example", false},
        {"", false},
        {"https://disc overy.example", false},
        {" https://discovery.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_isSecureOrigin(c.url), c.secure) << c.url;
}

TEST(DiscoveryValidation, NodeIds) {
    EXPECT_TRUE(_validNodeId("n"));
    EXPECT_TRUE(_validNodeId("Node-1_a.b:c"));
    EXPECT_TRUE(_validNodeId(std::string(256, 'x')));
    EXPECT_FALSE(_validNodeId(std::string(257, 'x')));
    EXPECT_FALSE(_validNodeId(""));
    for (const char* bad : {"a/b", "a b", "a?b", "a%20", "a#b", "ä", "a\nb", "../x"})
        EXPECT_FALSE(_validNodeId(bad)) << bad;
}

TEST(DiscoveryValidation, StoragePubkeys) {
    const std::string good = publicKeyText();
    ASSERT_EQ(good.size(), 52u);
    EXPECT_TRUE(_validStoragePubkey(good));
    const std::string rest = good.substr(8);
    std::string strayBits = good;
    // The last base64 character before "=" carries 2 unused bits in a 32-byte key.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = strayBits[good.size() - 2];
    last = alphabet[alphabet.find(last) | 1];
    const std::string bad[] = {
        "",
        "ed25519:",
        "ED25519:" + rest,
        "ed25519" + rest,
        rest,
        good.substr(0, good.size() - 1),          // padding missing
        "ed25519:" + rest + "AAAA",               // 35 bytes
        strayBits,
        "ed25519: " + rest,
        good + " ",
    };
    for (const auto& text : bad) EXPECT_FALSE(_validStoragePubkey(text)) << text;
    EXPECT_TRUE(_validStoragePubkey("ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));  // 32 zero bytes
    EXPECT_FALSE(_validStoragePubkey("ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));  // 31 bytes
}

TEST(DiscoveryValidation, NodeTokens) {
    struct Case {
        std::string token;
        bool valid;
    };
    const Case cases[] = {
        {kToken32, true},
        {kToken32.substr(1), false},  // 31 characters
        {std::string(4096, 't'), true},
        {std::string(4097, 't'), false},
        {"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},  // 32 printable symbols
        {"abcdefghijklmnop qrstuvwxyz012345", false},   // a space
        {"abcdefghijklmnop\tqrstuvwxyz012345", false},
        {"abcdefghijklmnopqrstuvwxyz012345\r\nX-Injected: 1", false},
        {"abcdefghijklmnopqrstuvwxyz01234\x7f", false},
        {std::string("abcdefghijklmnopqrstuvwxyz01234\0", 32), false},
        // Characters, not bytes: 31 two-byte letters are too few, 32 enough.
        {[] { std::string s; for (int i = 0; i < 31; ++i) s += "\xc3\xa4"; return s; }(), false},
        {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xc3\xa4"; return s; }(), true},
        {kToken32.substr(1) + "\xff", false},  // not UTF-8
        {kToken32.substr(1) + "\xc0\xaf", false},  // overlong
        {kToken32.substr(1) + "\xed\xa0\x80", false},  // a surrogate
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_validNodeToken(c.token), c.valid) << c.token;
}

TEST(DiscoveryValidation, ConfigurationChecksInOrder) {
    const std::string key = publicKeyText();
    const std::string ok = "https://discovery.example";
    const std::string relay = "https://relay.example";
    struct Case {
        std::string discoveryUrl, nodeId, nodeUrl, pubkey, token;
        const char* error;  // nullptr: accepted
    };
    const char* badDiscovery = "RYX Discovery URL must be an HTTPS origin";
    const char* badNodeUrl = "RYX advertised node URL must be an HTTPS origin";
    const char* badIdentity = "invalid RYX Discovery identity configuration";
    const Case cases[] = {
        {ok, "node-1", relay, key, kToken32, nullptr},
        {ok + "/", "node-1", relay + "/", key, kToken32, nullptr},
        {"http://discovery.example", "node-1", relay, key, kToken32, badDiscovery},
        {"http://discovery.example", "bad id", "wss://relay.example", "", "", badDiscovery},
        {ok + "/v1", "node-1", relay, key, kToken32, badDiscovery},
        {ok, "node-1", "wss://relay.example", key, kToken32, badNodeUrl},
        {ok, "bad id", "wss://relay.example", key, kToken32, badNodeUrl},
        {ok, "node-1", relay + "/path", key, kToken32, badNodeUrl},
        {ok, "bad id", relay, key, kToken32, badIdentity},
        {ok, "node-1", relay, "ed25519:xyz", kToken32, badIdentity},
        {ok, "node-1", relay, key, kToken32.substr(1), badIdentity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.discoveryUrl + " " + c.nodeId + " " + c.nodeUrl);
        if (!c.error) {
            EXPECT_NO_THROW(_validateConfiguration(c.discoveryUrl, c.nodeId, c.nodeUrl, c.pubkey, c.token));
            continue;
        }
        try {
            _validateConfiguration(c.discoveryUrl, c.nodeId, c.nodeUrl, c.pubkey, c.token);
            ADD_FAILURE() << "accepted";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

TEST(DiscoveryRequests, UrlsWithoutDoubleSlash) {
    EXPECT_EQ(joinUrl("https://d.example", registrationPath()), "https://d.example/registry/nodes");
    EXPECT_EQ(joinUrl("https://d.example/", heartbeatPath("node-1")),
              "https://d.example/registry/nodes/node-1/heartbeat");
    EXPECT_EQ(joinUrl("https://d.example:8443//", heartbeatPath("a:b.c")),
              "https://d.example:8443/registry/nodes/a:b.c/heartbeat");
}

TEST(DiscoveryRequests, ExactBodies) {
    const std::string key = publicKeyText();
    const std::string bare = key.substr(8);
    EXPECT_EQ(registrationBody("node-1", "https://relay.example", "0.0.1", key),
              R"({"node_id":"node-1","node_url":"https://relay.example","capabilities":["storage"],)"
              R"("software_version":"0.0.1","cluster_id":"default","signing_public_key":")" +
                  bare + "\"}");
    EXPECT_EQ(heartbeatBody("0.0.1", key), R"({"software_version":"0.0.1","signing_public_key":")" + bare + "\"}");
    // Text values are JSON-escaped, never spliced in raw.
    EXPECT_EQ(heartbeatBody("1\"2\\", key), R"({"software_version":"1\"2\\","signing_public_key":")" + bare + "\"}");
}

TEST(DiscoveryRequests, BackoffSeconds) {
    const int expected[] = {10, 20, 40, 80, 160, 320, 600, 600, 600, 600, 600, 600, 600};
    for (int n = 0; n < static_cast<int>(std::size(expected)); ++n)
        EXPECT_EQ(RyxDiscoveryRegister::backoffSeconds(n), expected[n]) << n;
    EXPECT_EQ(RyxDiscoveryRegister::backoffSeconds(1000), 600);
    EXPECT_EQ(RyxDiscoveryRegister::backoffSeconds(INT32_MAX), 600);
}

TEST(DiscoveryResponses, OnlyJsonObjectsInStrictUtf8) {
    EXPECT_TRUE(isTrusted(decodeResponse(R"({"trust_status":"trusted"})")));
    EXPECT_TRUE(isTrusted(decodeResponse(" {\"trust_status\" : \"trusted\", \"extra\": [1, {\"a\": null}]}\n")));
    EXPECT_TRUE(isTrusted(decodeResponse("{\"trust_status\":\"trusted\",\"name\":\"\xc3\xa4\"}")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"trust_status":"pending"})")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"trust_status":"Trusted"})")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"trust_status":true})")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"trust_status":["trusted"]})")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"status":"trusted"})")));
    EXPECT_FALSE(isTrusted(decodeResponse("{}")));
    // The last of duplicate keys counts, as with most JSON readers.
    EXPECT_TRUE(isTrusted(decodeResponse(R"({"trust_status":"pending","trust_status":"trusted"})")));
    EXPECT_FALSE(isTrusted(decodeResponse(R"({"trust_status":"trusted","trust_status":"pending"})")));

    const std::string invalid[] = {
        "",
        " ",
        "null",
        R"(["trusted"])",
        R"("trusted")",
        "42",
        R"({"trust_status":"trusted")",
        R"({"trust_status":"trusted"} x)",
        R"({"trust_status":"trusted"}{})",
        "{\"trust_status\":\"trusted\",\"x\":\"\xff\"}",
        "{\"trust_status\":\"trusted\",\"x\":\"\xc0\xaf\"}",
        "\xef\xbb\xbf{\"trust_status\":\"trusted\"}",  // a byte order mark is not JSON
        "{'trust_status':'trusted'}",
        "{\"trust_status\":\"trusted\",}",
        "<html>moved</html>",
    };
    for (const auto& body : invalid) {
        try {
            decodeResponse(body);
            ADD_FAILURE() << "accepted: " << body;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), "invalid Discovery response");
        }
    }
}

// start() refuses a bad configuration before any network traffic and stays stopped.
TEST(DiscoveryRegister, StartRefusesBadConfiguration) {
    asio::io_context io;
    struct Case {
        std::string discoveryUrl, nodeUrl, token, error;
    };
    const Case cases[] = {
        {"https://127.0.0.1:1/x", "https://relay.example", kToken32, "RYX Discovery URL must be an HTTPS origin"},
        {"https://127.0.0.1:1", "wss://relay.example", kToken32, "RYX advertised node URL must be an HTTPS origin"},
        {"https://127.0.0.1:1", "https://relay.example", "short", "invalid RYX Discovery identity configuration"},
    };
    for (const auto& c : cases) {
        auto reg = RyxDiscoveryRegister::create(io.get_executor(), c.discoveryUrl, "node-1", c.nodeUrl,
                                                publicKeyText(), c.token, "0.0.1");
        try {
            test::run(io, reg->start());
            ADD_FAILURE() << "started";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_FALSE(reg->running());
        EXPECT_EQ(reg->failures(), 0);
    }
    // Nothing was left queued: no request and no timer.
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace vex
