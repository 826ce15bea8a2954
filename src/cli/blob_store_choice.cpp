/*
 * Turns a --blob-store value and the AWS_* variables into a saved choice. applyBlobStoreChoice
 * parses the value with bucketOfChoice, reads the environment only when a bucket was named,
 * settles the storage folder with chosenRoot and hands everything to saveBlobStoreChoice. A bad
 * value throws before that last call, so nothing has been saved by then. The secret key travels in
 * a string of its own beside the settings, not inside them.
 */
#include "blob_store_choice.h"

#include <cstdlib>

#include "services/settings_file.h"
#include "services/blob_store_choice.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "storage/s3/s3_client.h"
#include "util/errors.h"

namespace vex::cli {

namespace {

std::string env(const char* name) {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    // Callers therefore see unset and empty as the same.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::optional<std::string> bucketOfChoice(const std::string& choice, bool& isLocal) {
    isLocal = choice == "local";
    if (isLocal) return std::string();
    const std::string scheme = "s3://";
    if (choice.rfind(scheme, 0) != 0) return std::nullopt;
    std::string bucket = choice.substr(scheme.size());
    if (!bucket.empty() && bucket.back() == '/') bucket.pop_back();
    if (!isS3BucketName(bucket)) return std::nullopt;
    return bucket;
}

BlobBackendSettings s3SettingsFromEnvironment(const std::string& bucket, std::string& secretKey) {
    BlobBackendSettings s;
    s.kind = BlobBackendSettings::kS3;
    s.bucket = bucket;
    s.endpoint = env("AWS_ENDPOINT_URL");
    if (s.endpoint.empty()) throw ArgumentError(translatable("задайте адрес хранилища S3 в переменной AWS_ENDPOINT_URL"
                                                             ));
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    s.region = env("AWS_REGION");
    if (s.region.empty()) s.region = "us-east-1";
    s.accessKeyId = env("AWS_ACCESS_KEY_ID");
    secretKey = env("AWS_SECRET_ACCESS_KEY");
    if (s.accessKeyId.empty() || secretKey.empty())
        throw ArgumentError(translatable("задайте ключи доступа в переменных AWS_ACCESS_KEY_ID и AWS_SECRET_ACCESS_KEY"
                                         ));
    s.pathStyle = endpointWantsPathStyle(s.endpoint);
    S3Config probe{s.endpoint, s.region, s.bucket, s.pathStyle, s.accessKeyId, secretKey};
    S3Client check(probe);  // refuses a malformed endpoint now rather than at start
    return s;
}

// rootOption is taken as it stands, while an allowedRoot saved as an empty string counts as unset.
std::string chosenRoot(const PreferencesStore& prefs, const std::optional<std::string>& rootOption) {
    if (rootOption) return *rootOption;
    const AppSettings settings = loadSettings(prefs);
    if (settings.allowedRoot && !settings.allowedRoot->empty()) return *settings.allowedRoot;
    return StorageService::defaultStoragePath();
}

// choice and rootOption are copies held by the coroutine; prefs is a reference and must live until
// the task ends.
Task<void> applyBlobStoreChoice(PreferencesStore& prefs, std::string choice, std::optional<std::string> rootOption) {
    bool isLocal = false;
    const auto bucket = bucketOfChoice(choice, isLocal);
    if (!bucket) throw ArgumentError(translatable("--blob-store ожидает local или s3://КОРЗИНА"));
    std::string secret;
    BlobBackendSettings wanted;
    // For local, wanted stays default-constructed and secret stays empty.
    if (!isLocal) wanted = s3SettingsFromEnvironment(*bucket, secret);
    co_await saveBlobStoreChoice(prefs, chosenRoot(prefs, rootOption), wanted, secret);
}

}  // namespace vex::cli
