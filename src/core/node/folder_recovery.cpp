/*
 * Gives a storage folder new keys and rebuilds its database from the blobs that are still there.
 * recoverFolder holds the folder lock from its first check to its last step: the checks that can
 * refuse come first, then the old files move aside, new keys are stored, and a newly opened
 * database takes in the blobs. The counts gathered on the way end in a report, which
 * recoveryReportText turns into text for the owner.
 */
#include "node/folder_recovery.h"

#include <ctime>
#include <system_error>

#include "node/storage_app.h"
#include "storage/blob_store.h"
#include "storage/folder_keys.h"
#include "storage/meta_db.h"
#include "storage/meta_db_crypto.h"
#include "storage/orphan_blobs.h"
#include "storage/secure_key_store.h"
#include "storage/storage_folder_lock.h"
#include "util/crypto.h"
#include "util/display_text.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself and does not follow links, so a dangling symlink still counts as
// present and is moved aside with the rest.
bool onDiskForRecovery(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Local time to the second. The name has 25 characters, which with the terminator fits the 32-byte
// buffer.
std::string asideName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "set-aside-%Y%m%d-%H%M%S", &local);
    return text;
}

// Whether the stored database key decrypts the encrypted database. Only
// asked when nothing else is missing.
Task<bool> keyOpensDatabase(const fs::path& root) {
    const fs::path plain = MetaDbCrypto::dbPath(root);
    const fs::path encrypted = MetaDbCrypto::encryptedPath(plain);
    auto key = co_await SecureKeyStore::storedMetaDbKey();
    // True here means that there is nothing to test: no stored key, no encrypted file, or a plain
    // database lying beside it. The caller reads true as nothing to recover.
    if (!key || !onDiskForRecovery(encrypted) || onDiskForRecovery(plain)) co_return true;
    auto trial = [encrypted, key = *key] { return MetaDbCrypto::opensWith(encrypted, key); };
    co_return co_await offload(std::move(trial));
}

}  // namespace

Task<FolderRecoveryReport> recoverFolder(StorageConfig config) {
    const fs::path root = fs::absolute(config.root).lexically_normal();
    StorageFolderLock lock(root);
    co_await SecureKeyStore::ensureInitialized();
    const auto problem = co_await diagnoseFolderKeys(root.string());
    // This one problem is refused, not recovered from. The other diagnoses go on to the steps
    // below without trying the key.
    if (problem == KeyProblem::EncryptedWithoutKeychain) throw KeyStateError(*problem);
    if (!problem && co_await keyOpensDatabase(root))
        throw StateError(translatable("ключи этой папки хранилища на месте и открывают её базу данных: восстанавливать "
                                      "нечего"));
    // Before anything moves: without the object store's secret there is nothing to adopt from.
    auto blobStore = co_await StorageApp::makeBlobStore(config);

    FolderRecoveryReport report;
    report.asideFolder = root / asideName();
    files::createDirectoriesSynced(report.asideFolder);
    const fs::path plain = MetaDbCrypto::dbPath(root);
    const fs::path encrypted = MetaDbCrypto::encryptedPath(plain);
    // The side files must leave together with the database: SQLite finds them by name, and an old
    // "-wal" would otherwise sit beside the new database.
    for (const fs::path& file : {encrypted, fs::path(encrypted.string() + ".tmp"), plain,
                                 fs::path(plain.string() + "-wal"), fs::path(plain.string() + "-shm"),
                                 root / "keys.json"}) {
        if (onDiskForRecovery(file)) fs::rename(file, report.asideFolder / file.filename());
    }
    // A rename changes two directories, so both are synced, and this happens before the new keys
    // replace the stored ones.
    files::fsyncDirectory(report.asideFolder);
    files::fsyncDirectory(root);

    if (!SecureKeyStore::insecureMode()) co_await SecureKeyStore::storeMetaDbKey(crypto::randomBytes(32));
    const auto seed = crypto::ed25519Generate().seed();
    co_await SecureKeyStore::storeStorageSeed(root.string(), Bytes(seed.begin(), seed.end()));

    auto db = co_await MetaDb::open(root.string());
    // A catch block cannot contain co_await, so the exception is kept here, the database is
    // closed, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        blobStore->removeStaleSpoolFiles();
        // The third argument sends blobs that fail the hash check to the dated folder; bootstrap
        // makes the same call without it.
        const OrphanBlobReport adopted = co_await adoptOrphanBlobs(*db, *blobStore, report.asideFolder / "blobs");
        report.blobs = adopted.adopted;
        report.bytes = adopted.adoptedBytes;
        report.devices = adopted.owners.size();
        report.setAside = adopted.removed;
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed either way, so that what was adopted is kept (and encrypted).
    co_await db->database().close();
    if (failure) std::rethrow_exception(failure);
    co_return report;
}

std::string recoveryReportText(const FolderRecoveryReport& r) {
    std::string text = fillIn(translate("Восстановлено объектов: %1 (%2) для устройств: %3."),
                              {std::to_string(r.blobs), formatBytes(r.bytes), std::to_string(r.devices)}) +
                       "\n";
    if (r.setAside > 0)
        text += fillIn(translate("Повреждённых объектов отложено: %1 (%2)."),
                       {std::to_string(r.setAside), (r.asideFolder / "blobs").string()}) +
                "\n";
    text += fillIn(translate("Прежняя база данных сохранена в %1.\nПодключите телефоны заново (QR-код или код): с тем "
                             "же идентификатором устройства они снова увидят свои объекты."),
                   {r.asideFolder.string()});
    return text;
}

}  // namespace vex
