#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

#include "pairing/storage_keys.h"
#include "transport/signature_verifier.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A device that signs requests the way the phones do.
struct Device {
    crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
    std::string nodeId = "phone-1";
    std::string pubkeyText() const { return StorageKeys::publicKeyText(keys.publicKey); }

    SignatureHeaders sign(const std::string& method, const std::string& target, std::int64_t ts,
                          const std::string& digest = kEmptyDigest) const {
        const auto message = SignatureVerifier::canonicalString(digest, method,
                                                                SignatureVerifier::canonicalPath(target), ts);
        return {nodeId, pubkeyText(), ts, base64Encode(crypto::ed25519Sign(keys, asBytes(message)))};
    }
};

class SignatureVerifierTest : public ::testing::Test {
protected:
    SignatureVerifierTest() {
        // The URL-safe case needs a key whose base64 has a "+" or "/".
        while (device.pubkeyText().find_first_of("+/") == std::string::npos) device.keys = crypto::ed25519Generate();
    }

    AuthResult verify(const std::optional<SignatureHeaders>& headers, const std::string& method = "GET",
                      const std::string& target = "/ryx/usage?user_id=phone-1",
                      const std::string& digest = kEmptyDigest) {
        asio::io_context io;
        auto future = asio::co_spawn(io, verifier.verify(digest, headers, pairingTest(), method, target),
                                     asio::use_future);
        io.run();
        return future.get();
    }

    PairingTest pairingTest() {
        return [this](const std::string& nodeId, const std::string& pubkey) {
            asked.emplace_back(nodeId, pubkey);
            return paired;
        };
    }

    SignatureVerifier verifier{300, [] { return kNow; }};
    Device device;
    bool paired = true;
    std::vector<std::pair<std::string, std::string>> asked;
};

}  // namespace

TEST(SignatureCanonical, StringAndPathBytes) {
    EXPECT_EQ(SignatureVerifier::canonicalString(kEmptyDigest, "GET", "/ryx/usage?user_id=abc", 1700000000),
              "GET\n/ryx/usage?user_id=abc\n1700000000\n" + kEmptyDigest);
    EXPECT_EQ(SignatureVerifier::canonicalString("ab", "PUT", "/p", -5), "PUT\n/p\n-5\nab");
    struct Case { const char* target; const char* path; };
    const Case cases[] = {
        {"/ryx/blob/u/h", "/ryx/blob/u/h"},
        {"/ryx/usage?user_id=a", "/ryx/usage?user_id=a"},
        {"/ryx/usage?", "/ryx/usage"},
        {"/a%20b/c%2Fd?x=%2F&y", "/a%20b/c%2Fd?x=%2F&y"},
        {"http://node:7345/ryx/health?q=1", "/ryx/health?q=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignatureVerifier::canonicalPath(c.target), c.path) << c.target;
}

TEST(SignatureHeadersExtraction, MissingDuplicateAndMalformed) {
    const std::map<std::string, std::vector<std::string>> full = {
        {"X-RYX-Node-Id", {"n"}}, {"X-RYX-Pubkey", {"k"}}, {"X-RYX-Timestamp", {"+42"}}, {"X-RYX-Signature", {"s"}}};
    auto lookupIn = [](std::map<std::string, std::vector<std::string>> m) {
        return [m](std::string_view name) {
            auto it = m.find(std::string(name));
            return it == m.end() ? std::vector<std::string>{} : it->second;
        };
    };
    auto h = extractSignatureHeaders(lookupIn(full));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->nodeId, "n");
    EXPECT_EQ(h->pubkey, "k");
    EXPECT_EQ(h->timestamp, 42);
    EXPECT_EQ(h->signature, "s");

    for (const auto& [name, values] : full) {
        auto three = full;
        three.erase(name);
        EXPECT_FALSE(extractSignatureHeaders(lookupIn(three))) << name;
    }
    for (const char* ts : {"12ab", "", "1.5", " 1", "9223372036854775808", "++1", "0x10"}) {
        auto m = full;
        m["X-RYX-Timestamp"] = {ts};
        EXPECT_FALSE(extractSignatureHeaders(lookupIn(m))) << ts;
    }
    auto negative = full;
    negative["X-RYX-Timestamp"] = {"-9223372036854775808"};
    EXPECT_EQ(extractSignatureHeaders(lookupIn(negative))->timestamp, INT64_MIN);
    auto twice = full;
    twice["X-RYX-Signature"] = {"a", "b"};
    EXPECT_THROW(extractSignatureHeaders(lookupIn(twice)), FormatError);
}

TEST_F(SignatureVerifierTest, AcceptsAPairedSignerAndAsksWithTheExactIdentity) {
    EXPECT_EQ(verify(device.sign("GET", "/ryx/usage?user_id=phone-1", kNow)), AuthResult::ok);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(device.nodeId, device.pubkeyText()));

    paired = false;
    EXPECT_EQ(verify(device.sign("GET", "/ryx/usage?user_id=phone-1", kNow)), AuthResult::notPaired);
    EXPECT_EQ(verify(std::nullopt), AuthResult::missingHeaders);
}

