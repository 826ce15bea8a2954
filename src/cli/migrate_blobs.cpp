/*
 * Runs the migration as a single coroutine, which runOneShot drives and turns into an exit status.
 * migrate() settles the folder, takes its lock, works out source and target settings, and only
 * then builds the two backends. Every refusal is an exception, so a step that throws stops all the
 * later ones. Until the changed settings are saved they still name the source, which is why
 * deletion comes last.
 */
#include "migrate_blobs.h"

#include <cstdio>
#include <filesystem>

#include "blob_store_choice.h"
#include "console_text.h"
#include "one_shot.h"
#include "services/settings_file.h"
#include "services/preferences_store.h"
#include "storage/blob_backend_migration.h"
#include "storage/blob_backend_settings.h"
#include "storage/s3/s3_blob_backend.h"
#include "storage/storage_folder_lock.h"
#include "util/errors.h"

namespace vex::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgressEvery = 25;

// A missing key and an empty one are refused alike, so the caller gets a non-empty secret or an
// exception.
Task<std::string> requireSecret(const std::string& root) {
    auto secret = co_await loadS3SecretKey(root);
    if (!secret || secret->empty()) throw StateError(translatable("секретный ключ S3 не найден в связке ключей"));
    co_return *secret;
}

// The cast gives null for a backend that is not S3, and then there is nothing to prepare.
Task<void> ensureBucketOf(BlobBackend& backend) {
    if (auto* s3 = dynamic_cast<S3BlobBackend*>(&backend)) {
        auto ensure = [client = s3->client()] { client->ensureBucket(); };
        co_await s3->call(std::move(ensure));
    }
}

// The options are taken by value because the coroutine outlives the call that creates it; a
// reference could dangle by the time the loop runs it.
Task<void> migrate(MigrateBlobsOptions options) {
    PreferencesStore prefs = options.settings ? PreferencesStore(*options.settings) : PreferencesStore();
    const AppSettings settings = loadSettings(prefs);
    std::string root;
    if (options.root)
        root = *options.root;
    else if (settings.allowedRoot && !settings.allowedRoot->empty())
        root = *settings.allowedRoot;
    else
        throw StateError(translatable("хранилище ещё не настроено: укажите папку параметром --root"));
    // A running node holds this lock: blobs are moved only while it is stopped.
    StorageFolderLock lock(root);
    const std::string rootAbs = fs::absolute(root).lexically_normal().string();

    const BlobBackendSettings source = settings.blobBackend;
    BlobBackendSettings target;
    std::string targetSecret;
    if (options.to == "s3") {
        // Plain s3 reuses the bucket in the settings. If that bucket is already in use, source and
        // target come out equal and the run ends below, so targetSecret may stay empty here.
        if (settings.blobBackend.isS3()) {
            target = settings.blobBackend;
        } else {
            if (settings.blobBackend.bucket.empty() || settings.blobBackend.endpoint.empty())
                throw ArgumentError(translatable("укажите корзину: --to s3://КОРЗИНА"));
            // The settings can describe a bucket while blobs are kept locally; only the kind has
            // to change, and the key comes from the keychain.
            target = settings.blobBackend;
            target.kind = BlobBackendSettings::kS3;
            targetSecret = co_await requireSecret(root);
        }
    } else if (options.to != "local") {
        bool isLocal = false;
        const auto bucket = bucketOfChoice(options.to, isLocal);
        if (!bucket) throw ArgumentError(translatable("--to ожидает local, s3 или s3://КОРЗИНА"));
        target = s3SettingsFromEnvironment(*bucket, targetSecret);
    }

    // Two local stores count as the same place whatever their other fields hold, while two S3
    // stores must match in full.
    if (source.kind == target.kind) {
        if (!target.isS3() || source == target) {
            say(fillIn(translate("Блобы уже хранятся там: %1."), {target.describe().in(currentLanguage())}) + "\n");
            co_return;
        }
        throw StateError(translatable("перенос из одной корзины S3 в другую не поддерживается"));
    }

    std::string sourceSecret;
    if (source.isS3()) sourceSecret = co_await requireSecret(root);
    auto from = makeBlobBackend(source, rootAbs, sourceSecret);
    auto to = makeBlobBackend(target, rootAbs, targetSecret);
    co_await ensureBucketOf(*to);
    // Saved before the copy, so that a run cut off resumes with the same keys.
    if (target.isS3()) co_await saveS3SecretKey(root, targetSecret);

    say(fillIn(translate("Перенос блобов: %1 → %2"),
               {source.describe().in(currentLanguage()), target.describe().in(currentLanguage())}) +
        "\n");
    // Copied and skipped blobs count together: 20 copied and 5 skipped make 25, which prints a
    // line, and 26 prints none.
    auto progress = [](const BlobMigrationReport& r) {
        const std::size_t total = r.copied + r.skipped;
        if (total % kProgressEvery == 0)
            say(fillIn(translate("Перенесено: %1, уже были на месте: %2"),
                       {std::to_string(r.copied), std::to_string(r.skipped)}) +
                "\n");
    };
    const BlobMigrationReport report = co_await copyBlobs(*from, *to, fs::path(rootAbs) / ".tmp", progress);
    say(fillIn(translate("Скопировано и проверено: %1, уже были на месте: %2"),
               {std::to_string(report.copied), std::to_string(report.skipped)}) +
        "\n");

    // Only blobBackend is replaced; the other settings are written back as loaded.
    AppSettings switched = loadSettings(prefs);
    switched.blobBackend = target;
    saveSettings(prefs, switched);
    say(fillIn(translate("Настройка переключена: блобы хранятся — %1."), {target.describe().in(currentLanguage())}) +
        "\n");
    // The saved settings name the target by now, so an interruption here leaves them pointing at
    // the full copy, not at a half-emptied store.
    const std::size_t removed = co_await removeAllBlobs(*from);
    say(fillIn(translate("Удалено из прежнего хранилища: %1"), {std::to_string(removed)}) + "\n");
}

}  // namespace

int runMigrateBlobs(const MigrateBlobsOptions& options) { return runOneShot(migrate(options)); }

}  // namespace vex::cli
