#pragma once
// The node's secrets in one file that a passphrase opens: the backup that
// lets a storage folder outlive the keychain of its computer.
//
// File (all integers little-endian):
//   0   4   magic "VXKB"
//   4   1   format version, 1
//   5   4   Argon2id operations limit
//   9   8   Argon2id memory limit in bytes
//   17  16  salt
//   33  24  nonce
//   57  n   crypto_secretbox (16-byte tag, then the sealed JSON text)
//   57+n 32 SHA-256 of everything before it
// The key is Argon2id (crypto_pwhash) of the passphrase. The closing digest
// is not a secret: it tells a damaged or cut-off file from a wrong
// passphrase, which the box alone cannot.
//
// Pure functions of their arguments; callable from any thread (they take
// hundreds of milliseconds and hundreds of MiB by design: run them offloaded
// or outside the node loop).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/errors.h"

namespace vex {

struct NodeSecrets {
    std::optional<Bytes> metaDbKey;  // 32 bytes; absent in the plaintext key mode
    Bytes storageSeed;               // 32 bytes
    std::optional<std::string> s3SecretKey;  // where an object store is set
};

// Why a backup file cannot be opened, in words a person can act on.
class KeyBackupError : public StateError {
public:
    using StateError::StateError;
};

struct KeyBackupCost {
    std::uint32_t opsLimit;
    std::uint64_t memLimit;
    // libsodium's "moderate" limits: about a second and 256 MiB here.
    static KeyBackupCost standard();
    // The least libsodium accepts (tests only).
    static KeyBackupCost cheapest();
};

// The sealed file. ArgumentError for an empty passphrase or a seed or key
// that is not 32 bytes.
Bytes sealKeyBackup(const NodeSecrets& secrets, std::string_view passphrase,
                    KeyBackupCost cost = KeyBackupCost::standard());

// The secrets of a sealed file. KeyBackupError for a file that is not a key
// backup, is cut off or altered, comes from a newer version, or asks for an
// unreasonable work factor, and for a wrong passphrase; each its own words.
NodeSecrets openKeyBackup(ByteView file, std::string_view passphrase);

}  // namespace vex
