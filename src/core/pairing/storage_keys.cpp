/*
 * Turns the stored seed into a key pair and converts its public half to and from text.
 * loadOrCreate() awaits the seed and passes it to fromSeed(); the instance methods then hand their
 * own key to the static helpers, which also work on other keys. Parsing answers bad text with
 * nullopt, while the formatting helpers throw on a key of the wrong size.
 */
#include "pairing/storage_keys.h"

#include "storage/secure_key_store.h"
#include "util/base64.h"
#include "util/errors.h"

namespace vex {

namespace {
constexpr std::string_view kKeyPrefix = "ed25519:";
constexpr std::size_t kMaxKeyTextLength = 64;
}  // namespace

Task<std::unique_ptr<StorageKeys>> StorageKeys::loadOrCreate(std::string root) {
    Bytes seed = co_await SecureKeyStore::loadOrCreateStorageSeed(std::move(root));
    co_return fromSeed(seed);
}

std::unique_ptr<StorageKeys> StorageKeys::fromSeed(ByteView seed) {
    // make_unique can't reach the private constructor.
    return std::unique_ptr<StorageKeys>(new StorageKeys(crypto::ed25519FromSeed(seed)));
}

std::string StorageKeys::publicKeyString() const { return publicKeyText(_keyPair.publicKey); }

std::string StorageKeys::fingerprint() const { return fingerprintOf(_keyPair.publicKey); }

std::array<std::uint8_t, 64> StorageKeys::sign(ByteView message) const { return crypto::ed25519Sign(_keyPair, message); }

std::optional<std::array<std::uint8_t, 32>> StorageKeys::parsePublicKeyText(std::string_view text) {
    // The length cap turns away oversized input before any decoding; a valid text has 8 + 44 = 52
    // characters.
    if (text.size() > kMaxKeyTextLength || !text.starts_with(kKeyPrefix)) return std::nullopt;
    // Canonical decoding leaves each key a single accepted spelling.
    auto bytes = base64DecodeCanonical(text.substr(kKeyPrefix.size()));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string StorageKeys::publicKeyText(ByteView publicKey) {
    if (publicKey.size() != 32) throw ArgumentError("Ed25519 public key must be 32 bytes");
    return std::string(kKeyPrefix) + base64Encode(publicKey);
}

std::string StorageKeys::fingerprintOf(ByteView publicKey) {
    if (publicKey.size() < 8) throw ArgumentError("public key too short for a fingerprint");
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) out += ':';
        out += toHex(publicKey.subspan(i, 1));
    }
    return out;
}

}  // namespace vex
