/*
 * Pins down the node identity: a 32-byte Ed25519 seed gives the public key, its "ed25519:" text
 * and a fingerprint, and a seed kept in the keychain gives the same identity at the next load. The
 * plain tests work on bytes and text directly, while those on the fixture go through loadOrCreate
 * with an in-memory keychain. The key store caches what it has read, so the cache is reset
 * wherever a load has to reach the keychain.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "pairing/storage_keys.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

// Reads two digits at a time, so "72" becomes the single byte 0x72. An odd digit at the end would
// be dropped, and an empty string gives no bytes.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Ed25519 signatures are deterministic, which is what allows comparing them with fixed text
// instead of only verifying them.
TEST(StorageKeys, MatchesRfc8032Vectors) {
    struct Vector {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
         "2aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        auto keys = StorageKeys::fromSeed(fromHex(v.seed));
        EXPECT_EQ(toHex(keys->publicKey()), v.publicKey);
        EXPECT_EQ(toHex(keys->sign(fromHex(v.message))), v.signature);
    }
    auto keys = StorageKeys::fromSeed(fromHex(vectors[0].seed));
    EXPECT_EQ(keys->publicKeyString(), "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    // The first eight bytes of the public key, d75a980182b10ab7, written as pairs with colons.
    EXPECT_EQ(keys->fingerprint(), "d7:5a:98:01:82:b1:0a:b7");
    EXPECT_THROW(StorageKeys::fromSeed(Bytes(31)), ArgumentError);
}

TEST(StorageKeys, FingerprintPadsAndLowercasesEveryPair) {
    Bytes key(32, 0xee);
    // 05, 00, 0f and 01 lose a digit if the padding is missing, and ab, ff and 7a show the letter
    // case. The other 24 bytes are 0xee and must not appear in the result.
    const std::uint8_t head[8] = {0x05, 0xab, 0x00, 0x0f, 0x10, 0xff, 0x7a, 0x01};
    std::copy(std::begin(head), std::end(head), key.begin());
    EXPECT_EQ(StorageKeys::fingerprintOf(key), "05:ab:00:0f:10:ff:7a:01");
}

TEST(StorageKeys, PublicKeyTextAcceptanceRule) {
    const auto keyPair = crypto::ed25519Generate();
    const Bytes key(keyPair.publicKey.begin(), keyPair.publicKey.end());
    const std::string text = StorageKeys::publicKeyText(key);
    // Eight characters of prefix and 44 of base64 for 32 bytes. The single padding sign is the
    // last character, at index 51.
    ASSERT_EQ(text.size(), 52u);
    EXPECT_EQ(text.find('='), 51u);
    const std::string b64 = text.substr(8);
    const std::string zeros = base64Encode(Bytes(32, 0));  // its last data character carries 2 spare bits
    struct Case {
        std::string text;
        bool accepted;
        const char* why;
    };
    // Several cases would pass a looser check. The 42-byte key makes 8 + 56 = 64 characters, so
    // its length alone looks plausible. In "stray low bits" the 43 data characters carry 258 bits
    // for a 256-bit key, and one of the two spare bits is set: many decoders would ignore it, but
    // then two texts would stand for one key.
    const Case cases[] = {
        {text, true, "canonical"},
        {"ed25519:" + zeros, true, "all-zero key is still well-formed"},
        {"ed25519:" + b64 + std::string(13, 'A'), false, "65 characters"},
        {"ed25519:" + base64Encode(Bytes(42, 1)), false, "64 characters but 42 bytes"},
        {b64, false, "no prefix"},
        {"Ed25519:" + b64, false, "prefix case"},
        {"ed25519 " + b64, false, "prefix separator"},
        {"ed25519:" + b64.substr(0, 43), false, "padding missing"},
        {"ed25519:" + base64UrlEncode(Bytes(32, 0xfb), true), false, "URL-safe alphabet"},
        {"ed25519:" + base64Encode(Bytes(32, 0xff)).replace(1, 1, "_"), false, "URL-safe character"},
        {"ed25519:" + base64Encode(Bytes(31, 1)), false, "31 bytes"},
        {"ed25519:" + base64Encode(Bytes(33, 1)), false, "33 bytes"},
        {"ed25519:" + zeros.substr(0, 42) + "B=", false, "stray low bits"},
        {"ed25519:" + b64 + "\n", false, "trailing newline"},
        {" ed25519:" + b64, false, "leading space"},
        {"ed25519:", false, "prefix only"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) {
        auto parsed = StorageKeys::parsePublicKeyText(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.why << ": " << c.text;
    }
    auto parsed = StorageKeys::parsePublicKeyText(text);
    ASSERT_TRUE(parsed);
    // The form with four iterators compares the lengths too, so a shorter or longer result fails.
    EXPECT_TRUE(std::equal(parsed->begin(), parsed->end(), key.begin(), key.end()));
}

class StorageKeysStoreTest : public ::testing::Test {
protected:
    void SetUp() override { keychain = test::installMemoryKeychain(); }
    // Keeps a seed cached here from reaching the next test.
    void TearDown() override { SecureKeyStore::resetCacheForTests(); }

    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, nullptr};
    test::TempDir tmp;
    // Initialised from tmp, so it has to be declared after it.
    fs::path dir = tmp.path();
    asio::io_context io;
    std::shared_ptr<Keychain> keychain;
};

TEST_F(StorageKeysStoreTest, SameStoredSeedGivesSameIdentityAndSignatures) {
    auto first = test::run(io, StorageKeys::loadOrCreate(dir.string()));
    SecureKeyStore::resetCacheForTests();  // as a new process over the same keychain
    auto second = test::run(io, StorageKeys::loadOrCreate(dir.string()));
    EXPECT_EQ(first->publicKeyString(), second->publicKeyString());
    EXPECT_EQ(first->fingerprint(), second->fingerprint());
    // Eight pairs of digits and seven colons: 16 + 7 = 23.
    EXPECT_EQ(first->fingerprint().size(), 23u);

    // The zero byte in the middle catches code that treats the message as a C string; such code
    // would accept the signature for plain "hi" below.
    const Bytes message = {'h', 'i', 0, 0xff};
    auto sig = first->sign(message);
    EXPECT_EQ(sig, second->sign(message));
    EXPECT_TRUE(crypto::ed25519Verify(first->publicKey(), message, sig));
    EXPECT_FALSE(crypto::ed25519Verify(first->publicKey(), Bytes{'h', 'i'}, sig));

    // The identity is the stored seed's.
    auto stored = keychain->read("ryx.storage_seed");
    ASSERT_TRUE(stored);
    // The keychain entry is the seed in canonical base64, so the identity can be rebuilt from it
    // without loadOrCreate.
    EXPECT_EQ(StorageKeys::fromSeed(*base64DecodeCanonical(*stored))->publicKeyString(), first->publicKeyString());
}

TEST_F(StorageKeysStoreTest, KeyStoreErrorsPassThrough) {
    // A damaged entry must surface as an error. Creating a new seed in its place would silently
    // change the node's identity.
    keychain->write("ryx.storage_seed", "not a key");
    try {
        test::run(io, StorageKeys::loadOrCreate(dir.string()));
        FAIL() << "expected an error";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "ryx.storage_seed is corrupt");
    }
}

}  // namespace
