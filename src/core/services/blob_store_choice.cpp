/*
 * Checks, tests and stores the choice of where blobs live. A candidate is first normalized, then
 * its secret is resolved from the argument or the keychain, and for a change of store the current
 * backend is listed to see whether it still holds blobs. Once those steps have passed, the secret
 * and then the settings are written, so a refusal leaves both as they were. The connection test
 * shares the normalization and the secret lookup but stores nothing.
 */
#include "services/blob_store_choice.h"

#include <filesystem>

#include "services/settings_file.h"
#include "storage/s3/s3_connection_check.h"
#include "util/errors.h"

namespace vex {

namespace {

// Cuts blanks, tabs and line ends at both ends: for " eu " the first kept index is 1 and the last
// 2, giving two characters. A string of nothing but whitespace becomes empty, which the callers
// then treat as a missing field.
std::string trimmed(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    const auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// A relative root is resolved against the current directory, and "." and ".." are folded by text
// alone, without following symbolic links.
std::string absoluteRoot(const std::string& root) {
    return std::filesystem::absolute(root).lexically_normal().string();
}

}  // namespace

bool isS3BucketName(const std::string& b) {
    // The length check comes first, so front() and back() below have a character to look at.
    if (b.size() < 3 || b.size() > 63) return false;
    for (char c : b)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return b.front() != '.' && b.front() != '-' && b.back() != '.' && b.back() != '-';
}

BlobBackendSettings normalizedBlobBackend(BlobBackendSettings s) {
    if (!s.isS3()) {
        // A kind that is neither S3 nor local is refused here, so a mistyped one cannot pass as
        // the folder.
        if (s.kind != BlobBackendSettings::kLocal)
            throw ArgumentError(translatable("неизвестное место хранения блобов: %1", {s.kind}));
        return s;
    }
    s.endpoint = trimmed(s.endpoint);
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    s.region = trimmed(s.region);
    // Filled in after trimming, so a region of spaces gets the default too.
    if (s.region.empty()) s.region = "us-east-1";
    s.bucket = trimmed(s.bucket);
    s.accessKeyId = trimmed(s.accessKeyId);
    if (s.endpoint.empty()) throw ArgumentError(translatable("укажите адрес хранилища S3"));
    if (!isS3BucketName(s.bucket))
        throw ArgumentError(translatable("имя корзины S3: от 3 до 63 строчных латинских букв, цифр, точек и дефисов"));
    if (s.accessKeyId.empty()) throw ArgumentError(translatable("укажите идентификатор ключа доступа S3"));
    // The secret is not known at this point, so "-" fills its place; the client is built for its
    // endpoint check and dropped.
    S3Config probe{s.endpoint, s.region, s.bucket, s.pathStyle, s.accessKeyId, "-"};
    S3Client check(probe);  // refuses a malformed endpoint
    return s;
}

Task<std::string> resolveS3SecretKey(std::string root, std::string secretKey) {
    if (!secretKey.empty()) co_return secretKey;
    auto saved = co_await loadS3SecretKey(root);
    if (!saved || saved->empty()) throw ArgumentError(translatable("укажите секретный ключ S3"));
    co_return *saved;
}

// Fetches one page of the listing, as a single blob is enough for the answer. No page or an empty
// one counts as holding nothing.
Task<bool> backendHoldsBlobs(BlobBackendSettings settings, std::string root) {
    std::string secret;
    if (settings.isS3()) {
        auto stored = co_await loadS3SecretKey(root);
        if (!stored) throw StateError(translatable("секретный ключ S3 не найден в связке ключей"));
        secret = *stored;
    }
    auto backend = makeBlobBackend(settings, absoluteRoot(root), secret);
    auto lister = backend->list();
    auto page = co_await lister->next();
    co_return page && !page->empty();
}

void checkBlobStoreNow(BlobBackendSettings settings, const std::string& secretKey) {
    settings = normalizedBlobBackend(std::move(settings));
    if (!settings.isS3()) return;
    if (secretKey.empty()) throw ArgumentError(translatable("укажите секретный ключ S3"));
    auto client = std::make_shared<S3Client>(S3Config{settings.endpoint, settings.region, settings.bucket,
                                                      settings.pathStyle, settings.accessKeyId, secretKey});
    checkS3Connection(client);
}

Task<void> checkBlobStore(BlobBackendSettings settings, std::string secretKey, std::string root) {
    settings = normalizedBlobBackend(std::move(settings));
    if (!settings.isS3()) co_return;
    std::string secret = co_await resolveS3SecretKey(root, std::move(secretKey));
    auto job = [settings, secret = std::move(secret)] {
        checkBlobStoreNow(settings, secret);
        return true;
    };
    co_await offload(std::move(job));
}

Task<bool> saveBlobStoreChoice(PreferencesStore& prefs, std::string root, BlobBackendSettings wanted,
                               std::string secretKey) {
    wanted = normalizedBlobBackend(std::move(wanted));
    // Noted before secretKey is moved from in the next step.
    const bool newSecret = wanted.isS3() && !secretKey.empty();
    std::string secret;
    if (wanted.isS3()) secret = co_await resolveS3SecretKey(root, std::move(secretKey));

    // Read from the store rather than taken from the caller, so the comparison is with what is
    // saved now.
    const BlobBackendSettings current = loadSettings(prefs).blobBackend;
    // The same bucket reached with other keys, region or addressing holds the
    // same blobs: rotating a key is not a move.
    const bool sameStore = current.kind == wanted.kind &&
                           (!wanted.isS3() || (current.endpoint == wanted.endpoint && current.bucket == wanted.bucket));
    const bool same = sameStore && (!wanted.isS3() || current == wanted);
    // This listing uses the secret stored for root, so it has to run before saveS3SecretKey puts
    // the new one there.
    if (!sameStore) {
        bool holds = false;
        try {
            holds = co_await backendHoldsBlobs(current, root);
        } catch (const BlobBackendUnavailable& e) {
            throw StateError(translatable("не удалось проверить текущее хранилище блобов (%1)", {e.text()}));
        }
        if (holds)
            throw StateError(translatable("в текущем хранилище (%1) есть блобы; перенесите их командой "
                                          "vex-storage-node "
                                          "migrate-blobs --to %2 при остановленном узле",
                                          {current.describe(),
                                           wanted.isS3() ? "s3://" + wanted.bucket : std::string("local")}));
    }
    // Written even when the settings are unchanged, since the key alone may be new. It precedes
    // the settings so that they do not name S3 before its secret is stored.
    if (wanted.isS3()) co_await saveS3SecretKey(root, secret);
    if (!same) {
        // Loaded again because the coroutine may have been suspended since the first read; other
        // settings changed meanwhile are kept.
        AppSettings settings = loadSettings(prefs);
        settings.blobBackend = wanted;
        saveSettings(prefs, settings);
    }
    // A secret passed in counts as a change without being compared with the stored one.
    co_return !same || newSecret;
}

}  // namespace vex
