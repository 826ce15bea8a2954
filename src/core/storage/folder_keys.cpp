/*
 * Diagnoses whether the stored keys fit what lies in a storage folder, and moves those keys to and
 * from a passphrase-sealed backup file. Diagnosis looks only at which keys and files are present;
 * it never tries a key against the database. Export reads the stored secrets, seals them and
 * writes the file. Import opens the file completely before storeNodeSecrets compares its contents
 * with the stored keys, and that comparison is finished before the first key is written.
 */
#include "storage/folder_keys.h"

#include <sodium.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "storage/blob_backend_settings.h"
#include "storage/meta_db_crypto.h"
#include "storage/secure_key_store.h"
#include "util/crypto.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// A key backup is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kBackupFileMaxBytes = 64 * 1024;

// sodium_memzero is used because a plain fill of a string about to be destroyed could be optimized
// away. The length stays; only the characters become zero.
void sodiumWipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present. A failed lookup counts as absent.
bool onDisk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Any entry under users/: blobs (or their folders) of some device.
bool holdsBlobs(const fs::path& root) {
    // A missing or unreadable users folder sets ec and counts as holding no blobs. Only the first
    // entry is looked for, so the cost does not grow with the folder.
    std::error_code ec;
    fs::directory_iterator it(root / "users", ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

Text keyProblemText(KeyProblem problem) {
    // The way out follows the problem; kept apart so that both read as one sentence in each language.
    const Text wayOut = translatable(". С резервной копией ключей: vex-storage-node import-keys ФАЙЛ. Без неё: "
                                     "vex-storage-node recover — объекты телефонов сохранятся, телефоны нужно будет "
                                     "подключить заново");
    // Offered where a key or key file is present but unusable: storeNodeSecrets refuses to
    // overwrite a differing key or a damaged keys.json without the replace flag. Where something
    // is merely missing, the plain import is suggested.
    const Text wayOutReplace = translatable(". С резервной копией ключей этой папки: vex-storage-node import-keys "
                                            "--replace ФАЙЛ. Без неё: vex-storage-node recover — объекты телефонов "
                                            "сохранятся, телефоны нужно будет подключить заново");
    switch (problem) {
    case KeyProblem::DatabaseKeyMissing:
        return translatable("в связке ключей нет ключа базы данных, а зашифрованная база в папке хранилища есть%1",
                            {wayOut});
    case KeyProblem::KeyDoesNotOpen:
        return translatable("ключ базы данных из связки ключей не открывает базу этой папки хранилища: ключ от "
                            "другой установки или файл базы повреждён%1",
                            {wayOutReplace});
    case KeyProblem::IdentityMissing:
        return translatable("в связке ключей нет ключа личности хранилища, а база данных в папке хранилища есть%1",
                            {wayOut});
    case KeyProblem::KeysMissing:
        return translatable("в связке ключей нет ключей этой папки хранилища, а данные в ней есть%1", {wayOut});
    case KeyProblem::KeyFileMissing:
        return translatable("в папке хранилища нет файла ключей keys.json, а база данных есть%1", {wayOut});
    case KeyProblem::KeyFileDamaged:
        return translatable("файл ключей keys.json в папке хранилища повреждён%1", {wayOutReplace});
    case KeyProblem::EncryptedWithoutKeychain:
        return translatable("база данных этой папки хранилища зашифрована ключом из связки ключей, а узел запущен без "
                            "связки ключей (RYX_INSECURE_KEYS): запустите его со связкой ключей");
    }
    // Reached only for a value outside the cases above; the switch has no default.
    return translatable("ключи папки хранилища недоступны");
}

// Returns the first problem found, or nothing when the folder can be opened as far as presence
// tells. A new, empty folder without keys is no problem.
Task<std::optional<KeyProblem>> diagnoseFolderKeys(std::string root) {
    const fs::path plain = MetaDbCrypto::dbPath(root);
    const fs::path encrypted = MetaDbCrypto::encryptedPath(plain);
    const bool hasEncrypted = onDisk(encrypted);
    const bool hasDatabase = hasEncrypted || onDisk(plain);

    if (SecureKeyStore::insecureMode()) {
        // With a plain database also there, the encrypted file alone is no obstacle, and the check
        // goes on to the seed.
        if (hasEncrypted && !onDisk(plain)) co_return KeyProblem::EncryptedWithoutKeychain;
        try {
            auto seed = co_await SecureKeyStore::storedStorageSeed(root);
            if (!seed && hasDatabase) co_return KeyProblem::KeyFileMissing;
        } catch (const StateError&) {
            co_return KeyProblem::KeyFileDamaged;
        }
        co_return std::nullopt;
    }

    const bool hasKey = (co_await SecureKeyStore::storedMetaDbKey()).has_value();
    const bool hasSeed = (co_await SecureKeyStore::storedStorageSeed(root)).has_value();
    // Must come before the two single-key checks: an encrypted database with neither key would
    // otherwise be reported as lacking only the database key. Blobs without a database count only
    // here.
    if (!hasKey && !hasSeed && (hasDatabase || holdsBlobs(root))) co_return KeyProblem::KeysMissing;
    // A plain database without a database key passes, since it opens unencrypted; only the
    // encrypted file needs the key.
    if (!hasKey && hasEncrypted) co_return KeyProblem::DatabaseKeyMissing;
    if (!hasSeed && hasDatabase) co_return KeyProblem::IdentityMissing;
    co_return std::nullopt;
}

Task<void> checkFolderKeys(std::string root) {
    if (auto problem = co_await diagnoseFolderKeys(std::move(root))) throw KeyStateError(*problem);
}

Task<NodeSecrets> readNodeSecrets(std::string root) {
    NodeSecrets secrets;
    auto seed = co_await SecureKeyStore::storedStorageSeed(root);
    // The seed is the one secret a backup cannot do without. The database key and the S3 secret
    // are optional, and an empty S3 secret is treated as none.
    if (!seed) throw KeyStateError(KeyProblem::KeysMissing);
    secrets.storageSeed = std::move(*seed);
    secrets.metaDbKey = co_await SecureKeyStore::storedMetaDbKey();
    auto s3 = co_await loadS3SecretKey(root);
    if (s3 && !s3->empty()) secrets.s3SecretKey = std::move(*s3);
    co_return secrets;
}

// Writes only the secrets that differ from the stored ones and returns how many were written, 0 to
// 3. Example: same database key, different seed, an S3 secret where none is stored: with replace
// the result is 2; without it the seed makes the call throw and nothing is written.
Task<int> storeNodeSecrets(std::string root, NodeSecrets secrets, bool replace) {
    const bool plaintextMode = SecureKeyStore::insecureMode();
    std::optional<Bytes> seed;
    try {
        seed = co_await SecureKeyStore::storedStorageSeed(root);
    } catch (const StateError&) {
        // With replace, the damaged file leaves seed empty, so the seed is written below and is
        // not listed as a conflict.
        if (!replace) throw StateError(translatable("файл ключей keys.json повреждён: чтобы заменить его, добавьте "
                                                    "--replace"));
    }
    const auto key = co_await SecureKeyStore::storedMetaDbKey();
    const auto s3 = co_await loadS3SecretKey(root);

    // Without a keychain the backup's database key is ignored: it is neither written nor counted
    // as a difference.
    const bool writeKey = secrets.metaDbKey && !plaintextMode && !(key && crypto::constantTimeEquals(*key, *secrets.metaDbKey));
    const bool writeSeed = !(seed && crypto::constantTimeEquals(*seed, secrets.storageSeed));
    const bool writeS3 = secrets.s3SecretKey && !(s3 && *s3 == *secrets.s3SecretKey);

    std::vector<Text> differing;
    if (writeKey && key) differing.push_back(translatable("ключ базы данных"));
    if (writeSeed && seed) differing.push_back(translatable("ключ личности хранилища"));
    // An empty stored S3 secret is no conflict and is overwritten without replace.
    if (writeS3 && s3 && !s3->empty()) differing.push_back(translatable("секретный ключ S3"));
    if (!differing.empty() && !replace) {
        const Text list = Text::rendered([differing](Language language) {
            std::string out;
            for (const auto& d : differing) out += (out.empty() ? "" : ", ") + d.in(language);
            return out;
        });
        throw StateError(translatable("на этом компьютере уже есть другие ключи (%1); ничего не изменено. Чтобы "
                                      "заменить их ключами из копии, добавьте --replace",
                                      {list}));
    }

    int written = 0;
    if (writeKey) {
        co_await SecureKeyStore::storeMetaDbKey(*secrets.metaDbKey);
        ++written;
    }
    if (writeSeed) {
        co_await SecureKeyStore::storeStorageSeed(root, secrets.storageSeed);
        ++written;
    }
    if (writeS3) {
        co_await saveS3SecretKey(root, *secrets.s3SecretKey);
        ++written;
    }
    co_return written;
}

Task<NodeSecrets> exportKeysToFile(std::string root, std::string file, std::string passphrase) {
    const fs::path target(file);
    // Checked before any secret is read, because the later atomic replace would overwrite an
    // existing file.
    if (onDisk(target)) throw StateError(translatable("файл уже существует: %1; выберите другое имя",
                                                      {target.string()}));
    NodeSecrets secrets = co_await readNodeSecrets(root);
    // The job owns its copies: secrets is copied because the caller still gets it back, and
    // mutable lets the passphrase be wiped once the backup is sealed.
    auto seal = [secrets, target, passphrase = std::move(passphrase)]() mutable {
        const Bytes sealed = sealKeyBackup(secrets, passphrase);
        sodiumWipe(passphrase);
        files::replaceFileAtomically(target, sealed, 0600);
        return true;
    };
    co_await offload(std::move(seal));
    co_return secrets;
}

Task<int> importKeysFromFile(std::string root, std::string file, std::string passphrase, bool replace) {
    auto open = [source = fs::path(file), passphrase = std::move(passphrase)]() mutable {
        std::error_code ec;
        const auto size = fs::file_size(source, ec);
        if (ec) throw fs::filesystem_error("open", source, ec);
        // The size is tested before reading, so a huge file is never loaded: 65,536 bytes pass,
        // 65,537 do not.
        if (size > kBackupFileMaxBytes) throw KeyBackupError(translatable("это не резервная копия ключей VEX Storage"));
        NodeSecrets secrets = openKeyBackup(files::readFile(source), passphrase);
        sodiumWipe(passphrase);
        return secrets;
    };
    // An exception from reading or opening the backup leaves here, before any stored key is
    // touched.
    NodeSecrets secrets = co_await offload(std::move(open));
    co_return co_await storeNodeSecrets(std::move(root), std::move(secrets), replace);
}

}  // namespace vex
