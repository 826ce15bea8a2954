#pragma once
// The node's long-lived Ed25519 identity, derived from the seed that the
// secure key store keeps. Public key text: "ed25519:" + standard base64 of
// the 32-byte key (52 characters). Fingerprint: the first 8 key bytes as
// lowercase hex pairs joined by ":" (23 characters).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/async.h"
#include "util/bytes.h"
#include "util/crypto.h"

namespace vex {

class StorageKeys {
public:
    // Seed from SecureKeyStore::loadOrCreateStorageSeed(root); its errors pass on.
    static Task<std::unique_ptr<StorageKeys>> loadOrCreate(std::string root);
    // From a known seed (tests, tools).
    static std::unique_ptr<StorageKeys> fromSeed(ByteView seed);

    const std::array<std::uint8_t, 32>& publicKey() const { return _keyPair.publicKey; }
    std::string publicKeyString() const;
    std::string fingerprint() const;
    // The 64-byte Ed25519 signature over exactly these bytes (deterministic).
    std::array<std::uint8_t, 64> sign(ByteView message) const;

    // The acceptance rule for key texts: "ed25519:" prefix, at most 64
    // characters, the rest canonical standard base64 of exactly 32 bytes.
    static std::optional<std::array<std::uint8_t, 32>> parsePublicKeyText(std::string_view text);
    static std::string publicKeyText(ByteView publicKey);
    static std::string fingerprintOf(ByteView publicKey);

private:
    explicit StorageKeys(crypto::Ed25519KeyPair kp) : _keyPair(std::move(kp)) {}
    crypto::Ed25519KeyPair _keyPair;
};

}  // namespace vex