TEST_F(SignatureVerifierTest, FreshnessWindowIsInclusiveInBothDirections) {
    const std::string target = "/ryx/usage?user_id=phone-1";
    EXPECT_EQ(verify(device.sign("GET", target, kNow - 300)), AuthResult::ok);
    EXPECT_EQ(verify(device.sign("GET", target, kNow + 300)), AuthResult::ok);
    EXPECT_EQ(verify(device.sign("GET", target, kNow - 301)), AuthResult::badTimestamp);
    EXPECT_EQ(verify(device.sign("GET", target, kNow + 301)), AuthResult::badTimestamp);
    EXPECT_EQ(verify(device.sign("GET", target, INT64_MIN)), AuthResult::badTimestamp);
    EXPECT_EQ(verify(device.sign("GET", target, INT64_MAX)), AuthResult::badTimestamp);
}

TEST_F(SignatureVerifierTest, RefusalsFollowTheOrderOfChecks) {
    const std::string target = "/ryx/usage?user_id=phone-1";
    const auto good = device.sign("GET", target, kNow);
    const auto stale = device.sign("GET", target, kNow - 1000);
    const std::string key = good.pubkey.substr(8);
    auto with = [](SignatureHeaders h, auto change) {
        change(h);
        return h;
    };
    struct Case {
        const char* name;
        SignatureHeaders headers;
        AuthResult expected;
    };
    const Case cases[] = {
        {"id of 257 characters, stale", with(stale, [](auto& h) { h.nodeId = std::string(257, 'a'); }),
         AuthResult::badSignature},
        {"id with slash, stale", with(stale, [](auto& h) { h.nodeId = "a/b"; }), AuthResult::badSignature},
        {"id with space, stale", with(stale, [](auto& h) { h.nodeId = "a b"; }), AuthResult::badSignature},
        {"empty id", with(good, [](auto& h) { h.nodeId = ""; }), AuthResult::badSignature},
        {"key over 64 characters, stale", with(stale, [](auto& h) { h.pubkey += std::string(13, 'A'); }),
         AuthResult::badSignature},
        {"signature over 128 characters, stale", with(stale, [](auto& h) { h.signature += std::string(41, 'A'); }),
         AuthResult::badSignature},
        {"malformed key, stale", with(stale, [](auto& h) { h.pubkey = "ed25519:nope"; }), AuthResult::badTimestamp},
        {"URL-safe key", with(good, [&](auto& h) {
             std::string k = key;
             for (auto& c : k) c = c == '+' ? '-' : c == '/' ? '_' : c;
             h.pubkey = "ed25519:" + k;
         }),
         AuthResult::badSignature},
        {"unpadded key", with(good, [&](auto& h) { h.pubkey = "ed25519:" + key.substr(0, key.size() - 1); }),
         AuthResult::badSignature},
        {"upper-case prefix", with(good, [&](auto& h) { h.pubkey = "ED25519:" + key; }), AuthResult::badSignature},
        {"signature of 63 bytes", with(good, [](auto& h) { h.signature = base64Encode(Bytes(63, 1)); }),
         AuthResult::badSignature},
        {"unpadded signature", with(good, [](auto& h) { h.signature.pop_back(); h.signature.pop_back(); }),
         AuthResult::badSignature},
        {"other timestamp", with(good, [](auto& h) { h.timestamp += 1; }), AuthResult::badSignature},
        {"other device's key", with(good, [](auto& h) { h.pubkey = Device{}.pubkeyText(); }),
         AuthResult::badSignature},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(c.headers, "GET", target), c.expected) << c.name;
    EXPECT_TRUE(asked.empty()) << "the pairing test runs only after the signature verified";
}

TEST_F(SignatureVerifierTest, SignatureCoversMethodPathQueryAndBody) {
    const std::string body = "hello";
    const std::string digest = crypto::sha256Hex(asBytes(body));
    const auto h = device.sign("PUT", "/ryx/blob/phone-1/abc?x=1", kNow, digest);
    EXPECT_EQ(verify(h, "PUT", "/ryx/blob/phone-1/abc?x=1", digest), AuthResult::ok);
    EXPECT_EQ(verify(h, "PUT", "/ryx/blob/phone-1/abc?x=2", digest), AuthResult::badSignature);
    EXPECT_EQ(verify(h, "PUT", "/ryx/blob/phone-1/abc", digest), AuthResult::badSignature);
    EXPECT_EQ(verify(h, "POST", "/ryx/blob/phone-1/abc?x=1", digest), AuthResult::badSignature);
    EXPECT_EQ(verify(h, "PUT", "/ryx/blob/phone-1/abc?x=1", crypto::sha256Hex(asBytes("hellp"))),
              AuthResult::badSignature);

    device.nodeId = std::string(256, 'z');
    EXPECT_EQ(verify(device.sign("GET", "/ryx/health", kNow), "GET", "/ryx/health"), AuthResult::ok);
}

TEST(AuthResultNames, AreTheWireTexts) {
    EXPECT_STREQ(authResultName(AuthResult::ok), "ok");
    EXPECT_STREQ(authResultName(AuthResult::missingHeaders), "missingHeaders");
    EXPECT_STREQ(authResultName(AuthResult::badTimestamp), "badTimestamp");
    EXPECT_STREQ(authResultName(AuthResult::badSignature), "badSignature");
    EXPECT_STREQ(authResultName(AuthResult::notPaired), "notPaired");
}
