/*
 * Turns the node's secrets into passphrase-sealed bytes and back. Sealing writes a header with the
 * cost, salt and nonce, boxes the secrets' JSON under the derived key and appends a digest.
 * Opening checks from cheap to costly: magic, version, length, digest and cost limits come before
 * the slow key derivation. That order also picks the error a person sees, since a box that fails
 * to open after its digest matched is reported as a wrong passphrase.
 */
#include "storage/key_backup.h"

#include <sodium.h>

#include <boost/json.hpp>
#include <cstring>

#include "util/base64.h"
#include "util/crypto.h"

namespace vex {

namespace {

constexpr char kBackupMagic[4] = {'V', 'X', 'K', 'B'};
constexpr std::uint8_t kBackupVersion = 1;
constexpr std::size_t kBackupSaltSize = crypto_pwhash_SALTBYTES;
constexpr std::size_t kBackupNonceSize = crypto_secretbox_NONCEBYTES;
// 4 + 1 + 4 + 8 + 16 + 24 = 57 bytes, where the box starts. openKeyBackup also reads fields at the
// literal offsets 5, 9 and 17, so a change of layout must touch both.
constexpr std::size_t kBackupHeaderSize = 4 + 1 + 4 + 8 + kBackupSaltSize + kBackupNonceSize;
constexpr std::size_t kBackupDigestSize = 32;

Text backupNotOne() { return translatable("это не резервная копия ключей VEX Storage"); }
Text backupDamaged() { return translatable("файл резервной копии ключей повреждён или обрезан"); }
Text backupWrongPassphrase() { return translatable("неверная парольная фраза резервной копии ключей"); }

void ensureSodiumForBackup() {
    if (sodium_init() < 0) throw StateError("libsodium initialisation failed");
}

// Lowest byte first: 258 in 4 bytes becomes 02 01 00 00. Bits above the given width are dropped,
// so bytes must cover the field's type.
void putBackupLe(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Starts from the last, highest byte, so 02 01 00 00 gives 258 again. The caller guarantees that
// the bytes are there.
std::uint64_t getBackupLe(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// Argon2id of the passphrase; the 32-byte secretbox key.
std::array<std::uint8_t, crypto_secretbox_KEYBYTES> deriveBackupKey(std::string_view passphrase, const std::uint8_t* salt,
                                                              std::uint64_t ops, std::uint64_t mem) {
    std::array<std::uint8_t, crypto_secretbox_KEYBYTES> key{};
    if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt, ops,
                      static_cast<std::size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw StateError(translatable("не хватило памяти для расшифровки резервной копии ключей"));
    return key;
}

// An absent optional leaves its name out instead of writing null, because parseBackupSecrets takes
// a name that is present as a promise of a string.
std::string backupSecretsJson(const NodeSecrets& s) {
    boost::json::object doc;
    if (s.metaDbKey) doc["meta_db_key"] = base64Encode(*s.metaDbKey);
    doc["storage_seed"] = base64Encode(s.storageSeed);
    if (s.s3SecretKey) doc["s3_secret_key"] = *s.s3SecretKey;
    return boost::json::serialize(doc);
}

// A missing name, a value that is not a string, bad base64 and a wrong length all end in the same
// "damaged" error, so a caller gets exactly 32 bytes or an exception.
Bytes backupKey32(const boost::json::object& doc, const char* name) {
    const auto* v = doc.if_contains(name);
    if (!v || !v->is_string()) throw KeyBackupError(backupDamaged());
    auto bytes = base64DecodeCanonical(std::string_view(v->get_string()));
    if (!bytes || bytes->size() != 32) throw KeyBackupError(backupDamaged());
    return std::move(*bytes);
}

NodeSecrets parseBackupSecrets(std::string_view text) {
    boost::json::value parsed;
    try {
        parsed = boost::json::parse(text);
    } catch (const std::exception&) {
        throw KeyBackupError(backupDamaged());
    }
    const auto* doc = parsed.if_object();
    if (!doc) throw KeyBackupError(backupDamaged());
    NodeSecrets s;
    // Optional means the name may be absent; once present, a malformed value is refused, not
    // treated as absent.
    if (doc->contains("meta_db_key")) s.metaDbKey = backupKey32(*doc, "meta_db_key");
    s.storageSeed = backupKey32(*doc, "storage_seed");
    if (const auto* v = doc->if_contains("s3_secret_key")) {
        if (!v->is_string()) throw KeyBackupError(backupDamaged());
        s.s3SecretKey = std::string(v->get_string());
    }
    return s;
}

}  // namespace

KeyBackupCost KeyBackupCost::standard() {
    return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

KeyBackupCost KeyBackupCost::cheapest() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

Bytes sealKeyBackup(const NodeSecrets& secrets, std::string_view passphrase, KeyBackupCost cost) {
    ensureSodiumForBackup();
    if (passphrase.empty()) throw ArgumentError(translatable("парольная фраза не может быть пустой"));
    // Checked before the costly derivation; backupKey32 would refuse any other length, leaving a
    // backup that seals but never opens.
    if (secrets.storageSeed.size() != 32 || (secrets.metaDbKey && secrets.metaDbKey->size() != 32))
        throw ArgumentError("key backup needs 32-byte keys");
    Bytes out(kBackupMagic, kBackupMagic + 4);
    out.push_back(kBackupVersion);
    // The cost travels in the file, so a backup still opens after the standard limits change.
    putBackupLe(out, cost.opsLimit, 4);
    putBackupLe(out, cost.memLimit, 8);
    const Bytes salt = crypto::randomBytes(kBackupSaltSize);
    const Bytes nonce = crypto::randomBytes(kBackupNonceSize);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), nonce.begin(), nonce.end());

    auto key = deriveBackupKey(passphrase, salt.data(), cost.opsLimit, cost.memLimit);
    std::string plain = backupSecretsJson(secrets);
    const std::size_t boxStart = out.size();
    // Grown before out.data() is taken, since resizing may move the buffer. The box is the tag
    // plus as many bytes as the text.
    out.resize(boxStart + crypto_secretbox_MACBYTES + plain.size());
    crypto_secretbox_easy(out.data() + boxStart, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                          nonce.data(), key.data());
    sodium_memzero(plain.data(), plain.size());
    sodium_memzero(key.data(), key.size());
    // Covers the header as well as the box, so a flipped bit in the salt or cost shows as damage,
    // not as a wrong passphrase.
    const auto digest = crypto::sha256(out);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

NodeSecrets openKeyBackup(ByteView file, std::string_view passphrase) {
    ensureSodiumForBackup();
    // The size test comes first: it makes the magic and the version byte at index 4 readable.
    if (file.size() < 5 || std::memcmp(file.data(), kBackupMagic, 4) != 0) throw KeyBackupError(backupNotOne());
    // Decided before length and digest, which a newer format may lay out differently. Version 0
    // falls through to "damaged" below.
    if (file[4] > kBackupVersion)
        throw KeyBackupError(translatable("резервная копия ключей сделана более новой версией программы (формат %1): "
                                          "обновите VEX Storage", {std::to_string(unsigned(file[4]))}));
    if (file[4] != kBackupVersion) throw KeyBackupError(backupDamaged());
    // At least 57 + 16 + 32 = 105 bytes; this keeps the unsigned subtractions below from wrapping
    // round.
    if (file.size() < kBackupHeaderSize + crypto_secretbox_MACBYTES + kBackupDigestSize) throw KeyBackupError(backupDamaged());
    const std::size_t bodyEnd = file.size() - kBackupDigestSize;
    const auto digest = crypto::sha256(file.first(bodyEnd));
    if (!crypto::constantTimeEquals(digest, file.subspan(bodyEnd))) throw KeyBackupError(backupDamaged());

    const std::uint64_t ops = getBackupLe(file.data() + 5, 4);
    const std::uint64_t mem = getBackupLe(file.data() + 9, 8);
    // A file may not make this program work for hours or take all memory.
    if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > crypto_pwhash_OPSLIMIT_SENSITIVE ||
        mem < crypto_pwhash_MEMLIMIT_MIN || mem > crypto_pwhash_MEMLIMIT_SENSITIVE)
        throw KeyBackupError(backupDamaged());
    // Sealing refuses an empty passphrase, so this one cannot fit and the derivation is spared.
    if (passphrase.empty()) throw KeyBackupError(backupWrongPassphrase());
    const std::uint8_t* salt = file.data() + 17;
    const std::uint8_t* nonce = salt + kBackupSaltSize;
    auto key = deriveBackupKey(passphrase, salt, ops, mem);
    // For a file of 200 bytes, bodyEnd is 168, the box 111 and the text 95.
    const std::size_t boxSize = bodyEnd - kBackupHeaderSize;
    std::string plain(boxSize - crypto_secretbox_MACBYTES, '\0');
    const int opened = crypto_secretbox_open_easy(reinterpret_cast<std::uint8_t*>(plain.data()),
                                                  file.data() + kBackupHeaderSize, boxSize, nonce, key.data());
    // Wiped before the result is looked at, so the key is cleared on the failing path too.
    sodium_memzero(key.data(), key.size());
    if (opened != 0) throw KeyBackupError(backupWrongPassphrase());
    NodeSecrets secrets = parseBackupSecrets(plain);
    sodium_memzero(plain.data(), plain.size());
    return secrets;
}

}  // namespace vex
