/*
 * Turns the storage settings into a working backend and keeps the S3 secret key apart from them.
 * The key lives in the secure key store or, in its insecure mode, in a file under the storage
 * root; load and save choose between the two by the same test, so a key saved in one mode is not
 * looked up in the other. The caller loads the key and hands it to makeBlobBackend.
 */
#include "storage/blob_backend_settings.h"

#include <fstream>
#include <sstream>

#include "storage/blob_backend_local.h"
#include "storage/s3/s3_blob_backend.h"
#include "storage/secure_key_store.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// Saved keys are found again by these two names: changing one makes a key stored earlier
// unreachable.
constexpr const char* kSecretItem = "ryx.s3_secret_key";
constexpr const char* kSecretFile = "s3-secret-key";

}  // namespace

std::shared_ptr<BlobBackend> makeBlobBackend(const BlobBackendSettings& settings, const std::string& rootAbs,
                                             const std::string& secretKey) {
    // Anything that is neither S3 nor local is refused rather than treated as the folder backend.
    if (!settings.isS3()) {
        if (settings.kind != BlobBackendSettings::kLocal)
            throw ArgumentError(translatable("неизвестное место хранения блобов: %1", {settings.kind}));
        return std::make_shared<LocalBlobBackend>(fs::path(rootAbs));
    }
    if (settings.endpoint.empty()) throw ArgumentError(translatable("не указан адрес хранилища S3"));
    if (settings.accessKeyId.empty() || secretKey.empty()) throw ArgumentError(translatable(
        "не указаны ключи доступа к S3"));
    S3Config config;
    config.endpoint = settings.endpoint;
    config.region = settings.region;
    config.bucket = settings.bucket;
    config.pathStyle = settings.pathStyle;
    config.accessKeyId = settings.accessKeyId;
    config.secretKey = secretKey;
    return std::make_shared<S3BlobBackend>(std::move(config));
}

Task<std::optional<std::string>> loadS3SecretKey(std::string root) {
    if (SecureKeyStore::insecureMode()) {
        const fs::path file = fs::path(root) / kSecretFile;
        std::ifstream in(file);
        // A file that cannot be opened means no key. The contents are returned exactly as they
        // are, a final line break included.
        if (!in) co_return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        co_return text.str();
    }
    co_await SecureKeyStore::ensureInitialized();
    co_return co_await readSecureValue(kSecretItem);
}

Task<void> saveS3SecretKey(std::string root, std::string secret) {
    if (SecureKeyStore::insecureMode()) {
        fs::create_directories(root);
        // Replaced in one step, so a reader finds the old key or the new one, not a part; mode
        // 0600 leaves it to the owner.
        files::replaceFileAtomically(fs::path(root) / kSecretFile,
                                     ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                                     0600);
        co_return;
    }
    co_await SecureKeyStore::ensureInitialized();
    co_await writeSecureValue(kSecretItem, std::move(secret));
}

}  // namespace vex
