#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <stdexcept>

#include "util/base64.h"
#include "util/errors.h"

namespace vex::crypto {
namespace {

void ensureSodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) throw StateError("libsodium initialisation failed");
        return true;
    }();
    (void)ready;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw StateError("digest failed");
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::string sha256Hex(ByteView data) { return toHex(sha256(data)); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : _impl(std::make_unique<Impl>()) {
    if (!_impl->ctx || EVP_DigestInit_ex(_impl->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw StateError("digest init failed");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(_impl->ctx.get(), data.data(), data.size()) != 1) throw StateError("digest update failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_impl->ctx.get(), out.data(), &len) != 1) throw StateError("digest final failed");
    return out;
}

std::string Sha256::finishHex() { return toHex(finish()); }

Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secretKey.data(), secretKey.size()); }

std::array<std::uint8_t, 32> Ed25519KeyPair::seed() const {
    std::array<std::uint8_t, 32> s{};
    std::copy(secretKey.begin(), secretKey.begin() + 32, s.begin());
    return s;
}

Ed25519KeyPair ed25519FromSeed(ByteView seed) {
    ensureSodium();
    if (seed.size() != crypto_sign_SEEDBYTES) throw ArgumentError("Ed25519 seed must be 32 bytes");
    Ed25519KeyPair kp;
    crypto_sign_seed_keypair(kp.publicKey.data(), kp.secretKey.data(), seed.data());
    return kp;
}

Ed25519KeyPair ed25519Generate() {
    Bytes seed = randomBytes(32);
    auto kp = ed25519FromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return kp;
}

std::array<std::uint8_t, 64> ed25519Sign(const Ed25519KeyPair& keys, ByteView message) {
    ensureSodium();
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), keys.secretKey.data());
    return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    ensureSodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw StateError("secure random source failed");
    return out;
}

std::uint32_t randomUniform(std::uint32_t upperExclusive) {
    if (upperExclusive == 0) throw ArgumentError("empty random range");
    // Rejection sampling: drop values from the incomplete last block.
    const std::uint64_t range = 0x100000000ULL;
    const std::uint64_t limit = range - range % upperExclusive;
    for (;;) {
        Bytes b = randomBytes(4);
        std::uint64_t v = (std::uint64_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        if (v < limit) return static_cast<std::uint32_t>(v % upperExclusive);
    }
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, std::array<std::uint8_t, 16>& tag) {
    if (key.size() != 32 || nonce.size() != 12) throw ArgumentError("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        throw StateError("AES-GCM init failed");
    std::size_t done = 0;
    // EVP takes int lengths: feed large images in slices.
    while (done < plaintext.size()) {
        int n = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done, n) != 1)
            throw StateError("AES-GCM encrypt failed");
        done += static_cast<std::size_t>(len);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
        throw StateError("AES-GCM encrypt failed");
    return out;
}

Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag) {
    if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16)
        throw ArgumentError("AES-256-GCM needs a 32-byte key, a 12-byte nonce and a 16-byte tag");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(ciphertext.size());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        throw StateError("AES-GCM init failed");
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        int n = static_cast<int>(std::min<std::size_t>(ciphertext.size() - done, 1 << 30));
        if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, ciphertext.data() + done, n) != 1)
            throw AuthenticationFailed();
        done += static_cast<std::size_t>(len);
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        throw AuthenticationFailed();
    }
    return out;
}

}  // namespace vex::crypto
