#pragma once
// --blob-store: chooses where the blobs live before the node starts, and
// saves the choice as the settings screen does. "local" is the storage
// folder; "s3://BUCKET" a bucket whose endpoint, region and keys come from
// AWS_ENDPOINT_URL, AWS_REGION (default us-east-1), AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (path-style addressing for an IP address or
// localhost). The secret goes to the keychain, never to settings.json.
// A switch away from a backend that still holds blobs is refused: those are
// moved with migrate-blobs.
#include <optional>
#include <string>

#include "storage/blob_backend_settings.h"
#include "util/async.h"

namespace vex {
class PreferencesStore;
}

namespace vex::cli {

// "local" or "s3://BUCKET" (a valid bucket name); nullopt otherwise.
std::optional<std::string> bucketOfChoice(const std::string& choice, bool& isLocal);

// The S3 settings of bucket from the AWS_* variables, and the secret key.
// ArgumentError (Russian) when a variable is missing.
BlobBackendSettings s3SettingsFromEnvironment(const std::string& bucket, std::string& secretKey);

// The storage folder the node will use: the option, else the settings', else the default.
std::string chosenRoot(const PreferencesStore& prefs, const std::optional<std::string>& rootOption);

// Applies the choice to the settings (and the keychain). StateError with the
// pointer to migrate-blobs when the current backend still holds blobs.
Task<void> applyBlobStoreChoice(PreferencesStore& prefs, std::string choice, std::optional<std::string> rootOption);

}  // namespace vex::cli
