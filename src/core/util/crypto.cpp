/*
 * Wraps OpenSSL and libsodium so that failures arrive as exceptions, except that signature
 * verification and comparison answer with a bool. Hashing and AES-GCM each come in a one-call form
 * and a streaming form; the AES one-call functions are built on the streaming classes. A streaming
 * object serves one message: construct it, call update any number of times, then finish once. The
 * functions that call libsodium's signing code first go through a shared one-time initialisation.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "util/base64.h"
#include "util/errors.h"

namespace vex::crypto {
namespace {

void ensureSodium() {
    // A function-local static is initialised once even with several threads calling. If the lambda
    // throws, the next call tries again. sodium_init returns 1 when the library was already
    // initialised, so only a negative result is an error.
    static const bool ready = [] {
        if (sodium_init() < 0) throw StateError("libsodium initialisation failed");
        return true;
    }();
    (void)ready;
}

// One deleter for both context types; the overload is picked by the pointer that the unique_ptr
// holds.
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // N must match the algorithm's output length, since OpenSSL writes that many bytes into out
    // whatever N is; the length check confirms the pairing.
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
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Sha256::~Sha256() = default;
// A moved-from object has no context left: it may be assigned to or destroyed, but not updated or
// finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(_impl->ctx.get(), data.data(), data.size()) != 1) throw StateError("digest update failed");
}

// Finalising ends the context's use: there is no way here to start it again, so a second digest
// needs a new object.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_impl->ctx.get(), out.data(), &len) != 1) throw StateError("digest final failed");
    return out;
}

std::string Sha256::finishHex() { return toHex(finish()); }

// sodium_memzero is used because a plain memset just before the memory goes away may be optimised
// out. Each copy of a key pair wipes its own array.
Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secretKey.data(), secretKey.size()); }

std::array<std::uint8_t, 32> Ed25519KeyPair::seed() const {
    std::array<std::uint8_t, 32> s{};
    std::copy(secretKey.begin(), secretKey.begin() + 32, s.begin());
    return s;
}

Ed25519KeyPair ed25519FromSeed(ByteView seed) {
    ensureSodium();
    // libsodium reads a fixed number of bytes through the bare pointer, so the length has to be
    // checked first.
    if (seed.size() != crypto_sign_SEEDBYTES) throw ArgumentError("Ed25519 seed must be 32 bytes");
    Ed25519KeyPair kp;
    crypto_sign_seed_keypair(kp.publicKey.data(), kp.secretKey.data(), seed.data());
    return kp;
}

Ed25519KeyPair ed25519Generate() {
    Bytes seed = randomBytes(32);
    auto kp = ed25519FromSeed(seed);
    // The key pair keeps its own copy of the seed inside secretKey; this temporary one is wiped
    // before its memory is freed.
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
    // The verify call gets no lengths for the key and the signature, so shorter input would be
    // read past its end.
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
    // For upperExclusive = 10, 2^32 % 10 is 6, so limit is 4294967290 and the six values from
    // there up are drawn again; keeping them would make 0 to 5 slightly more likely. A power of
    // two leaves no remainder and rejects nothing. More than half the range is always accepted, so
    // a retry is rarely needed.
    const std::uint64_t limit = range - range % upperExclusive;
    for (;;) {
        Bytes b = randomBytes(4);
        std::uint64_t v = (std::uint64_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        if (v < limit) return static_cast<std::uint32_t>(v % upperExclusive);
    }
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // An empty view may carry a null pointer, so it is answered without calling CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// EVP takes int lengths: large pieces go in slices.
constexpr std::size_t kEvpSlice = std::size_t(1) << 30;

// Must run before the init calls, which take bare pointers and read the key and nonce at their
// expected sizes.
void checkKeyAndNonce(ByteView key, ByteView nonce) {
    if (key.size() != 32 || nonce.size() != 12) throw ArgumentError("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
}

}  // namespace

struct AesGcmEncryptor::Impl {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
};

// Key and nonce are fixed for the object's life. The same pair must not encrypt two different
// messages, as GCM loses its secrecy and its authentication when a nonce repeats under one key.
AesGcmEncryptor::AesGcmEncryptor(ByteView key, ByteView nonce) : _impl(std::make_unique<Impl>()) {
    checkKeyAndNonce(key, nonce);
    if (!_impl->ctx || EVP_EncryptInit_ex(_impl->ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        throw StateError("AES-GCM init failed");
}
AesGcmEncryptor::~AesGcmEncryptor() = default;

void AesGcmEncryptor::update(ByteView in, std::uint8_t* out) {
    for (std::size_t done = 0; done < in.size();) {
        // 2.5 GiB goes as slices of 1, 1 and 0.5 GiB, each within int. GCM works as a stream
        // cipher, so every slice yields as many bytes as it takes and the cuts do not show in the
        // result.
        const int n = static_cast<int>(std::min(in.size() - done, kEvpSlice));
        int len = 0;
        if (EVP_EncryptUpdate(_impl->ctx.get(), out + done, &len, in.data() + done, n) != 1 || len != n)
            throw StateError("AES-GCM encrypt failed");
        done += static_cast<std::size_t>(n);
    }
}

std::array<std::uint8_t, 16> AesGcmEncryptor::finish() {
    std::array<std::uint8_t, 16> tag{};
    std::uint8_t none[16];
    int len = 0;
    // GCM has no final block to write, so none only gives the call a valid pointer. The tag exists
    // only after this step, hence the order.
    if (EVP_EncryptFinal_ex(_impl->ctx.get(), none, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(_impl->ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
        throw StateError("AES-GCM encrypt failed");
    return tag;
}

struct AesGcmDecryptor::Impl {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
};

AesGcmDecryptor::AesGcmDecryptor(ByteView key, ByteView nonce) : _impl(std::make_unique<Impl>()) {
    checkKeyAndNonce(key, nonce);
    if (!_impl->ctx || EVP_DecryptInit_ex(_impl->ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        throw StateError("AES-GCM init failed");
}
AesGcmDecryptor::~AesGcmDecryptor() = default;

void AesGcmDecryptor::update(ByteView in, std::uint8_t* out) {
    for (std::size_t done = 0; done < in.size();) {
        const int n = static_cast<int>(std::min(in.size() - done, kEvpSlice));
        int len = 0;
        if (EVP_DecryptUpdate(_impl->ctx.get(), out + done, &len, in.data() + done, n) != 1 || len != n)
            throw AuthenticationFailed();
        done += static_cast<std::size_t>(n);
    }
}

void AesGcmDecryptor::finish(ByteView tag) {
    if (tag.size() != 16) throw ArgumentError("AES-256-GCM needs a 16-byte tag");
    std::uint8_t none[16];
    int len = 0;
    // The expected tag has to be set before the final call, which does the comparison. The
    // const_cast is there only because the control function takes a non-const pointer for all its
    // commands.
    if (EVP_CIPHER_CTX_ctrl(_impl->ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(_impl->ctx.get(), none, &len) != 1)
        throw AuthenticationFailed();
}

Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, std::array<std::uint8_t, 16>& tag) {
    AesGcmEncryptor encryptor(key, nonce);
    Bytes out(plaintext.size());
    encryptor.update(plaintext, out.data());
    tag = encryptor.finish();
    return out;
}

Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag) {
    // Checked here as well as in the decryptor, so that a tag of the wrong length is refused
    // before anything is allocated or decrypted.
    if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16)
        throw ArgumentError("AES-256-GCM needs a 32-byte key, a 12-byte nonce and a 16-byte tag");
    AesGcmDecryptor decryptor(key, nonce);
    Bytes out(ciphertext.size());
    try {
        decryptor.update(ciphertext, out.data());
        decryptor.finish(tag);
    } catch (...) {
        // By now out may hold plaintext that was never authenticated; it is wiped before the
        // vector frees its memory, and the caller gets only the exception.
        OPENSSL_cleanse(out.data(), out.size());
        throw;
    }
    return out;
}

}  // namespace vex::crypto
