#pragma once
// The node's cryptography in one place: Ed25519 through libsodium (it verifies
// about 2.5 times faster than OpenSSL here, and every request costs one
// verification), everything else through OpenSSL EVP.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "util/bytes.h"
#include "util/errors.h"

namespace vex::crypto {

// SHA-256 of a whole buffer, raw and as 64 lowercase hex digits.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::string sha256Hex(ByteView data);

// Incremental SHA-256 for streamed bodies.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(ByteView data);
    std::array<std::uint8_t, 32> finish();
    std::string finishHex();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

std::array<std::uint8_t, 64> sha512(ByteView data);

// Ed25519 (RFC 8032) from a 32-byte seed. The secret key never leaves this struct
// except through sign; it is wiped on destruction.
struct Ed25519KeyPair {
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};  // libsodium form: seed followed by public key
    ~Ed25519KeyPair();
    std::array<std::uint8_t, 32> seed() const;
};
Ed25519KeyPair ed25519FromSeed(ByteView seed);  // throws ArgumentError unless 32 bytes
Ed25519KeyPair ed25519Generate();
std::array<std::uint8_t, 64> ed25519Sign(const Ed25519KeyPair& keys, ByteView message);
// False for a bad signature, a bad key, or wrong lengths; never throws.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// Secure random bytes (RAND_bytes).
Bytes randomBytes(std::size_t count);
// Uniform integer in [0, upperExclusive), without modulo bias.
std::uint32_t randomUniform(std::uint32_t upperExclusive);

// Compares without early exit; different lengths are unequal.
bool constantTimeEquals(ByteView a, ByteView b);

// The tag did not verify: a wrong key or changed bytes, which AES-GCM cannot tell apart.
class AuthenticationFailed : public FormatError {
public:
    AuthenticationFailed() : FormatError("authentication failed") {}
};

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data.
// decrypt throws AuthenticationFailed when the tag does not verify.
Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, std::array<std::uint8_t, 16>& tag);
Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag);

// The same AES-256-GCM over a stream too large to hold, piece by piece: the
// pieces put together are the bytes aesGcmEncrypt/aesGcmDecrypt give for the
// whole. Both throw ArgumentError unless the key has 32 bytes and the nonce 12.
class AesGcmEncryptor {
public:
    AesGcmEncryptor(ByteView key, ByteView nonce);
    ~AesGcmEncryptor();
    AesGcmEncryptor(const AesGcmEncryptor&) = delete;
    AesGcmEncryptor& operator=(const AesGcmEncryptor&) = delete;
    // Encrypts in into out, which has room for in.size() bytes (out may be in.data()).
    void update(ByteView in, std::uint8_t* out);
    // The tag of everything given to update; nothing may follow.
    std::array<std::uint8_t, 16> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// What update gives out is not authentic until finish has returned: keep it
// where nobody takes it for the plaintext until then.
class AesGcmDecryptor {
public:
    AesGcmDecryptor(ByteView key, ByteView nonce);
    ~AesGcmDecryptor();
    AesGcmDecryptor(const AesGcmDecryptor&) = delete;
    AesGcmDecryptor& operator=(const AesGcmDecryptor&) = delete;
    // Decrypts in into out, which has room for in.size() bytes (out may be in.data()).
    void update(ByteView in, std::uint8_t* out);
    // Throws AuthenticationFailed unless tag (16 bytes) is the tag of
    // everything given to update: a wrong key or changed bytes.
    void finish(ByteView tag);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vex::crypto
